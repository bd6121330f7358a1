// The page's view of the loop on a fake clock: the screen's steps in time,
// the ledger's events as rows with their findings, and readers that fall
// behind.
#include "web/web_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "fake_clock.h"
#include "ledger/client_identity.h"
#include "ledger/ledger.h"
#include "log.h"
#include "records.h"
#include "terminal/responses.h"
#include "web/web_page.h"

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
  view.Took(*terminal.running(), SaleAsked(), 7, terminal.scaled(scenarioFor(request.id).wait));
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

// The screen carries the installments a sale asked for, which the page's box
// starts from; anything the box could not take is none.
TEST(WebView, ScreenCarriesTheInstallmentsAsked) {
  FakeClock clock;
  const struct {
    const char* installments;
    int shown;
  } cases[] = {
      {"", 0},    {"1", 0},   {"2", 2},  {"5", 5},  {"07", 7},  {"99", 99}, {"0000005", 5},
      {"100", 0}, {"000", 0}, {"-3", 0}, {"3 ", 0}, {"abc", 0}, {"+5", 0},  {"0100", 0},
  };
  for (const auto& c : cases) {
    WebView view(clock, true, true);
    Terminal terminal(clock, 1);
    terminal.TakeWaiting({"CRT", "A", "10000", "", ""}, scenarioFor("A"));
    SaleAsked asked;
    asked.installments = c.installments;
    view.Took(*terminal.running(), asked, 1, milliseconds(3500));
    EXPECT_EQ(stateOf(view)["screen"]["installments"], c.shown) << '"' << c.installments << '"';
  }
}

// The page is served with the state in it: the state reads back whole from
// its slot, the rest of the page is as it was, and no value ends the element.
TEST(WebView, PageCarriesTheStateThatNoValueCanClose) {
  FakeClock clock;
  WebView view(clock, false, false);
  const char* const hostile[] = {"</script><script>alert(1)</script>", "<!--", "</SCRIPT >",
                                 "<\\u003c"};
  for (const char* line : hostile) view.Logged(line);
  // In the screen's part too, made anew for each reply.
  Terminal terminal(clock, 1);
  terminal.TakeWaiting({"CRT", "</script>", "1500", "", ""}, scenarioFor("</script>"));
  view.Took(*terminal.running(), SaleAsked(), 1, milliseconds(3500));
  const std::string state = view.State();
  const auto around = pageAroundState(kWebIndexHtml);
  ASSERT_TRUE(around);
  const std::string page = std::string(around->first) + state + std::string(around->second);
  const size_t slot = page.find(kWebStateSlot);
  ASSERT_NE(slot, std::string::npos);
  const size_t begin = slot + std::string(kWebStateSlot).size();
  const size_t end = page.find("</script>", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string held = page.substr(begin, end - begin);
  EXPECT_EQ(held.find('<'), std::string::npos) << held;
  const json read = json::parse(held, nullptr, false);
  ASSERT_FALSE(read.is_discarded()) << held;
  EXPECT_EQ(read, json::parse(state));
  for (const char* line : hostile) {
    EXPECT_NE(std::find(read["log"].begin(), read["log"].end(), line), read["log"].end()) << line;
  }
  EXPECT_EQ(page.substr(0, begin) + page.substr(end), std::string(kWebIndexHtml));
  EXPECT_EQ(read["screen"]["id"], "</script>");
  EXPECT_FALSE(pageAroundState("<p>no slot</p>"));
}

// Replies of one state share its rest, made once: what changes the rows,
// receipts, findings or log makes a new one (and none when not allowed);
// the queue and the screen, whose times move, are the head's, made anew.
// Either way the two parts are the state.
TEST(WebView, StateRestIsSharedUntilWhatItHoldsChanges) {
  FakeClock clock;
  WebView view(clock, false, false);
  Ledger ledger(true, nullptr);
  ledger.Follow(&view);
  Terminal terminal(clock, 1);
  terminal.TakeWaiting({"CRT", "A", "1500", "", ""}, scenarioFor("A"));
  view.Took(*terminal.running(), SaleAsked(), 1, milliseconds(3500));
  std::uint64_t n = 0;
  const struct {
    const char* change;
    std::function<void()> make;
    bool newRest;
  } cases[] = {
      {"time passes", [&] { clock.now += milliseconds(700); }, false},
      {"the queue", [&] { view.Queued({Choice::kDeny}); }, false},
      {"a log line", [&] { view.Logged("[INFO] linha"); }, true},
      {"a row",
       [&] {
         KV request;
         ASSERT_TRUE(parseKVBytes(crt("A", "1500"), &request).ok());
         ledger.Arrived(request, false, {});
         n = ledger.Begin({"CRT", "A", "1500", "", ""});
         ledger.Flush();
       },
       true},
      {"its end",
       [&] {
         Approval approval{"39563608672216", "R67294", "7822"};
         ledger.Ended(n, Outcome::kApproved, &approval, "");
         ledger.Flush();
       },
       true},
      {"a finding of no row",
       [&] {
         KV cnf;
         ASSERT_TRUE(parseKVBytes(record({{"000-000", "CNF"}, {"001-000", "B"}}), &cnf).ok());
         ledger.Decided(cnf);
         ledger.Flush();
       },
       true},
      {"a receipt",
       [&] {
         view.Printed({"CRT", "A", "1500", "", ""}, "1", {"VIA"}, {"VIA"});
       },
       true},
      {"a step with nothing of the ledger", [&] { ledger.Flush(); }, false},
  };
  std::string head;
  WebView::StateRest rest;
  ASSERT_TRUE(view.StateParts(true, &head, &rest));
  for (const auto& c : cases) {
    const std::shared_ptr<const std::string> before = rest.text;
    c.make();
    EXPECT_EQ(view.StateParts(false, &head, &rest), !c.newRest) << c.change;
    EXPECT_EQ(rest.text, before) << c.change;
    ASSERT_TRUE(view.StateParts(true, &head, &rest)) << c.change;
    EXPECT_EQ(rest.text != before, c.newRest) << c.change;
    const json parts = json::parse(head + *rest.text, nullptr, false);
    EXPECT_EQ(parts, stateOf(view)) << c.change;
  }
  const json state = stateOf(view);
  EXPECT_EQ(state["screen"]["elapsed_ms"], 700);
  EXPECT_EQ(state["queue"], json({"deny"}));
  EXPECT_EQ(state["rows"].size(), 1u);
  EXPECT_EQ(state["receipts"].size(), 1u);
  EXPECT_EQ(state["findings"].size(), 1u);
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
      {"CHQ", Outcome::kApproved, "", "CHEQUE GARANTIDO"},
      {"ADM", Outcome::kDone, "", "OPERAÇÃO CONCLUÍDA"},
      {"CRT", Outcome::kNoAnswer, "", "SEM RESPOSTA"},
      {"CRT", Outcome::kFailed, "Maquininha desconectada.", "MAQUININHA DESCONECTADA"},
      {"CNC", Outcome::kFailed, "Transação não encontrada.", "TRANSAÇÃO NÃO ENCONTRADA"},
  };
  for (const auto& c : cases) {
    WebView view(clock, false, false);
    Terminal terminal(clock, 1);
    terminal.Take({c.op, "A", "100", "", ""}, scenarioFor("A"));
    view.Took(*terminal.running(), SaleAsked(), 1, milliseconds(3500));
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

// The point of sale's identity, as the journal gets it: the latest one,
// whole, in the state and as an event of its own.
TEST(WebView, ClientIdentityIsTheLatestTold) {
  FakeClock clock;
  WebView view(clock, false, false);
  Ledger ledger(true, nullptr);
  ledger.Follow(&view);
  EXPECT_TRUE(stateOf(view)["client"].is_null());
  ClientIdentity first;
  first.name = "PDV <b>";
  first.version = "1.0";
  first.certification = "99";
  first.company = "Loja";
  ledger.NoteLater(identityEvent(first));
  ledger.Flush();
  json client = stateOf(view)["client"];
  EXPECT_EQ(client["text"], "PDV <b> 1.0 (certificação 99), empresa Loja");
  EXPECT_EQ(client["name"], "PDV <b>");
  EXPECT_EQ(client["app"], "");
  std::vector<std::string> events;
  std::uint64_t to = 0;
  ASSERT_TRUE(view.EventsAfter(0, 100, SIZE_MAX, &events, &to));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["type"], "client");
  EXPECT_EQ(json::parse(events[0])["client"], client);
  // Another one replaces it: nothing of the first stays.
  ClientIdentity second;
  second.app = "PDV 2.0";
  ledger.NoteLater(identityEvent(second));
  ledger.Flush();
  client = stateOf(view)["client"];
  EXPECT_EQ(client["text"], "701-000 PDV 2.0");
  EXPECT_EQ(client["name"], "");
  EXPECT_EQ(client["company"], "");
}

// Requests an inactive manager never took have no row: they are listed on
// their own, in order, as the log says them, values escaped as there.
TEST(WebView, UnservedRequestsAreListedAsTheLogSaysThem) {
  FakeClock clock;
  WebView view(clock, false, false);
  Ledger ledger(true, nullptr);
  ledger.Follow(&view);
  ledger.Ignored("CRT", "<b>\x1b");
  ledger.Flush();
  ledger.Withdrawn("CRT", "<b>\x1b");
  ledger.Ignored("XYZ", "");
  ledger.Flush();
  const json unserved = stateOf(view)["unserved"];
  const struct {
    const char* event;
    const char* op;
    const char* id;
    const char* text;
  } expected[] = {
      {"ignored", "CRT", "<b>\x1b", "CRT id=<b>\\x1b não atendida: o gerenciador está inativo"},
      {"withdrawn", "CRT", "<b>\x1b", "CRT id=<b>\\x1b retirada de REQ pelo cliente"},
      {"ignored", "XYZ", "", "XYZ id= não atendida: o gerenciador está inativo"},
  };
  ASSERT_EQ(unserved.size(), std::size(expected));
  std::vector<std::string> events;
  std::uint64_t to = 0;
  ASSERT_TRUE(view.EventsAfter(0, 100, SIZE_MAX, &events, &to));
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_EQ(unserved[i]["event"], expected[i].event) << i;
    EXPECT_EQ(unserved[i]["op"], expected[i].op) << i;
    EXPECT_EQ(unserved[i]["id"], expected[i].id) << i;
    EXPECT_EQ(unserved[i]["text"], expected[i].text) << i;
    const json event = json::parse(events[i]);
    EXPECT_EQ(event["type"], "unserved") << i;
    EXPECT_EQ(event["unserved"], unserved[i]) << i;
  }
  EXPECT_TRUE(stateOf(view)["rows"].empty());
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
  EXPECT_FALSE(view.EventsAfter(5, 100, SIZE_MAX, &events, &to));
  EXPECT_TRUE(view.EventsAfter(last - 3, 100, SIZE_MAX, &events, &to));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(to, last);
  EXPECT_EQ(json::parse(events[2])["line"], "line " + std::to_string(kWebEvents + 9));
  events.clear();
  EXPECT_TRUE(view.EventsAfter(last - 100, 10, SIZE_MAX, &events, &to));
  EXPECT_EQ(events.size(), 10u);
  EXPECT_EQ(to, last - 90);
  EXPECT_EQ(stateOf(view)["log"].size(), kWebLogLines);
  // Bytes that are not UTF-8 do not spoil the answer.
  view.Logged("a\xff");
  EXPECT_EQ(stateOf(view)["log"].back(), "a\xEF\xBF\xBD");
}

// Every value a request brings in is cut as the log cuts it, whatever its
// bytes: each event stays under kWebLargestEvent, the events kept under
// kWebEventBytes, and the whole state under kWebLargestState, with every row,
// receipt and log line filled with the largest of each.
TEST(WebView, RequestValuesAreCutAndEverythingBounded) {
  // Control characters (six bytes each in JSON, four in the log), bytes
  // that are not UTF-8 (three, as U+FFFD; left as they are in the log), and
  // "<" (six in the state, one in the log).
  for (const char byte : {'\x01', '\xff', '<'}) {
    SCOPED_TRACE(static_cast<int>(byte));
    const std::string huge(65000, byte);  // as long as a request's line may be
    const std::string large(1000, byte);  // cut the same, to fill the rows quickly
    FakeClock clock;
    WebView view(clock, false, true);
    size_t largest = 0;
    std::uint64_t seen = 0;
    view.OnChange([&] {
      std::vector<std::string> events;
      EXPECT_TRUE(view.EventsAfter(seen, SIZE_MAX, SIZE_MAX, &events, &seen));
      for (const std::string& event : events) largest = std::max(largest, event.size());
      EXPECT_LE(view.eventBytes(), kWebEventBytes);
    });
    // The log's lines reach the view as the server's tap takes them.
    setLogSinkForTesting([](const std::string&) {});
    const int tap = addLogTap([&view](const std::string& line) { view.Logged(line); });
    Ledger ledger(true, nullptr);
    ledger.Follow(&view);
    const auto parsed = [](const std::vector<std::pair<std::string, std::string>>& fields) {
      KV kv;
      EXPECT_TRUE(parseKVBytes(record(fields), &kv).ok());
      return kv;
    };
    for (size_t i = 0; i < kWebRows; i++) {
      // As sent, and as read from the request (in Windows-1252).
      const std::string sent = std::to_string(i) + (i == 0 ? huge : large);
      const KV arrived = parsed({{"000-000", "CRT"}, {"001-000", sent}});
      const std::string id = arrived.Get("001-000");
      if (i == 0) ledger.Arrived(arrived, true, {"intpos.001"});
      const std::uint64_t n = ledger.Begin({"CRT", id, i == 0 ? huge : large, "", ""});
      // More findings than a row keeps, each with two values of the largest.
      for (size_t j = 0; j < kWebRowFindings; j++) {
        ledger.Decided(parsed(
            {{"000-000", "CNF"}, {"001-000", sent}, {"027-000", large}, {"012-000", large}}));
      }
      ledger.Flush();
      ledger.Ended(n, Outcome::kFailed, nullptr, huge);
      ledger.Flush();
    }
    for (size_t i = 0; i < kWebFindings; i++) {
      ledger.Decided(
          parsed({{"000-000", "NCN"}, {"001-000", large}, {"027-000", large}, {"012-000", large}}));
      ledger.Flush();
    }
    // Requests left unanswered, given to the view as they come, cut by it.
    for (size_t i = 0; i <= kWebUnserved; i++) {
      view.Event({i % 2 == 0 ? "ignored" : "withdrawn", 0, {{"op", huge}, {"id", huge}}});
      view.Flushed();
    }
    // The longest line of the handler's, and one of nothing but the value.
    for (size_t i = 0; i < kWebLogLines; i++) {
      logLine("[CNC] id=" + logText(huge) + " valor=" + logText(huge) +
              " centavos rede=" + logText(huge) + " nsu=" + logText(huge) +
              " data=" + logText(huge) + " hora=" + logText(huge));
    }
    logLine(huge);
    removeLogTap(tap);
    setLogSinkForTesting(nullptr);

    // The screen and the receipts, the largest the terminal prints: 99
    // installments of the largest amount.
    Terminal terminal(clock, 1);
    const std::string amount = std::string(300, '0') + "1000000000000";
    terminal.Take({"CRT", huge, amount, "", ""}, scenarioFor("A"));
    view.Took(*terminal.running(), SaleAsked(), 1, milliseconds(3500));
    SaleKind kind;
    kind.code = 11;
    kind.installments = 99;
    kind.financing = Financing::kStore;
    const Approval approval{"39563608672216", "R67294", "7822"};
    for (size_t i = 0; i < kWebReceipts; i++) {
      const Receipt sale = saleReceipt(amount, clock.local, approval, kind);
      view.Printed({"CRT", huge, amount, "", ""}, approval.nsu, sale.customer, sale.merchant);
      const TerminalRequest cnc{"CNC", huge, huge, huge, huge};
      const Receipt cancel = cancellationReceipt(cnc, clock.local, approval);
      view.Printed(cnc, approval.nsu, cancel.customer, cancel.merchant);
    }
    view.Ended(*terminal.running(), Outcome::kFailed, huge);

    // The bytes, not the count, bound the events kept.
    std::vector<std::string> ignored;
    std::uint64_t to = 0;
    ASSERT_GT(view.lastSeq(), kWebEvents);
    EXPECT_FALSE(view.EventsAfter(view.lastSeq() - kWebEvents / 2, 1, SIZE_MAX, &ignored, &to));
    EXPECT_LE(largest, kWebLargestEvent) << int{byte};
    const std::string whole = view.State();
    EXPECT_LE(whole.size(), kWebLargestState) << int{byte};
    RecordProperty("largest_event_" + std::to_string(static_cast<unsigned char>(byte)),
                   static_cast<int>(largest));
    RecordProperty("state_" + std::to_string(static_cast<unsigned char>(byte)),
                   static_cast<int>(whole.size()));
    const json state = json::parse(whole);
    ASSERT_EQ(state["rows"].size(), kWebRows);
    EXPECT_EQ(state["rows"][0]["findings"].size(), kWebRowFindings);
    // Written in place, a reply left, the amount, then five not matched.
    EXPECT_EQ(state["rows"][0]["more_findings"], 3);
    ASSERT_EQ(state["receipts"].size(), kWebReceipts);
    ASSERT_EQ(state["unserved"].size(), kWebUnserved);
    EXPECT_EQ(state["unserved"][0]["event"], "withdrawn") << "the oldest dropped";
    // The amount's text comes from the whole value.
    EXPECT_EQ(state["screen"]["amount_text"], "R$ 10.000.000.000,00");
    if (byte != '\x01') continue;
    // Cut where the log cuts, with the whole size.
    EXPECT_EQ(state["screen"]["id"], echoed(huge));
    EXPECT_EQ(state["screen"]["amount"], echoed(amount));
    EXPECT_EQ(state["receipts"][0]["id"], echoed(huge));
    EXPECT_EQ(state["rows"][0]["id"], echoed("0" + huge));
    EXPECT_EQ(state["rows"][0]["amount"], echoed(huge));
    EXPECT_EQ(state["rows"][0]["message"], echoed(huge));
    EXPECT_EQ(state["unserved"][0]["id"], echoed(huge));
    EXPECT_EQ(state["unserved"][0]["text"],
              logText(huge) + " id=" + logText(huge) + " retirada de REQ pelo cliente");
    // Its stamp, and the log's own escapes (\x01) four times the value.
    const std::string line = state["log"].back();
    const std::string end =
        "\xE2\x80\xA6 [" +
        std::to_string(std::string("2025/02/03 14:05:09.000000 ").size() + 4 * huge.size()) +
        " bytes]";
    ASSERT_GT(line.size(), end.size());
    EXPECT_EQ(line.size(), kWebTextBytes + end.size());
    EXPECT_EQ(line.substr(line.size() - end.size()), end);
  }
}

}  // namespace
