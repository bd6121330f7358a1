// The page's view of the loop on a fake clock: the screen's steps in time,
// the ledger's events as rows with their findings, and readers that fall
// behind.
#include "web/web_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_clock.h"
#include "ledger/ledger.h"
#include "records.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

json stateOf(const WebView& view) {
  json state = json::parse(view.State(), nullptr, false);
  EXPECT_FALSE(state.is_discarded()) << view.State();
  return state;
}

// The terminal's screen follows the operation's own steps (its scenario's
// wait, divided by -speed), then waits for the choice with the preselection
// shown, and shows the end's words.
TEST(WebView, ScreenFollowsTheStepsThenTheEnd) {
  FakeClock clock;
  WebView view(clock, true, false);
  Terminal terminal(clock, 10);
  const TerminalRequest request{"CRT", "NEGA_1", "1500", "", ""};
  terminal.TakeWaiting(request, scenarioFor(request.id));
  view.Took(*terminal.running(), 7, terminal.scaled(scenarioFor(request.id).wait));
  const MonoTime start = clock.now;
  const struct {
    int atMs;
    const char* text;
    long long leftMs;
  } moments[] = {
      {0, "INSIRA OU PASSE O CARTÃO", 30000},
      {104, "INSIRA OU PASSE O CARTÃO", 29896},
      {105, "DIGITE A SENHA", 29895},
      {210, "AGUARDE", 29790},
      {20000, "AGUARDE", 10000},
  };
  for (const auto& moment : moments) {
    // The view reads the clock.
    // cppcheck-suppress unreadVariable
    clock.now = start + milliseconds(moment.atMs);
    const json screen = stateOf(view)["screen"];
    EXPECT_EQ(screen["text"], moment.text) << moment.atMs;
    EXPECT_EQ(screen["left_ms"], moment.leftMs) << moment.atMs;
    EXPECT_EQ(screen["elapsed_ms"], moment.atMs);
    EXPECT_EQ(screen["waiting"], true);
    EXPECT_EQ(screen["preselected"], "deny");
    EXPECT_EQ(screen["n"], 7);
    EXPECT_EQ(screen["amount_text"], "R$ 15,00");
  }
  view.Ended(*terminal.running(), Outcome::kDenied, "Transação negada.");
  const json screen = stateOf(view)["screen"];
  EXPECT_EQ(screen["running"], false);
  EXPECT_EQ(screen["text"], "TRANSAÇÃO NEGADA");
  EXPECT_EQ(screen["outcome"], "denied");
  EXPECT_EQ(screen["message"], "Transação negada.");
}

TEST(WebView, EndWordsOfEachOutcome) {
  FakeClock clock;
  const struct {
    const char* op;
    Outcome outcome;
    const char* message;
    const char* text;
  } cases[] = {
      {"CRT", Outcome::kApproved, "", "TRANSAÇÃO APROVADA"},
      {"CNC", Outcome::kApproved, "", "CANCELAMENTO APROVADO"},
      {"ADM", Outcome::kDone, "", "OPERAÇÃO CONCLUÍDA"},
      {"CRT", Outcome::kNoAnswer, "", "SEM RESPOSTA"},
      {"CRT", Outcome::kFailed, "Maquininha desconectada.", "MAQUININHA DESCONECTADA"},
      {"CNC", Outcome::kFailed, "Transação não encontrada.", "TRANSAÇÃO NÃO ENCONTRADA"},
  };
  for (const auto& c : cases) {
    WebView view(clock, false, false);
    Terminal terminal(clock, 1);
    terminal.Take({c.op, "A", "100", "", ""}, scenarioFor("A"));
    view.Took(*terminal.running(), 1, milliseconds(3500));
    view.Ended(*terminal.running(), c.outcome, c.message);
    EXPECT_EQ(stateOf(view)["screen"]["text"], c.text) << c.op << " " << c.message;
  }
}

// The ledger's events, as the journal gets them, are the table's rows; a
// finding goes with its operation; request values stay text in valid JSON.
TEST(WebView, LedgerEventsAreRowsWithTheirFindings) {
  FakeClock clock;
  WebView view(clock, false, false);
  Ledger ledger(true, nullptr);
  ledger.Follow(&view);
  KV request;
  ASSERT_TRUE(parseKVBytes(crt("<img src=x onerror=alert(1)>\"\\", "0"), &request).ok());
  ledger.Arrived(request, true, {});
  const std::uint64_t n = ledger.Begin({"CRT", request.Get("001-000"), "0", "", ""});
  ledger.Flush();
  json rows = stateOf(view)["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "running");
  EXPECT_EQ(rows[0]["id"], "<img src=x onerror=alert(1)>\"\\");
  ASSERT_EQ(rows[0]["findings"].size(), 2u);
  EXPECT_EQ(rows[0]["findings"][0]["finding"], "written_in_place");
  EXPECT_EQ(rows[0]["findings"][1]["finding"], "amount");

  Approval approval{"39563608672216", "R67294", "7822"};
  ledger.Ended(n, Outcome::kApproved, &approval, "");
  ledger.Flush();
  rows = stateOf(view)["rows"];
  EXPECT_EQ(rows[0]["state"], "pending");
  EXPECT_EQ(rows[0]["nsu"], "39563608672216");
  // A finding of no operation kept stands on its own.
  KV cnf;
  ASSERT_TRUE(parseKVBytes(record({{"000-000", "CNF"}, {"001-000", "other"}}), &cnf).ok());
  ledger.Decided(cnf);
  ledger.Flush();
  const json state = stateOf(view);
  ASSERT_EQ(state["findings"].size(), 1u);
  EXPECT_EQ(state["findings"][0]["finding"], "unmatched");
}

// Events are numbered; a reader gets those after its number, and learns
// when some are no longer kept.
TEST(WebView, ReaderThatFallsBehindIsTold) {
  FakeClock clock;
  WebView view(clock, false, false);
  int changes = 0;
  view.OnChange([&changes] { changes++; });
  for (size_t i = 0; i < kWebEvents + 10; i++) view.Logged("line " + std::to_string(i));
  EXPECT_EQ(changes, static_cast<int>(kWebEvents + 10));
  const std::uint64_t last = view.lastSeq();
  std::vector<std::string> events;
  std::uint64_t to = 0;
  EXPECT_FALSE(view.EventsAfter(5, 100, &events, &to));
  EXPECT_TRUE(view.EventsAfter(last - 3, 100, &events, &to));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(to, last);
  EXPECT_EQ(json::parse(events[2])["line"], "line " + std::to_string(kWebEvents + 9));
  events.clear();
  EXPECT_TRUE(view.EventsAfter(last - 100, 10, &events, &to));
  EXPECT_EQ(events.size(), 10u);
  EXPECT_EQ(to, last - 90);
  EXPECT_EQ(stateOf(view)["log"].size(), kWebLogLines);
  // Bytes that are not UTF-8 do not spoil the answer.
  view.Logged("a\xff");
  EXPECT_EQ(stateOf(view)["log"].back(), "a\xEF\xBF\xBD");
}

}  // namespace
