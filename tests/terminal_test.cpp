#include "terminal/terminal.h"

#include <gtest/gtest.h>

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

}  // namespace
