// Card sales against the simulated terminal: acknowledgement, wait, final
// response chosen by the identifier's prefix. Each case takes seconds; they
// are separate tests so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "e2e_harness.h"
#include "invoice_fields.h"

namespace {

struct FailCase {
  const char* name;
  std::string id;
  std::string tipo;
  std::string msg;  // Windows-1252
  const char* logged;
};

void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.id;
}

class SaleEnds : public testing::TestWithParam<FailCase> {};

TEST_P(SaleEnds, AfterTheAcknowledgement) {
  const FailCase& c = GetParam();
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  writeRequest(dir / "req", crt(c.id, "990"));
  const auto acknowledged = waitForFile(dir / "resp/intpos.sts");
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(*acknowledged, ack(c.id));
  EXPECT_TRUE(gp->waitForMessage("[CRT] id=" + c.id + " valor=990 centavos"));
  const auto final = waitForFile(dir / "resp/intpos.001");
  ASSERT_TRUE(final);
  EXPECT_EQ(*final, endResponse(c.id, "990", c.tipo, c.msg));
  EXPECT_TRUE(gp->waitForMessage(std::string("[CRT] id=") + c.id + " FIM: " + c.logged));
}

INSTANTIATE_TEST_SUITE_P(E2E, SaleEnds,
                         testing::Values(FailCase{"Denied", "NEGA_1", "20",
                                                  "Transa\xe7\xe3o negada.", "Transação negada."},
                                         FailCase{"Disconnected", "DESCONECTADA_1", "",
                                                  "Maquininha desconectada.",
                                                  "Maquininha desconectada."},
                                         FailCase{"Occupied", "OCUPADA_1", "",
                                                  "Maquininha ocupada.", "Maquininha ocupada."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Identifiers that choose no scenario are approved; the whole sale then ends
// with the client's confirmation. The first runs at the terminal's own pace;
// the sale without an amount only checks bytes, at -speed 100.
struct ApprovalCase {
  std::string id;
  std::string valor;  // "" for a request without "003-000"
  const char* speed;
};

void PrintTo(const ApprovalCase& c, std::ostream* os) {
  *os << c.id;
}

class Approvals : public testing::TestWithParam<ApprovalCase> {};

TEST_P(Approvals, CarryGeneratedNumbersAndTheClock) {
  const std::string id = GetParam().id;
  const std::string valor = GetParam().valor;
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-speed", GetParam().speed});
  std::string request =
      valor.empty() ? record({{"000-000", "CRT"}, {"001-000", id}}) : crt(id, valor);
  writeRequest(dir / "req", request);
  ASSERT_TRUE(
      waitForFile(dir / "resp/intpos.sts", [&](const std::string& s) { return s == ack(id); }));
  const auto final = waitForFile(dir / "resp/intpos.001");
  ASSERT_TRUE(final);
  const auto fields = recordFields(*final);
  const std::vector<std::string> keys = {"000-000", "001-000", "003-000", "009-000", "010-000",
                                         "011-000", "012-000", "013-000", "015-000", "018-000",
                                         "022-000", "023-000", "027-000", "028-000", "040-000",
                                         "400-001", "400-002", "400-003", "999-999"};
  ASSERT_EQ(fields.size(), keys.size()) << *final;
  std::map<std::string, std::string> value;
  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(fields[i].first, keys[i]);
    value[fields[i].first] = fields[i].second;
  }
  EXPECT_EQ(value["001-000"], id);
  EXPECT_EQ(value["003-000"], valor);
  EXPECT_EQ(value["009-000"], "0");
  EXPECT_EQ(value["010-000"], "STONE");
  EXPECT_EQ(value["011-000"], "20");
  EXPECT_TRUE(matchesPattern(value["012-000"], "^39563[0-9]{9}$"));
  EXPECT_TRUE(matchesPattern(value["013-000"], "^R[0-9]{5}$"));
  const std::string& stamp = value["015-000"];
  ASSERT_EQ(stamp.size(), 10u);
  // One reading of the clock: DDMM and hhmmss agree across the fields.
  EXPECT_EQ(stamp.substr(0, 4), value["022-000"].substr(0, 4));
  EXPECT_EQ(stamp.substr(4), value["023-000"]);
  EXPECT_TRUE(matchesPattern(value["022-000"], "^[0-3][0-9][01][0-9]20[0-9]{2}$"));
  EXPECT_EQ(value["027-000"], value["027-000"].substr(0, value["027-000"].find('|')) + "|" +
                                  value["013-000"] + "|" + value["013-000"]);
  EXPECT_TRUE(matchesPattern(value["027-000"], "^[1-9][0-9]{2,4}\\|.*$"));
  EXPECT_EQ(value["028-000"], "000");
  EXPECT_EQ(value["040-000"], "MASTERCARD");
  EXPECT_EQ(value["400-001"], "62490835017428");
  EXPECT_EQ(value["400-002"], "MASTERCARD");
  EXPECT_EQ(value["400-003"], "TOLVENK0001");
  EXPECT_TRUE(gp->waitForMessage("[CRT] id=" + id + " APROVADA nsu=" + value["012-000"] +
                                 " aut=" + value["013-000"]));

  // The client confirms with what the approval gave it.
  writeRequest(dir / "req", record({{"000-000", "CNF"},
                                    {"001-000", id},
                                    {"010-000", value["010-000"]},
                                    {"012-000", value["012-000"]},
                                    {"027-000", value["027-000"]}}));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", [&](const std::string& s) {
    return s == record({{"000-000", "CNF"}, {"001-000", id}, {"027-000", value["027-000"]}});
  }));
}

INSTANTIATE_TEST_SUITE_P(E2E, Approvals,
                         testing::Values(ApprovalCase{"V1", "1500", "1"},
                                         ApprovalCase{"NOVALUE", "", "100"}),
                         [](const auto& info) { return info.param.id; });

// At -speed 100 a silent sale holds the terminal for 3 s, and every other
// scenario takes 35 ms at most.
TEST(Sale, TimeoutIsSilentAndKeepsTheTerminalBusy) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-speed", "100"});
  const auto written = std::chrono::steady_clock::now();
  writeRequest(dir / "req", crt("TIMEOUT_1"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("TIMEOUT_1"))));
  writeRequest(dir / "req", crt("V2", "700"));
  const auto busy = waitForFile(dir / "resp/intpos.001");
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, endResponse("V2", "700", "", "Maquininha ocupada. Aguarde."));
  // Acknowledged before it was turned away, as the client waits for that first.
  EXPECT_EQ(readFileOr(dir / "resp/intpos.sts"), ack("V2"));

  // Real time is the point: once the 3 s are over the terminal is free again,
  // and the silent sale has written nothing.
  std::this_thread::sleep_until(written + 3200ms);
  EXPECT_EQ(readFileOr(dir / "resp/intpos.001"),
            endResponse("V2", "700", "", "Maquininha ocupada. Aguarde."));
  writeRequest(dir / "req", crt("OCUPADA_3", "800"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("OCUPADA_3"))));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.001",
                          is(endResponse("OCUPADA_3", "800", "", "Maquininha ocupada."))));
  ASSERT_TRUE(gp->barrier(dir));
  // Its valor line, and the line that says the terminal is free again.
  EXPECT_EQ(gp->countMessages("[CRT] id=TIMEOUT_1 "), 2u);
  EXPECT_EQ(gp->countMessages("[CRT] id=TIMEOUT_1 FIM: sem resposta; maquininha liberada"), 1u);
  EXPECT_EQ(gp->countMessages("[CRT] id=V2 MAQUININHA_OCUPADA"), 1u);
}

TEST(Sale, BusyResponseIsReplacedByTheRunningSalesApproval) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  writeRequest(dir / "req", crt("FIRST", "100"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts"));
  writeRequest(dir / "req", crt("SECOND", "200"));
  const auto busy = waitForFile(dir / "resp/intpos.001");
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, endResponse("SECOND", "200", "", "Maquininha ocupada. Aguarde."));
  EXPECT_EQ(readFileOr(dir / "resp/intpos.sts"), ack("SECOND"));  // placed before the busy end
  // An ATV during the sale is answered at once and replaces the acknowledgement.
  writeRequest(dir / "req", record({{"000-000", "ATV"}, {"001-000", "during"}}));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("001-000", "during")));
  const auto approval = waitForFile(dir / "resp/intpos.001", hasField("001-000", "FIRST"));
  ASSERT_TRUE(approval);
  EXPECT_NE(approval->find("009-000 = 0\r\n"), std::string::npos);
  // The terminal is free again.
  writeRequest(dir / "req", crt("THIRD", "300"));
  EXPECT_TRUE(
      waitForFile(dir / "resp/intpos.sts", [](const std::string& s) { return s == ack("THIRD"); }));
}

// Under -real a credit sale's approval fills the client's invoice: its card
// data read back agrees with the rest of the approval, and what the point of
// sale can print (706-000) shapes the copies. Its cancellation names the
// sale's time and the same acquirer.
TEST(Sale, RealApprovalFillsTheInvoice) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-real", "-speed", "100"});
  writeRequest(dir / "req", record({{"000-000", "CRT"},
                                    {"001-000", "NF1"},
                                    {"003-000", "2500"},
                                    {"731-000", "1"},
                                    {"706-000", "28"}}));
  const auto final = waitForFile(dir / "resp/intpos.001", hasField("001-000", "NF1"));
  ASSERT_TRUE(final);
  const auto pairs = recordFields(*final);
  const std::map<std::string, std::string> sale(pairs.begin(), pairs.end());
  EXPECT_EQ(sale.at("009-000"), "0");
  EXPECT_EQ(invoiceFieldsProblems(sale), "");
  EXPECT_EQ(sale.at("011-000"), "10");
  EXPECT_EQ(sale.at("603-000"), "03");
  EXPECT_EQ(sale.at("710-000"), "005");
  EXPECT_EQ(sale.at("737-000"), "3");

  writeRequest(dir / "req", record({{"000-000", "CNF"},
                                    {"001-000", "NF2"},
                                    {"010-000", sale.at("010-000")},
                                    {"012-000", sale.at("012-000")},
                                    {"027-000", sale.at("027-000")}}));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("001-000", "NF2")));
  writeRequest(dir / "req", record({{"000-000", "CNC"},
                                    {"001-000", "NF3"},
                                    {"003-000", "2500"},
                                    {"010-000", sale.at("010-000")},
                                    {"012-000", sale.at("012-000")},
                                    {"022-000", sale.at("022-000")},
                                    {"023-000", sale.at("023-000")}}));
  const auto cancelled = waitForFile(dir / "resp/intpos.001", hasField("001-000", "NF3"));
  ASSERT_TRUE(cancelled);
  const auto cncPairs = recordFields(*cancelled);
  const std::map<std::string, std::string> cnc(cncPairs.begin(), cncPairs.end());
  EXPECT_EQ(cnc.at("009-000"), "0");
  EXPECT_EQ(cnc.at("026-000"), sale.at("015-000"));
  EXPECT_EQ(cnc.at("600-000"), sale.at("600-000"));
  EXPECT_EQ(cnc.at("010-001"), sale.at("600-000"));
}

TEST(Sale, FreshProcessesDrawTheSameNumbers) {
  TempDir one, two;
  auto a = Manager::Start(one, 2, {"-speed", "100"});
  auto b = Manager::Start(two, 2, {"-speed", "100"});
  writeRequest(one / "req", crt("A"));
  writeRequest(two / "req", crt("A"));
  const auto first = waitForFile(one / "resp/intpos.001");
  const auto second = waitForFile(two / "resp/intpos.001");
  ASSERT_TRUE(first && second);
  const auto fa = recordFields(*first), fb = recordFields(*second);
  ASSERT_EQ(fa.size(), fb.size());
  for (const char* key : {"012-000", "013-000", "027-000"}) {
    std::string va, vb;
    for (const auto& f : fa)
      if (f.first == key) va = f.second;
    for (const auto& f : fb)
      if (f.first == key) vb = f.second;
    EXPECT_FALSE(va.empty());
    EXPECT_EQ(va, vb) << key;
  }
}

TEST(Sale, UnencodableIdentifierEndsTheSaleAtOnce) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-speed", "100"});
  writeRequest(dir / "req", "000-000 = CRT\r\n001-000 = x\x81\r\n003-000 = 5\r\n");
  EXPECT_TRUE(gp->waitForMessage("[CRT] ack: encoding: rune not supported by encoding."));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));
  // The terminal was released: the next sale is accepted.
  writeRequest(dir / "req", crt("OCUPADA_2"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts",
                          [](const std::string& s) { return s == ack("OCUPADA_2"); }));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("030-000", "Maquininha ocupada.")));
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("MAQUININHA_OCUPADA"), 0u);
}

// A CRT processed at the very end of a running sale is either turned away
// before the sale's final response, which then replaces the busy one, or
// accepted after it: never a busy response left over the sale's end.
TEST(Sale, BusyCrtRacingTheSalesEndNeverOutlivesIt) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  writeRequest(dir / "req", crt("FIRST", "100"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("FIRST"))));
  const auto accepted = std::chrono::steady_clock::now();
  // Real time is the point: processed (50 ms after the write) as the 3.5 s
  // of the sale run out.
  std::this_thread::sleep_until(accepted + 3450ms);
  writeRequest(dir / "req", crt("OCUPADA_2", "200"));
  const auto second = gp->waitForMessage("[CRT] id=OCUPADA_2 ");
  ASSERT_TRUE(second);
  ASSERT_TRUE(gp->waitForMessage("[CRT] id=FIRST APROVADA"));
  if (second->find("MAQUININHA_OCUPADA") != std::string::npos) {
    // The busy response came first and the approval replaced it.
    ASSERT_TRUE(gp->waitForMessage("[CRT] id=OCUPADA_2 FIM: Maquininha ocupada. Aguarde."));
    const auto messages = gp->messages();
    const auto at = [&](const std::string& text) {
      return std::find_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    EXPECT_LT(at("[CRT] id=OCUPADA_2 FIM:"), at("[CRT] id=FIRST APROVADA"));
    // Whatever was to be written has been, once a later request is answered.
    ASSERT_TRUE(gp->barrier(dir));
    EXPECT_TRUE(hasField("001-000", "FIRST")(readFileOr(dir / "resp/intpos.001")));
  } else {
    // Accepted as a sale of its own, after the first one ended.
    EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("OCUPADA_2"))));
    EXPECT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("030-000", "Maquininha ocupada.")));
  }
}

}  // namespace
