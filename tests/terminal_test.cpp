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

// "706-000" is a sum of the flags, 0 to 255; anything else reads as none.
TEST(CapabilitiesOf, WholeNumbersUpTo255) {
  const struct {
    const char* text;
    std::optional<unsigned> read;
  } cases[] = {
      {"0", 0u},
      {"4", 4u},
      {"255", 255u},
      {"0016", 16u},
      {"256", {}},
      {"abc", {}},
      {"", {}},
      {"-1", {}},
      {"1.5", {}},
      {"4 ", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(capabilitiesOf(c.text), c.read) << '"' << c.text << '"';
}

// Cash is handed out at the till: a point of sale that says it gives no
// change (706-000 without 1) cannot ask for it. One that says nothing, or
// asks for no cash, is served as before.
TEST(ChooseSale, CashOnlyWhereThePointOfSaleGivesChange) {
  const struct {
    std::optional<unsigned> capabilities;
    const char* cash;
    int code;  // approved as; 0: refused
  } cases[] = {
      {std::nullopt, "2000", 23},
      {5u, "2000", 23},
      {255u, "2000", 23},
      {4u, "2000", 0},
      {0u, "2000", 0},
      {254u, "2000", 0},
      {4u, "", 20},
      {4u, "0", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cash) + " with " +
                 (c.capabilities ? std::to_string(*c.capabilities) : "none"));
    TerminalRequest request{"CRT", "K", "5000", "", "", c.capabilities};
    SaleAsked asked;
    asked.cash = c.cash;
    const SaleChoice choice = chooseSale(request, asked, false, true, true, {2025, 2, 3});
    if (c.code == 0) {
      EXPECT_EQ(choice.scenario->end, Scenario::End::kFail);
      EXPECT_STREQ(choice.scenario->msg,
                   "Saque não permitido: a automação não dá troco (706-000).");
    } else {
      EXPECT_EQ(choice.scenario->end, Scenario::End::kApprove);
      EXPECT_EQ(choice.kind.code, c.code);
    }
  }
}

// A message for the customer where one fits: a denial, or a sale the
// customer cancelled on the terminal; none for the terminal's own failures
// or an administrative operation.
TEST(CustomerMessage, DenialsAndTheCustomersCancellation) {
  const struct {
    const Scenario* scenario;
    const char* op;
    const char* message;
  } cases[] = {
      {&scenarioFor("NEGA_1"), "CRT", "Transação negada."},
      {&scenarioFor("NEGA_1"), "CNC", "Transação negada."},
      {&scenarioFor("NEGA_1"), "ADM", ""},
      {&scenarioForChoice(Choice::kCancelled, "CRT"), "CRT", "Operação cancelada."},
      {&scenarioFor("DESCONECTADA_1"), "CRT", ""},
      {&scenarioFor("OCUPADA_1"), "CRT", ""},
      {&notFoundScenario(), "CNC", ""},
      {&scenarioFor("V1"), "CRT", ""},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(customerMessage(*c.scenario, c.op), c.message) << c.scenario->msg << " " << c.op;
  }
}

}  // namespace
