// A point-of-sale client's flows against the real binary: every request is
// answered first in intpos.sts, and an operation on the terminal then in
// intpos.001. Under -speed the terminal's waits take milliseconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include <fstream>
#include <vector>

#include "e2e_client.h"
#include "e2e_harness.h"

namespace {

TEST(Client, EveryRequestIsAnsweredUnderOpsAll) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-ops", "all", "-speed", "100"});
  Client client(dir);

  // A sale, printed and confirmed.
  ASSERT_TRUE(client.active("1"));
  ASSERT_EQ(client.send(crt("2", "1500")), ack("2"));
  const Fields sale = fieldsOf(client.final("CRT", "2"));
  ASSERT_EQ(sale.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(sale.at("009-000"), "0");
  ASSERT_TRUE(client.active("3"));
  EXPECT_EQ(client.send(decision("CNF", "2", sale)), echo("CNF", "2", sale));

  // The same sale cancelled from the menu; the cancellation is confirmed too.
  ASSERT_TRUE(client.active("4"));
  ASSERT_EQ(client.send(cancellation("5", "1500", sale)),
            record({{"000-000", "CNC"}, {"001-000", "5"}}));
  const Fields cancel = fieldsOf(client.final("CNC", "5"));
  ASSERT_EQ(cancel.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(cancel.at("009-000"), "0");
  EXPECT_EQ(cancel.at("028-000"), "000");
  EXPECT_EQ(cancel.at("030-000"), "Cancelamento aprovado.");
  EXPECT_EQ(cancel.at("025-000"), sale.at("012-000"));  // the sale it cancelled
  EXPECT_NE(cancel.at("012-000"), sale.at("012-000"));  // a number of its own
  ASSERT_TRUE(client.active("6"));
  EXPECT_EQ(client.send(decision("CNF", "5", cancel)), echo("CNF", "5", cancel));

  // A sale whose receipt fails to print is not confirmed.
  ASSERT_TRUE(client.active("7"));
  ASSERT_EQ(client.send(crt("8", "990")), ack("8"));
  const Fields unprinted = fieldsOf(client.final("CRT", "8"));
  ASSERT_EQ(unprinted.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(unprinted.at("009-000"), "0");
  ASSERT_TRUE(client.active("9"));
  EXPECT_EQ(client.send(decision("NCN", "8", unprinted)), echo("NCN", "8", unprinted));
  EXPECT_TRUE(gp->waitForMessage("[NCN] id=8 rede=STONE nsu=" + unprinted.at("012-000") +
                                 " dados=" + unprinted.at("027-000")));

  // The administrative menu.
  ASSERT_TRUE(client.active("10"));
  ASSERT_EQ(client.send(record({{"000-000", "ADM"}, {"001-000", "11"}})),
            record({{"000-000", "ADM"}, {"001-000", "11"}}));
  const Fields admin = fieldsOf(client.final("ADM", "11"));
  ASSERT_EQ(admin.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(admin.at("009-000"), "0");
  EXPECT_EQ(admin.at("028-000"), "000");
  EXPECT_EQ(admin.at("030-000"),
            "Opera\xe7\xe3o administrativa conclu\xed"
            "da.");  // Windows-1252

  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
}

// The lines of a receipt block ("029", "713", "715") whose count is under
// `count`: fails unless they agree.
testing::AssertionResult receiptAgrees(const Fields& end, const std::string& count,
                                       const std::string& lines) {
  if (end.count(count) == 0) return testing::AssertionFailure() << "no " << count;
  size_t n = 0;
  for (const auto& field : end) {
    if (field.first.compare(0, 4, lines + "-") != 0) continue;
    n++;
    const std::string& value = field.second;
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
      return testing::AssertionFailure() << field.first << " not quoted: " << value;
    }
  }
  char shown[8];
  std::snprintf(shown, sizeof shown, "%03zu", n);
  if (n == 0 || end.at(count) != shown) {
    return testing::AssertionFailure() << count << " = " << end.at(count) << ", " << n << " lines";
  }
  return testing::AssertionSuccess();
}

// The journal's lines, each parsed; one that is not JSON fails the test.
std::vector<nlohmann::json> journalOf(const std::string& path) {
  std::vector<nlohmann::json> events;
  std::istringstream in(readFileOr(path));
  std::string line;
  while (std::getline(in, line)) {
    events.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_TRUE(events.back().is_object()) << line;
  }
  return events;
}

// A client that makes its own numeric identifiers reaches the outcomes by the
// amount alone, and prints the receipt of every approval before confirming.
TEST(Client, RealSteersByAmountAndPrintsReceipts) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2,
                           {"-real", "-speed", "100", "-journal", hostPath(dir / "journal.jsonl")});
  Client client(dir);

  ASSERT_TRUE(client.active("40001"));
  ASSERT_EQ(client.send(crt("40002", "1051")), ack("40002"));
  EXPECT_EQ(
      client.final("CRT", "40002"),
      endResponse("40002", "1051", "20", "Transa\xe7\xe3o negada.", "Transa\xe7\xe3o negada."));

  ASSERT_TRUE(client.active("40003"));
  ASSERT_EQ(client.send(crt("40004", "1000")), ack("40004"));
  const Fields sale = fieldsOf(client.final("CRT", "40004"));
  ASSERT_EQ(sale.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(sale.at("009-000"), "0");
  EXPECT_TRUE(receiptAgrees(sale, "028-000", "029"));
  EXPECT_TRUE(receiptAgrees(sale, "712-000", "713"));
  EXPECT_TRUE(receiptAgrees(sale, "714-000", "715"));
  EXPECT_EQ(sale.at("029-001"), "\"TOLVENK\"");
  EXPECT_EQ(sale.at("029-006"), "\"VALOR R$ 10,00\"");
  EXPECT_EQ(sale.at("029-008"),
            "\"NSU " + sale.at("012-000") + " AUT " + sale.at("013-000") + "\"");
  ASSERT_TRUE(client.active("40005"));
  EXPECT_EQ(client.send(decision("CNF", "40004", sale)), echo("CNF", "40004", sale));

  ASSERT_TRUE(client.active("40006"));
  ASSERT_EQ(client.send(cancellation("40007", "1000", sale)),
            record({{"000-000", "CNC"}, {"001-000", "40007"}}));
  const Fields cancel = fieldsOf(client.final("CNC", "40007"));
  ASSERT_EQ(cancel.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(cancel.at("009-000"), "0");
  EXPECT_TRUE(receiptAgrees(cancel, "028-000", "029"));
  EXPECT_TRUE(receiptAgrees(cancel, "712-000", "713"));
  EXPECT_TRUE(receiptAgrees(cancel, "714-000", "715"));
  EXPECT_EQ(cancel.at("029-004"), "\"CANCELAMENTO\"");
  EXPECT_EQ(cancel.at("029-008"), "\"NSU CANCELADO " + sale.at("012-000") + "\"");
  ASSERT_TRUE(client.active("40008"));
  EXPECT_EQ(client.send(decision("CNF", "40007", cancel)), echo("CNF", "40007", cancel));

  ASSERT_TRUE(client.active("40009"));
  ASSERT_EQ(client.send(record({{"000-000", "ADM"}, {"001-000", "40010"}})),
            record({{"000-000", "ADM"}, {"001-000", "40010"}}));
  const Fields admin = fieldsOf(client.final("ADM", "40010"));
  ASSERT_EQ(admin.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(admin.at("009-000"), "0");
  EXPECT_EQ(admin.at("028-000"), "000");  // nothing to print

  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
  EXPECT_EQ(gp->countMessages("[CRT] id=40002 FIM: Transação negada."), 1u);
  // A correct client: nothing to point out, and every approval confirmed.
  EXPECT_EQ(gp->countMessages("[CHECK]"), 0u);
  const auto journal = journalOf(dir / "journal.jsonl");
  std::map<std::string, std::string> lastState;  // by operation number
  for (const auto& event : journal) {
    if (event.contains("state")) lastState[event["n"].dump()] = event["state"];
  }
  EXPECT_EQ(lastState,
            (std::map<std::string, std::string>{
                {"1", "failed"}, {"2", "cancelled"}, {"3", "confirmed"}, {"4", "done"}}));
}

// A cheque guarantee from a point of sale that says who it is: approved with
// its receipt under -real, confirmed, and the identity logged and journaled
// once; the journal's verdict is not moved by it.
TEST(Client, ChequeGuaranteeOfAnIdentifiedPointOfSale) {
  TempDir dir;
  const std::string journal = hostPath(dir / "journal.jsonl");
  auto gp = Manager::Start(dir, 2, {"-real", "-speed", "100", "-journal", journal});
  Client client(dir);
  const std::vector<std::pair<std::string, std::string>> identity = {{"701-000", "PDV v1.2"},
                                                                     {"716-000", "Loja"},
                                                                     {"735-000", "PDV"},
                                                                     {"736-000", "1.2"},
                                                                     {"738-000", "77"}};
  const auto identified = [&identity](std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.end(), identity.begin(), identity.end());
    return record(fields);
  };
  ASSERT_EQ(client.send(identified({{"000-000", "ATV"}, {"001-000", "42001"}})), atv("42001"));
  ASSERT_EQ(
      client.send(identified({{"000-000", "CHQ"}, {"001-000", "42002"}, {"003-000", "25000"}})),
      record({{"000-000", "CHQ"}, {"001-000", "42002"}}));
  const Fields cheque = fieldsOf(client.final("CHQ", "42002"));
  ASSERT_EQ(cheque.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(cheque.at("009-000"), "0");
  EXPECT_EQ(cheque.at("003-000"), "25000");
  EXPECT_EQ(cheque.at("010-000"), "TELECHEQUE");
  EXPECT_EQ(cheque.at("011-000"), "30");
  EXPECT_EQ(cheque.at("030-000"), "Cheque garantido.");
  EXPECT_NE(cheque.at("028-000"), "000");  // a receipt to print under -real
  EXPECT_EQ(cheque.at("029-005"), "\"VALOR R$ 250,00\"");
  ASSERT_TRUE(client.active("42003"));
  EXPECT_EQ(client.send(decision("CNF", "42002", cheque)), echo("CNF", "42002", cheque));
  ASSERT_TRUE(gp->barrier(dir));

  EXPECT_EQ(gp->countMessages("[CHECK]"), 0u) << gp->output();
  EXPECT_EQ(gp->countMessages(
                "[INFO] Automação: PDV 1.2 (certificação 77), empresa Loja, 701-000 PDV v1.2"),
            1u)
      << gp->output();
  std::vector<nlohmann::json> clients;
  std::map<std::string, std::string> lastState;  // by operation number
  for (const auto& event : journalOf(dir / "journal.jsonl")) {
    if (event["event"] == "client") clients.push_back(event);
    if (event.contains("state")) lastState[event["n"].dump()] = event["state"];
  }
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["name"], "PDV");
  EXPECT_EQ(clients[0]["certification"], "77");
  EXPECT_EQ(clients[0].count("n"), 0u);
  EXPECT_EQ(lastState, (std::map<std::string, std::string>{{"1", "confirmed"}}));
  Manager verify({"-verify", journal});
  EXPECT_EQ(verify.waitExit(), 0) << verify.output();
}

// A CI job's verdict on the journal of a run: 0 while the client confirms
// what was approved, 1 once it leaves a sale pending, with the report saying
// which.
TEST(Client, VerifyGivesTheJournalsVerdict) {
  TempDir dir;
  const std::string journal = hostPath(dir / "journal.jsonl");
  auto gp = Manager::Start(dir, 2, {"-real", "-speed", "100", "-journal", journal});
  Client client(dir);
  ASSERT_TRUE(client.active("41001"));
  ASSERT_EQ(client.send(crt("41002", "1000")), ack("41002"));
  const Fields sale = fieldsOf(client.final("CRT", "41002"));
  ASSERT_EQ(sale.count("009-000"), 1u) << "no final response";
  ASSERT_TRUE(client.active("41003"));
  EXPECT_EQ(client.send(decision("CNF", "41002", sale)), echo("CNF", "41002", sale));
  ASSERT_TRUE(gp->barrier(dir));
  {
    Manager verify({"-verify", journal});
    EXPECT_EQ(verify.waitExit(), 0) << verify.output();
  }

  ASSERT_TRUE(client.active("41004"));
  ASSERT_EQ(client.send(crt("41005", "1000")), ack("41005"));
  ASSERT_EQ(fieldsOf(client.final("CRT", "41005")).count("009-000"), 1u);
  ASSERT_TRUE(gp->barrier(dir));
  Manager verify({"-verify", journal, "-junit", hostPath(dir / "report.xml")});
  EXPECT_EQ(verify.waitExit(), 1) << verify.output();
  const std::string report = readFileOr(dir / "report.xml");
  EXPECT_NE(report.find(R"(<testcase name="CRT id=41002 valor=1000" classname="CRT"/>)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(R"(<testcase name="CRT id=41005 valor=1000" classname="CRT">)"
                        "\n      <failure message=\"pendente:"),
            std::string::npos)
      << report;
}

// Every kind of sale, as a client that reads 011-000 meets them: a credit
// sale in 3 installments by the amount alone, a debit sale and a pre-dated one
// by the request's fields, each printed and confirmed; then the sale in
// installments cancelled. The journal keeps each sale's kind.
TEST(Client, RealMakesEveryKindOfSale) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2,
                           {"-real", "-speed", "100", "-journal", hostPath(dir / "journal.jsonl")});
  Client client(dir);
  const auto sell = [&](const std::string& id, const std::string& request) {
    EXPECT_TRUE(client.active(id + "a"));
    EXPECT_EQ(client.send(request), ack(id));
    Fields sale = fieldsOf(client.final("CRT", id));
    EXPECT_EQ(sale.count("009-000") == 1 ? sale.at("009-000") : "none", "0") << request;
    if (sale.count("027-000") == 1) {
      EXPECT_TRUE(receiptAgrees(sale, "028-000", "029"));
      EXPECT_TRUE(client.active(id + "b"));
      EXPECT_EQ(client.send(decision("CNF", id, sale)), echo("CNF", id, sale));
    }
    return sale;
  };

  // R$ 10,63: credit in 3 installments by the store.
  const Fields installments = sell("60001", crt("60001", "1063"));
  ASSERT_EQ(installments.count("011-000"), 1u);
  EXPECT_EQ(installments.at("011-000"), "11");
  EXPECT_EQ(installments.at("017-000"), "0");
  EXPECT_EQ(installments.at("018-000"), "3");
  long sum = 0;
  for (const char* key : {"020-001", "020-002", "020-003"}) sum += std::stol(installments.at(key));
  EXPECT_EQ(sum, 1063);
  EXPECT_EQ(installments.count("020-004"), 0u);
  EXPECT_TRUE(matchesPattern(installments.at("019-003"), "^[0-3][0-9][01][0-9]20[0-9]{2}$"));
  EXPECT_EQ(installments.at("029-005"),
            "\"VENDA CR\xc9"
            "DITO PARCELADO LOJA 3X\"");

  const Fields debit = sell("60002", record({{"000-000", "CRT"},
                                             {"001-000", "60002"},
                                             {"002-000", "NFCE-123"},
                                             {"003-000", "2500"},
                                             {"731-000", "2"},
                                             {"732-000", "1"}}));
  ASSERT_EQ(debit.count("011-000"), 1u);
  EXPECT_EQ(debit.at("011-000"), "20");
  EXPECT_EQ(debit.at("018-000"), "1");
  EXPECT_EQ(debit.at("002-000"), "NFCE-123");
  EXPECT_EQ(debit.at("029-005"),
            "\"VENDA D\xc9"
            "BITO \xc0 VISTA\"");

  const Fields predated = sell("60003", record({{"000-000", "CRT"},
                                                {"001-000", "60003"},
                                                {"003-000", "4000"},
                                                {"731-000", "2"},
                                                {"732-000", "4"}}));
  ASSERT_EQ(predated.count("011-000"), 1u);
  EXPECT_EQ(predated.at("011-000"), "21");
  EXPECT_TRUE(matchesPattern(predated.at("024-000"), "^[0-3][0-9][01][0-9]20[0-9]{2}$"));
  EXPECT_NE(predated.at("024-000"), predated.at("022-000"));  // not today

  ASSERT_TRUE(client.active("60004"));
  ASSERT_EQ(client.send(cancellation("60005", "1063", installments)),
            record({{"000-000", "CNC"}, {"001-000", "60005"}}));
  const Fields cancel = fieldsOf(client.final("CNC", "60005"));
  ASSERT_EQ(cancel.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(cancel.at("009-000"), "0");
  EXPECT_EQ(cancel.at("025-000"), installments.at("012-000"));
  ASSERT_TRUE(client.active("60006"));
  EXPECT_EQ(client.send(decision("CNF", "60005", cancel)), echo("CNF", "60005", cancel));

  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
  EXPECT_EQ(gp->countMessages("[CHECK]"), 0u);
  EXPECT_EQ(gp->countMessages("[CRT] id=60001 APROVADA nsu=" + installments.at("012-000") +
                              " aut=" + installments.at("013-000") + " tipo=11 parcelas=3"),
            1u);
  std::map<std::string, std::string> lastState, kinds;  // by operation number
  for (const auto& event : journalOf(dir / "journal.jsonl")) {
    if (event.contains("state")) lastState[event["n"].dump()] = event["state"];
    if (event.contains("kind")) kinds[event["n"].dump()] = event["kind"];
  }
  EXPECT_EQ(lastState,
            (std::map<std::string, std::string>{
                {"1", "cancelled"}, {"2", "confirmed"}, {"3", "confirmed"}, {"4", "confirmed"}}));
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"1", "11"}, {"2", "20"}, {"3", "21"}}));
}

// A real client under -real -journal across a restart: the second run's sale
// has numbers of its own, and the first run's confirmed sale is cancelled.
TEST(Client, RestartWithAJournalKeepsTheLedgerAndNeverRepeatsANumber) {
  TempDir dir;
  const std::vector<std::string> options = {"-real", "-speed", "100", "-journal",
                                            hostPath(dir / "journal.jsonl")};
  Fields first;
  {
    auto gp = Manager::Start(dir, 2, options);
    Client client(dir);
    ASSERT_TRUE(client.active("60001"));
    ASSERT_EQ(client.send(crt("60002", "1000")), ack("60002"));
    first = fieldsOf(client.final("CRT", "60002"));
    ASSERT_EQ(first.count("012-000"), 1u) << "no approval";
    ASSERT_TRUE(client.active("60003"));
    EXPECT_EQ(client.send(decision("CNF", "60002", first)), echo("CNF", "60002", first));
    ASSERT_TRUE(gp->barrier(dir));
  }  // killed, as a machine switched off

  auto gp = Manager::Start(dir, 2, options);
  Client client(dir);
  ASSERT_TRUE(client.active("60004"));
  ASSERT_EQ(client.send(crt("60005", "1000")), ack("60005"));
  const Fields second = fieldsOf(client.final("CRT", "60005"));
  ASSERT_EQ(second.count("012-000"), 1u) << "no approval";
  EXPECT_NE(second.at("012-000"), first.at("012-000"));
  EXPECT_NE(second.at("027-000"), first.at("027-000"));
  ASSERT_TRUE(client.active("60006"));
  EXPECT_EQ(client.send(decision("CNF", "60005", second)), echo("CNF", "60005", second));

  ASSERT_TRUE(client.active("60007"));
  ASSERT_EQ(client.send(cancellation("60008", "1000", first)),
            record({{"000-000", "CNC"}, {"001-000", "60008"}}));
  const Fields cancel = fieldsOf(client.final("CNC", "60008"));
  ASSERT_EQ(cancel.count("009-000"), 1u) << "no final response";
  EXPECT_EQ(cancel.at("009-000"), "0");
  EXPECT_EQ(cancel.at("025-000"), first.at("012-000"));
  ASSERT_TRUE(client.active("60009"));
  EXPECT_EQ(client.send(decision("CNF", "60008", cancel)), echo("CNF", "60008", cancel));

  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[CHECK]"), 0u);
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
  std::map<std::string, std::string> lastState;  // by operation number
  for (const auto& event : journalOf(dir / "journal.jsonl")) {
    if (event.contains("state")) lastState[event["n"].dump()] = event["state"];
  }
  EXPECT_EQ(lastState, (std::map<std::string, std::string>{
                           {"1", "cancelled"}, {"2", "confirmed"}, {"3", "confirmed"}}));
}

// A careless client: it does not confirm, confirms with a made-up 027-000
// and writes a request in place. Each mistake is pointed out, in the log and
// in the journal.
TEST(Client, CarelessClientIsToldWhatItDidWrong) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2,
                           {"-real", "-speed", "100", "-journal", hostPath(dir / "journal.jsonl")});
  Client client(dir);

  ASSERT_EQ(client.send(crt("50001", "1000")), ack("50001"));
  const Fields first = fieldsOf(client.final("CRT", "50001"));
  ASSERT_EQ(first.count("012-000"), 1u) << "no approval";
  // No CNF: the next sale undoes the first.
  ASSERT_EQ(client.send(crt("50002", "1000")), ack("50002"));
  const Fields second = fieldsOf(client.final("CRT", "50002"));
  ASSERT_EQ(second.count("012-000"), 1u) << "no approval";
  Fields wrong = second;
  wrong["027-000"] = "1|R1|R1";
  EXPECT_EQ(client.send(decision("CNF", "50003", wrong)), echo("CNF", "50003", wrong));
  // Written in place, in two pieces.
  std::remove((dir / "resp/intpos.sts").c_str());
  {
    std::ofstream in(dir / "req/intpos.001", std::ios::binary);
    in << "000-000 = ATV\r\n" << std::flush;
    in << "001-000 = 50004\r\n999-999 = 0\r\n";
  }
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("50004"))));

  ASSERT_TRUE(gp->waitForMessage("[CHECK] id=50004 ATV escrita direto em intpos.001"));
  EXPECT_EQ(gp->countMessages("[CHECK] id=50001 CRT aprovada sem CNF nem NCN"), 1u);
  EXPECT_EQ(gp->countMessages("[CHECK] id=50003 CNF com 027-000 \"1|R1|R1\""), 1u);
  EXPECT_EQ(gp->countMessages("[CHECK]"), 3u);
  // The journal's line follows the log's.
  ASSERT_TRUE(waitForFile(dir / "journal.jsonl", [](const std::string& content) {
    return content.find("\"written_in_place\"") != std::string::npos;
  }));
  std::vector<std::string> findings;
  for (const auto& event : journalOf(dir / "journal.jsonl")) {
    if (event["event"] == "check") findings.push_back(event["finding"]);
  }
  EXPECT_EQ(findings, (std::vector<std::string>{"unconfirmed", "unmatched", "written_in_place"}));
}

// The client reads the status first: a CRT turned away is acknowledged, then
// ended as busy; so is a cancellation. The running sale keeps the terminal.
TEST(Client, BusyTerminalAcknowledgesThenTurnsAway) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-ops", "all", "-speed", "10"});
  Client client(dir);
  // Held for 30 s at this speed, far longer than the requests below take
  // even under Wine.
  ASSERT_EQ(client.send(crt("TIMEOUT_1")), ack("TIMEOUT_1"));

  ASSERT_EQ(client.send(crt("B", "700")), ack("B"));
  EXPECT_EQ(client.final("CRT", "B"), endResponse("B", "700", "", "Maquininha ocupada. Aguarde."));

  ASSERT_EQ(client.send(record({{"000-000", "CNC"}, {"001-000", "C"}, {"003-000", "700"}})),
            record({{"000-000", "CNC"}, {"001-000", "C"}}));
  EXPECT_EQ(client.final("CNC", "C"), record({{"000-000", "CNC"},
                                              {"001-000", "C"},
                                              {"003-000", "700"},
                                              {"009-000", "1"},
                                              {"028-000", "000"},
                                              {"030-000", "Maquininha ocupada. Aguarde."}}));

  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[CNC] id=C FIM: Maquininha ocupada. Aguarde."), 1u);
  EXPECT_EQ(gp->countMessages("[CRT] id=B MAQUININHA_OCUPADA"), 1u);
  EXPECT_EQ(gp->countMessages(" centavos"), 1u);  // only the running sale was accepted
}

TEST(Client, NcnIsUnknownByDefault) {
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  const auto ncn = [](const std::string& id) {
    return record({{"000-000", "NCN"},
                   {"001-000", id},
                   {"010-000", "STONE"},
                   {"012-000", "39563608672216"},
                   {"027-000", "7822|R67294|R67294"}});
  };
  writeRequest(dir / "req", ncn("n1"));
  ASSERT_TRUE(gp->waitForMessage("[WARN] Operação desconhecida: \"NCN\""));
  // Once the next request is taken up, the first is done with, reply and all.
  writeRequest(dir / "req", ncn("n2"));
  ASSERT_TRUE(gp->waitForMessage("[DEBUG] REQ op=NCN id=n2"));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));
  EXPECT_EQ(gp->countMessages("[NCN]"), 0u);
}

}  // namespace
