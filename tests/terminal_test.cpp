#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include "fake_clock.h"

namespace {

// The identifier's beginning, byte for byte, chooses how the terminal ends.
TEST(ScenarioFor, FirstMatchingPrefixByteForByte) {
  using End = Scenario::End;
  const struct {
    const char* id;
    End end;
    long waitMs;
    const char* msg;
  } cases[] = {
      {"NEGA_1", End::kFail, 3500, "Transação negada."},
      {"nega_1", End::kApprove, 3500, ""},  // letter case counts
      {"NEGA", End::kApprove, 3500, ""},    // shorter than the prefix
      {"", End::kApprove, 3500, ""},
      {"V1", End::kApprove, 3500, ""},
      {"TIMEOUT_X", End::kSilence, 300000, ""},
      {"DESCONECTADA_", End::kFail, 1000, "Maquininha desconectada."},
      {"OCUPADA_NEGA_", End::kFail, 1000, "Maquininha ocupada."},
      {"NEGA_OCUPADA_", End::kFail, 3500, "Transação negada."},
      {" NEGA_1", End::kApprove, 3500, ""},
  };
  for (const auto& c : cases) {
    const Scenario& scenario = scenarioFor(c.id);
    EXPECT_EQ(scenario.end, c.end) << c.id;
    EXPECT_EQ(scenario.wait.count(), c.waitMs) << c.id;
    EXPECT_STREQ(scenario.msg, c.msg) << c.id;
  }
  EXPECT_STREQ(scenarioFor("NEGA_1").tipo, "20");
}

// A held operation has the terminal (busy) but no deadline until Start();
// then its time runs from the start, and only then may it be chosen.
TEST(Terminal, HeldOperationStartsItsTimeAtStart) {
  using std::chrono::milliseconds;
  for (const bool waiting : {false, true}) {
    FakeClock clock;
    Terminal terminal(clock, 10);
    const TerminalRequest request{"CRT", "A", "100", "", ""};
    const std::uint64_t serial =
        waiting ? terminal.TakeWaiting(request, scenarioFor("A"), SaleKind(), true)
                : terminal.Take(request, scenarioFor("A"), SaleKind(), true);
    EXPECT_TRUE(terminal.busy());
    EXPECT_EQ(terminal.Deadline(), MonoTime::max()) << waiting;
    EXPECT_FALSE(terminal.Choose(scenarioFor("NEGA_")));
    clock.now += milliseconds(5000);
    EXPECT_FALSE(terminal.TakeEnded());
    EXPECT_FALSE(terminal.Start(serial + 1));
    ASSERT_TRUE(terminal.Start(serial));
    EXPECT_FALSE(terminal.Start(serial));  // started once
    // 3.5 s, or the 300 s limit of a waiting one, divided by the speed.
    EXPECT_EQ(terminal.Deadline(), clock.now + milliseconds(waiting ? 30000 : 350)) << waiting;
    EXPECT_TRUE(terminal.Choose(scenarioFor("NEGA_")));
    ASSERT_TRUE(terminal.TakeEnded());
    EXPECT_FALSE(terminal.busy());
  }
  // Not held: the time runs from the taking, and Start() has nothing to do.
  FakeClock clock;
  Terminal terminal(clock, 1);
  const std::uint64_t serial =
      terminal.Take({"ADM", "M", "", "", ""}, scenarioFor("DESCONECTADA_"));
  EXPECT_EQ(terminal.Deadline(), clock.now + milliseconds(1000));
  EXPECT_FALSE(terminal.Start(serial));
}

}  // namespace
