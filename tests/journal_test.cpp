// The journal on disk: what the ledger writes, and what a restart reads back.
#include "ledger/journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

#include "fake_clock.h"
#include "ledger/journal_codec.h"
#include "ledger/ledger.h"
#include "log.h"
#include "records.h"
#include "scratch.h"

namespace {

class JournalTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    clock_.local = testMoment(42);
    setLogSinkForTesting([this](const std::string& line) { log_.push_back(line); });
  }
  void TearDown() override {
    setLogSinkForTesting(nullptr);
    ScratchTest::TearDown();
  }

  // A ledger on the journal `name`, with the journal's past replayed.
  std::unique_ptr<Ledger> open(const std::string& name) {
    std::unique_ptr<Journal> journal;
    std::vector<JournalEvent> past;
    warnings_.clear();
    const Error err = Journal::Open(path(name), clock_, &journal, &past, &warnings_);
    EXPECT_TRUE(err.ok()) << err.message();
    return std::make_unique<Ledger>(true, std::move(journal), past);
  }

  // Every line of the journal `name`, parsed; a line that does not parse
  // fails the test.
  std::vector<nlohmann::json> lines(const std::string& name) const {
    std::vector<nlohmann::json> parsed;
    std::istringstream in(read(name));
    std::string line;
    while (std::getline(in, line)) {
      parsed.push_back(nlohmann::json::parse(line, nullptr, false));
      EXPECT_FALSE(parsed.back().is_discarded()) << line;
    }
    return parsed;
  }

  FakeClock clock_;
  std::vector<std::string> log_;
  std::vector<std::string> warnings_;
};

const Approval kApproval{"39563608672216", "R67294", "7822"};
const TerminalRequest kSale{"CRT", "A", "1000", "", ""};
const Approval kApprovalCnc{"39563736181190", "R71854", "10277"};
const Approval kApprovalCash{"39563000000003", "R00003", "903"};

KV parsedRecord(const std::string& bytes) {
  KV kv;
  EXPECT_TRUE(parseKVBytes(bytes, &kv).ok());
  return kv;
}

KV cnfOf(const std::string& op, const std::string& id, const Approval& approval = kApproval) {
  return parsedRecord(record({{"000-000", op},
                              {"001-000", id},
                              {"010-000", "STONE"},
                              {"012-000", approval.nsu},
                              {"027-000", approval.n + "|" + approval.aut + "|" + approval.aut}}));
}

TEST_F(JournalTest, EveryEventIsOneLineOfJson) {
  {
    auto ledger = open("j.jsonl");
    const std::uint64_t n = ledger->Begin(kSale);
    ledger->Acknowledged(n);
    ledger->Ended(n, Outcome::kApproved, &kApproval, "");
    ledger->Decided(cnfOf("CNF", "B"));
    ledger->Decided(cnfOf("CNF", "C"));  // once too often: a finding
    EXPECT_EQ(read("j.jsonl"), "");      // nothing before the handler flushes
    ledger->Flush();
  }
  const auto events = lines("j.jsonl");
  ASSERT_EQ(events.size(), 5u);
  const char* kinds[] = {"request", "ack", "end", "confirmed", "check"};
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(events[i].value("event", ""), kinds[i]);
    EXPECT_EQ(events[i].value("time", ""), "2025-02-03T14:05:09.000042");
  }
  EXPECT_EQ(events[0], nlohmann::json::parse(R"({"time":"2025-02-03T14:05:09.000042",
      "event":"request","n":1,"op":"CRT","id":"A","amount":"1000"})"));
  EXPECT_EQ(events[2].value("outcome", ""), "approved");
  EXPECT_EQ(events[2].value("state", ""), "pending");
  EXPECT_EQ(events[2].value("nsu", ""), kApproval.nsu);
  EXPECT_EQ(events[2].value("data", ""), "7822|R67294|R67294");
  EXPECT_EQ(events[3].value("state", ""), "confirmed");
  EXPECT_EQ(events[3].value("by", ""), "CNF");
  EXPECT_EQ(events[4].value("finding", ""), "decided_twice");
  EXPECT_EQ(events[4].value("id", ""), "C");
}

// A line is read without building its document, as the document reads: the
// same event as a plain reading with nlohmann-json's parse() (a key met again
// keeps its first place and takes its last value; "n" a number that is not
// negative; only text fields kept), over lines of hostile shapes: keys met
// twice, values of every type, nesting, numbers that are not unsigned, what
// is not an object, text after the object.
TEST(JournalCodec, ReadsALineAsItsDocument) {
  const auto plain = [](const std::string& text, JournalEvent* event) {
    const auto line = nlohmann::ordered_json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) return false;
    const auto kind = line.find("event");
    if (kind == line.end() || !kind->is_string()) return false;
    event->event = kind->get<std::string>();
    for (auto it = line.begin(); it != line.end(); ++it) {
      if (it.key() == "event") continue;
      if (it.key() == "n") {
        if (!it->is_number_unsigned()) return false;
        event->n = it->get<std::uint64_t>();
      } else if (it->is_string()) {
        event->fields.emplace_back(it.key(), it->get<std::string>());
      }
    }
    return true;
  };
  const char* const keys[] = {"event", "n", "op", "id", "time", ""};
  const char* const values[] = {R"("end")",
                                R"("")",
                                "7",
                                "0",
                                "-1",
                                "-0",
                                "1.5",
                                "1e3",
                                "18446744073709551615",
                                "18446744073709551616",
                                "null",
                                "true",
                                R"({"n":1,"event":"x","id":"in"})",
                                R"(["a",1,{"b":[]}])",
                                R"("\u00e7\n")"};
  // Mostly nothing around the object, so that many lines are events.
  const char* const around[] = {"",  "",  "",  "",  "",    "",  "",   "",
                                " ", "x", "[", "}", "//c", ",", "\"", "{}"};
  std::mt19937 random(5);
  std::vector<std::string> lines = {"",
                                    "[]",
                                    R"("x")",
                                    "{}",
                                    "{\"event\":\"a\",}",
                                    "{\"event\":\"a\"}{",
                                    "{\"event\":\"a\"}\n",
                                    "\xEF\xBB\xBF{\"event\":\"a\"}",
                                    "{\"event\":\"\xff\"}"};
  for (int i = 0; i < 3000; i++) {
    std::string text = around[random() % std::size(around)];
    text += "{";
    const int pairs = static_cast<int>(random() % 6);
    for (int p = 0; p < pairs; p++) {
      if (p > 0) text += ",";
      text += std::string("\"") + keys[random() % std::size(keys)] + "\":";
      text += values[random() % std::size(values)];
    }
    if (random() % 3 != 0) text += std::string(pairs > 0 ? "," : "") + R"("event":"e")";
    text += "}";
    text += around[random() % std::size(around)];
    lines.push_back(text);
  }
  int events = 0;
  for (const std::string& text : lines) {
    JournalEvent read, expected;
    const bool ok = decodeJournalLine(text, &read);
    ASSERT_EQ(ok, plain(text, &expected)) << text;
    events += ok;
    if (!ok) continue;
    EXPECT_EQ(read.event, expected.event) << text;
    EXPECT_EQ(read.n, expected.n) << text;
    EXPECT_EQ(read.fields, expected.fields) << text;
  }
  EXPECT_GT(events, 300);  // both readings were met, often
  EXPECT_LT(events, 2700);
}

// An approved sale's kind, installments and cash are journaled with its end;
// a cancellation of a sale in installments cancels it as any other.
TEST_F(JournalTest, KindOfEachSaleIsKept) {
  SaleKind installments;
  installments.code = 11;
  installments.installments = 3;
  installments.financing = Financing::kStore;
  SaleKind cash;
  cash.code = 23;
  cash.cash = 2000;
  {
    auto ledger = open("j.jsonl");
    const std::uint64_t n = ledger->Begin(kSale);
    ledger->Ended(n, Outcome::kApproved, &kApproval, "", &installments);
    ledger->Decided(cnfOf("CNF", "B"));
    const std::uint64_t cnc = ledger->Begin({"CNC", "C", "1000", "STONE", kApproval.nsu});
    EXPECT_TRUE(ledger->CheckCancellable({"CNC", "C", "1000", "STONE", kApproval.nsu}));
    ledger->Ended(cnc, Outcome::kApproved, &kApprovalCnc, "");
    ledger->Decided(cnfOf("CNF", "D", kApprovalCnc));
    const std::uint64_t withCash = ledger->Begin({"CRT", "E", "5000", "", ""});
    ledger->Ended(withCash, Outcome::kApproved, &kApprovalCash, "", &cash);
    ledger->Flush();
    EXPECT_EQ(ledger->StateOf(n), OperationState::kCancelled);
    EXPECT_EQ(ledger->StateOf(cnc), OperationState::kConfirmed);
    EXPECT_EQ(ledger->findings(), 0u);
  }
  std::vector<nlohmann::json> ends;
  for (const auto& event : lines("j.jsonl")) {
    if (event.value("event", "") == "end") ends.push_back(event);
  }
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].value("kind", ""), "11");
  EXPECT_EQ(ends[0].value("installments", ""), "3");
  EXPECT_FALSE(ends[0].contains("cash"));
  EXPECT_FALSE(ends[1].contains("kind"));  // a cancellation has none
  EXPECT_EQ(ends[2].value("kind", ""), "23");
  EXPECT_EQ(ends[2].value("installments", ""), "1");
  EXPECT_EQ(ends[2].value("cash", ""), "2000");
}

// The client's start-up NCN, after the manager was stopped and started
// again, finds the sale it left pending.
TEST_F(JournalTest, RestartKeepsAPendingSale) {
  {
    auto ledger = open("j.jsonl");
    const std::uint64_t n = ledger->Begin(kSale);
    ledger->Ended(n, Outcome::kApproved, &kApproval, "");
    ledger->Flush();
  }
  auto again = open("j.jsonl");
  EXPECT_EQ(again->StateOf(1), OperationState::kPending);
  again->Decided(cnfOf("NCN", "B"));
  EXPECT_EQ(again->StateOf(1), OperationState::kUndone);
  EXPECT_EQ(again->findings(), 0u);
  EXPECT_EQ(again->Begin({"CRT", "C", "1000", "", ""}), 2u);  // numbers go on
  EXPECT_TRUE(warnings_.empty());
}

// The time of the sale a cancellation names, as its final response said it:
// from the sale's end in this run, from the journal's end event after a
// restart; none for a sale the ledger does not know.
TEST_F(JournalTest, SaleTimeOfTheSaleACancellationNames) {
  TerminalRequest cnc{"CNC", "C", "1000", "STONE", kApproval.nsu};
  {
    auto ledger = open("j.jsonl");
    const std::uint64_t n = ledger->Begin(kSale);
    LocalTime at = testMoment();
    at.hour = 9, at.minute = 8, at.second = 7;
    ledger->Ended(n, Outcome::kApproved, &kApproval, "", nullptr, &at);
    ledger->Flush();
    EXPECT_EQ(ledger->SaleTime(cnc), "0302090807");
  }
  auto again = open("j.jsonl");
  EXPECT_EQ(again->SaleTime(cnc), "0302140509");  // the end event's own time
  cnc.nsu = kApprovalCnc.nsu;
  EXPECT_EQ(again->SaleTime(cnc), "");
}

// The manager stopped during an operation: it never got its final response.
TEST_F(JournalTest, OperationRunningAtTheStopEndsUnanswered) {
  {
    auto ledger = open("j.jsonl");
    ledger->Begin(kSale);
    ledger->Flush();
  }
  auto again = open("j.jsonl");
  EXPECT_EQ(again->StateOf(1), OperationState::kUnanswered);
  const auto events = lines("j.jsonl");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].value("event", ""), "end");
  EXPECT_EQ(events[1].value("outcome", ""), "no_answer");
}

// A crash cut the last line short: it is skipped with a warning, and the
// next event starts a line of its own.
TEST_F(JournalTest, TruncatedLastLineIsSkipped) {
  {
    auto ledger = open("j.jsonl");
    ledger->Ended(ledger->Begin(kSale), Outcome::kApproved, &kApproval, "");
    ledger->Flush();
  }
  const std::string whole = read("j.jsonl");
  put("j.jsonl", whole + "{\"time\":\"2025-02-03T14:05:09.000042\",\"event\":\"conf");
  auto again = open("j.jsonl");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("linha 3 ilegível, ignorada"), std::string::npos) << warnings_[0];
  EXPECT_EQ(again->StateOf(1), OperationState::kPending);
  again->Decided(cnfOf("CNF", "B"));
  again->Flush();
  const std::string after = read("j.jsonl");
  std::istringstream in(after);
  std::string line;
  int parsedLines = 0;
  while (std::getline(in, line)) {
    parsedLines += !nlohmann::json::parse(line, nullptr, false).is_discarded();
  }
  EXPECT_EQ(parsedLines, 3);  // request, end, confirmed; the cut line stays apart
}

TEST_F(JournalTest, ADirectoryIsNoJournal) {
  std::filesystem::create_directories(dir_ / "dir");
  std::unique_ptr<Journal> journal;
  std::vector<JournalEvent> past;
  const Error err = Journal::Open(path("dir"), clock_, &journal, &past, &warnings_);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(journal);
}

// The journal read back as the manager reads it at start: one event at a
// time into what the ledger keeps. Returns the events that rebuild it.
std::vector<JournalEvent> gather(const std::string& path, const Clock& clock,
                                 std::unique_ptr<Journal>* journal,
                                 std::vector<std::string>* warnings) {
  Ledger gathered(false, nullptr);
  const Error err = Journal::Open(
      path, {}, clock, journal, [&gathered](JournalEvent&& event) { gathered.Replay(event); },
      warnings);
  EXPECT_TRUE(err.ok()) << err.message();
  return gathered.Kept(warnings);
}

std::string requestLine(std::uint64_t n, const std::string& id) {
  return R"({"event":"request","n":)" + std::to_string(n) + R"(,"op":"CRT","id":")" + id +
         R"(","amount":"1000"})" + "\n";
}

std::string pendingLine(std::uint64_t n, const std::string& nsu) {
  return R"({"event":"end","n":)" + std::to_string(n) +
         R"(,"outcome":"approved","state":"pending","nsu":")" + nsu +
         R"(","aut":"R1","data":"1|R1|R1"})" + "\n";
}

// Lines a start cannot trust are skipped with a warning that says why, and
// the lines around them are read: one too long, one whose number is near
// 2^64 (the numbering would wrap), one that is not JSON.
TEST_F(JournalTest, LinesPastTheBoundsAreSkipped) {
  put("j.jsonl", requestLine(1, "A") + pendingLine(1, "111") +
                     R"({"event":"request","n":2,"op":"CRT","id":")" +
                     std::string(kMaxJournalLine, 'x') + "\"}\n" +
                     requestLine(18446744073709551615ULL, "wraps") + "not json\n" +
                     requestLine(kMaxOperationNumber + 1, "past") + requestLine(3, "C"));
  std::unique_ptr<Journal> journal;
  std::vector<std::string> warnings;
  const auto kept = gather(path("j.jsonl"), clock_, &journal, &warnings);
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_NE(warnings[0].find("linha 3 com 65580 bytes, mais que 65536, ignorada"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("linha 4 com o número de operação 18446744073709551615, maior que"),
            std::string::npos)
      << warnings[1];
  EXPECT_NE(warnings[2].find("linha 5 ilegível, ignorada"), std::string::npos) << warnings[2];
  EXPECT_NE(warnings[3].find("linha 6 com o número de operação 1000000000000001, maior que"),
            std::string::npos)
      << warnings[3];
  Ledger ledger(true, std::move(journal), kept);
  EXPECT_EQ(ledger.StateOf(1), OperationState::kPending);
  EXPECT_EQ(ledger.StateOf(3), OperationState::kUnanswered);
  EXPECT_EQ(ledger.Begin(kSale), 4u);  // the numbering goes on from the highest read
}

// A verdict reads every line, however long the journal: each event with its
// line's number, and each line that a start would skip as unreadable, but for
// a last line that a crash cut short.
TEST_F(JournalTest, ReadForAVerdictTakesEveryLine) {
  std::string padding;  // past what a start reads back, in blank lines
  while (padding.size() <= kJournalReadBack) padding += std::string(1023, ' ') + "\n";
  const std::string cut = R"({"event":"confirmed","n":1,"op":"CRT","id":"A","sta)";
  const std::uint64_t first = 2 + padding.size() / 1024;  // the line after the padding
  put("j.jsonl", requestLine(1, "A") + padding + pendingLine(1, "111") +
                     R"({"event":"request","n":2,"op":"CRT","id":")" +
                     std::string(kMaxJournalLine, 'x') + "\"}\n" +
                     requestLine(18446744073709551615ULL, "wraps") + "not json\n" +
                     requestLine(kMaxOperationNumber + 1, "past") + requestLine(3, "C") + cut);
  std::vector<std::pair<std::uint64_t, std::string>> events, unreadable;
  std::vector<std::string> warnings;
  const Error err = Journal::Read(
      path("j.jsonl"),
      [&events](JournalEvent&& event, std::uint64_t line) {
        events.emplace_back(line, event.event + " " + std::to_string(event.n));
      },
      [&unreadable](std::uint64_t line, const std::string& why) {
        unreadable.emplace_back(line, why);
      },
      &warnings);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(events, (std::vector<std::pair<std::uint64_t, std::string>>{
                        {1, "request 1"}, {first, "end 1"}, {first + 5, "request 3"}}));
  EXPECT_EQ(unreadable,
            (std::vector<std::pair<std::uint64_t, std::string>>{
                {first + 1, "65580 bytes, mais que 65536"},
                {first + 2, "número de operação 18446744073709551615, maior que 1000000000000000"},
                {first + 3, "não é um evento do diário"},
                {first + 4, "número de operação 1000000000000001, maior que 1000000000000000"}}));
  EXPECT_EQ(warnings, std::vector<std::string>{"[WARN] diário " + path("j.jsonl") + ": linha " +
                                               std::to_string(first + 6) + " ilegível, ignorada"});

  // The last line too long is no write cut short: none is that long.
  put("j.jsonl", requestLine(1, "A") + std::string(kMaxJournalLine + 1, 'x'));
  unreadable.clear();
  warnings.clear();
  ASSERT_TRUE(Journal::Read(
                  path("j.jsonl"), [](JournalEvent&&, std::uint64_t) {},
                  [&unreadable](std::uint64_t line, const std::string& why) {
                    unreadable.emplace_back(line, why);
                  },
                  &warnings)
                  .ok());
  EXPECT_EQ(
      unreadable,
      (std::vector<std::pair<std::uint64_t, std::string>>{{2, "65537 bytes, mais que 65536"}}));
  EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
}

// A sparse 4 GiB journal with a pending sale at its end: only its end is
// read, the hole as one line too long, never held whole in memory.
TEST_F(JournalTest, HugeSparseJournalIsReadFromItsEnd) {
  const std::string tail = requestLine(7, "A") + pendingLine(7, "111");
  {
    std::ofstream out(path("j.jsonl"), std::ios::binary);
    out.seekp((std::streamoff{1} << 32) - 1);
    out.put('\n');
    out << tail;
  }
  std::unique_ptr<Journal> journal;
  std::vector<std::string> warnings;
  const auto kept = gather(path("j.jsonl"), clock_, &journal, &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(": 4096 MiB; lidas só as linhas dos últimos 16 MiB"),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(journal->large());
  Ledger ledger(true, std::move(journal), kept);
  EXPECT_EQ(ledger.StateOf(7), OperationState::kPending);
  EXPECT_EQ(ledger.Begin(kSale), 8u);
}

// A long journal keeps the last operations, of them the last pending ones,
// and its numbering (the sparse journal above shows what is large); moved aside whole, the new file
// starts with what was kept and rebuilds the same ledger.
TEST_F(JournalTest, LongJournalKeepsWhatTheLedgerNeedsAndIsMovedAsideWhole) {
  const std::uint64_t operations = Ledger::kMaxEntries + 2000;
  {
    std::ofstream out(path("j.jsonl"), std::ios::binary);
    for (std::uint64_t n = 1; n <= operations; n++) {
      // Pending by the hundred at the end, as no manager leaves them.
      out << requestLine(n, "id" + std::to_string(n)) << pendingLine(n, std::to_string(n));
      if (n <= operations - 2 * Ledger::kMaxPending) {
        out << R"({"event":"confirmed","n":)" << n << R"(,"state":"confirmed"})"
            << "\n";
      }
    }
  }
  const std::string whole = read("j.jsonl");
  std::unique_ptr<Journal> journal;
  std::vector<std::string> warnings;
  const auto kept = gather(path("j.jsonl"), clock_, &journal, &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("200 operações pendentes; só as 100 mais recentes são retomadas"),
            std::string::npos)
      << warnings[0];
  ASSERT_EQ(kept.size(), Ledger::kMaxEntries - Ledger::kMaxPending + 1);
  EXPECT_EQ(kept.back().event, "numbers");
  EXPECT_EQ(kept.back().Get("draws"), std::to_string(operations));  // one approval each
  EXPECT_FALSE(journal->large());  // moved aside all the same, as a larger one is

  std::string archive;
  ASSERT_TRUE(journal->MoveAside(kept, &archive).ok());
  EXPECT_EQ(archive, "j.jsonl.20250203-140509");
  EXPECT_EQ(read(archive), whole);
  const auto events = lines("j.jsonl");
  ASSERT_EQ(events.size(), kept.size());
  EXPECT_EQ(events.front().value("event", ""), "kept");
  EXPECT_EQ(events.front().value("n", 0), operations - Ledger::kMaxEntries + 1);
  journal.reset();

  auto again = open("j.jsonl");
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(again->StateOf(operations - Ledger::kMaxEntries), std::nullopt);
  EXPECT_EQ(again->StateOf(operations - 2 * Ledger::kMaxPending), OperationState::kConfirmed);
  EXPECT_EQ(again->StateOf(operations - Ledger::kMaxPending), std::nullopt);  // pending, left out
  EXPECT_EQ(again->StateOf(operations), OperationState::kPending);
  EXPECT_EQ(again->Begin(kSale), operations + 1);
}

// With a journal, an approval's numbers never repeat those the journal holds:
// the fixed sequence goes on past them, and a number kept is drawn again.
TEST_F(JournalTest, ApprovalsGoOnPastTheJournals) {
  std::mt19937_64 fresh = newApprovalGenerator();
  const Approval first = drawApproval(&fresh);
  const Approval second = drawApproval(&fresh);
  const Approval third = drawApproval(&fresh);
  {
    auto ledger = open("j.jsonl");
    std::mt19937_64 generator = newApprovalGenerator();
    const Approval drawn = ledger->Draw(&generator);
    EXPECT_EQ(drawn.nsu, first.nsu);  // a fresh journal: the sequence as always
    ledger->Ended(ledger->Begin(kSale), Outcome::kApproved, &drawn, "");
    ledger->Flush();
  }
  auto again = open("j.jsonl");
  std::mt19937_64 generator = newApprovalGenerator();
  EXPECT_EQ(again->Draw(&generator).nsu, second.nsu);
  // A journal of one approval, whose NSU is the sequence's second: past one
  // draw, the second is held, so the third comes.
  put("k.jsonl", pendingLine(5, "x") + requestLine(5, "B") + pendingLine(5, second.nsu));
  auto older = open("k.jsonl");
  std::mt19937_64 restarted = newApprovalGenerator();
  EXPECT_EQ(older->Draw(&restarted).nsu, third.nsu);
}

// A journal of an older manager, whose numbers started again at each start:
// two confirmed sales with one NSU. A CNC names the one whose date, time and
// amount it gives too; without them, the latest, as before.
TEST_F(JournalTest, CncOfAnAmbiguousNsuIsMatchedByDateTimeAndAmount) {
  const auto sale = [](int n, const std::string& amount, const std::string& time) {
    const std::string at = R"({"time":")" + time + R"(",)";
    const std::string number = std::to_string(n);
    return at + R"("event":"request","n":)" + number + R"(,"op":"CRT","id":"S)" + number +
           R"(","amount":")" + amount + "\"}\n" + at + R"("event":"end","n":)" + number +
           R"(,"outcome":"approved","state":"pending","nsu":"777","aut":"R1","data":"1|R1|R1"})" +
           "\n" + at + R"("event":"confirmed","n":)" + number + R"(,"state":"confirmed"})" + "\n";
  };
  const std::string journal =
      sale(1, "1000", "2025-02-03T14:05:09.000042") + sale(2, "2500", "2025-02-04T09:00:00.5");
  struct Case {
    const char* date;
    const char* time;
    const char* amount;
    std::uint64_t cancelled;
  };
  const Case cases[] = {
      {"03022025", "140509", "1000", 1},
      {"04022025", "090000", "2500", 2},
      {"03022025", "140509", "2500", 2},  // another amount: not that sale
      {"03022025", "140510", "1000", 2},  // another second
      {"", "", "1000", 2},
  };
  for (const Case& c : cases) {
    put("j.jsonl", journal);
    auto ledger = open("j.jsonl");
    const KV cnc = parsedRecord(record({{"000-000", "CNC"},
                                        {"001-000", "C"},
                                        {"003-000", c.amount},
                                        {"012-000", "777"},
                                        {"022-000", c.date},
                                        {"023-000", c.time}}));
    ledger->Arrived(cnc, false, {});
    const TerminalRequest request{"CNC", "C", c.amount, "STONE", "777"};
    const std::uint64_t n = ledger->Begin(request);
    EXPECT_TRUE(ledger->CheckCancellable(request));
    ledger->Ended(n, Outcome::kApproved, &kApproval, "");
    EXPECT_EQ(ledger->StateOf(c.cancelled), OperationState::kCancelled) << c.date << c.amount;
    EXPECT_EQ(ledger->StateOf(3 - c.cancelled), OperationState::kConfirmed) << c.date << c.amount;
    EXPECT_EQ(ledger->findings(), 0u);
  }
}

}  // namespace
