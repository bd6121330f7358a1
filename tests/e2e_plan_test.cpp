// The certification rehearsal end to end: the built-in plan played on the
// real binary by a scripted point of sale that waits for each step's line, as
// a tester reads the instruction, and does what it says; once doing each step
// right, once making one classic mistake in several of them.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e_client.h"
#include "e2e_harness.h"

namespace {

const char* const kSteps = "21";

// A point of sale at the counter, with an identifier of its own for each
// request.
class Counter {
 public:
  Counter(const TempDir& dir, Manager& gp) : dir_(dir), gp_(gp), client_(dir) {}

  // Waits for step `n`'s instruction.
  testing::AssertionResult step(int n) {
    const std::string line = "[PASSO " + std::to_string(n) + "/" + kSteps + "]";
    if (gp_.waitForMessage(line, 30s)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no " << line;
  }

  std::string id() { return "P" + std::to_string(next_++); }

  // A sale of `amount` cents: its final response.
  Fields sale(const std::string& amount) {
    const std::string sold = id();
    EXPECT_EQ(client_.send(crt(sold, amount)), ack(sold));
    return fieldsOf(client_.final("CRT", sold));
  }

  // The client's CNF or NCN of the approval `end`.
  void decide(const std::string& op, const Fields& end) {
    const std::string decided = id();
    EXPECT_EQ(client_.send(decision(op, decided, end)), echo(op, decided, end));
  }

  // The CNC of `sale`: its final response.
  Fields cancel(const std::string& amount, const Fields& sold) {
    const std::string cancelled = id();
    EXPECT_EQ(client_.send(cancellation(cancelled, amount, sold)),
              record({{"000-000", "CNC"}, {"001-000", cancelled}}));
    return fieldsOf(client_.final("CNC", cancelled));
  }

  // A careless client's CNF of a sale that was not approved.
  void confirmDenial() {
    const std::string decided = id();
    const std::string cnf = record({{"000-000", "CNF"}, {"001-000", decided}, {"027-000", ""}});
    EXPECT_EQ(client_.send(cnf), cnf);
  }

  Fields adm() {
    const std::string done = id();
    EXPECT_EQ(client_.send(record({{"000-000", "ADM"}, {"001-000", done}})),
              record({{"000-000", "ADM"}, {"001-000", done}}));
    return fieldsOf(client_.final("ADM", done));
  }

  // A sale that gets no status: the manager is not active. The client gives
  // up on it once the manager has seen it (a real one after its 7 s), and
  // removes it when `remove`.
  void unanswered(const std::string& amount, bool remove) {
    const std::string sent = id();
    writeRequest(dir_ / "req", crt(sent, amount));
    EXPECT_TRUE(gp_.waitForMessage("id=" + sent + " não atendida"));
    EXPECT_FALSE(fileExists(dir_ / "resp/intpos.sts"));
    if (remove) std::remove((dir_ / "req/intpos.001").c_str());
  }

  // The steps up to `last`, each done right but those in `mistakes`, done
  // as a careless point of sale does them.
  void play(const std::vector<int>& mistakes) {
    const auto wrong = [&mistakes](int n) {
      return std::find(mistakes.begin(), mistakes.end(), n) != mistakes.end();
    };
    const struct {
      const char* amount;
      const char* decision;  // "" for a sale that is not approved
    } plain[] = {{"1000", "CNF"}, {"10000000", "CNF"}, {"1051", ""},     {"1055", ""},
                 {"1060", "CNF"}, {"1061", "CNF"},     {"99000", "CNF"}, {"1070", "CNF"},
                 {"1200", "CNF"}, {"1300", "NCN"},     {"1400", "NCN"},  {"1500", "CNF"},
                 {"1600", "NCN"}};
    for (int n = 1; n <= 13; n++) {
      ASSERT_TRUE(step(n));
      const auto& s = plain[n - 1];
      const Fields end = sale(s.amount);
      ASSERT_EQ(end.count("009-000"), 1u) << "step " << n;
      if (std::string(s.decision).empty()) {
        EXPECT_EQ(end.at("009-000"), "1") << "step " << n;
        if (wrong(n)) confirmDenial();
        continue;
      }
      EXPECT_EQ(end.at("009-000"), "0") << "step " << n;
      if (n == 7) {
        EXPECT_EQ(end.at("018-000"), "99");
      }
      if (!wrong(n)) {
        decide(s.decision, end);
      } else if (n == 11) {
        // Back from a restart, a new sale before the one left pending.
        const Fields next = sale("1401");
        EXPECT_EQ(next.at("009-000"), "0");
      } else {
        decide(std::string(s.decision) == "CNF" ? "NCN" : "CNF", end);
      }
    }

    ASSERT_TRUE(step(14));  // two cards, the second denied
    const Fields first = sale("2000");
    decide("CNF", first);
    EXPECT_EQ(sale("1051").at("009-000"), "1");
    if (!wrong(14)) decide("CNF", cancel("2000", first));

    ASSERT_TRUE(step(15));
    const Fields sold = sale("4000");
    decide("CNF", sold);
    decide("CNF", cancel("4000", sold));

    ASSERT_TRUE(step(16));
    EXPECT_EQ(adm().at("009-000"), "0");

    ASSERT_TRUE(step(17));
    unanswered("1700", !wrong(17));

    ASSERT_TRUE(step(18));  // the status comes 5 s late, within the client's wait
    decide("CNF", sale("1800"));

    ASSERT_TRUE(step(19));
    const Fields denied = sale("1951");
    EXPECT_EQ(denied.at("030-000"),
              "Transa\xE7\xE3o negada pelo emissor do cart\xE3o. Pe\xE7"
              "a ao cliente outro meio de pagamento");

    for (int n : {20, 21}) {
      ASSERT_TRUE(step(n));
      EXPECT_EQ(sale(n == 20 ? "1052" : "1053").at("009-000"), "1");
    }
  }

 private:
  const TempDir& dir_;
  Manager& gp_;
  Client client_;
  int next_ = 1;
};

std::string readAll(const std::string& path) {
  return readFileOr(path, "<missing " + path + ">");
}

TEST(Plan, TheBuiltInPlanPlayedRightPassesEveryStepAndEndsByItself) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2,
                           {"-plan", "certification", "-report", hostPath(dir / "out"), "-speed",
                            "1000", "-debounce", "0"});
  Counter counter(dir, *gp);
  counter.play({});
  const std::optional<int> status = gp->waitExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << gp->output();
  EXPECT_TRUE(gp->waitForMessage("[PLANO] 21 de 21 passos passaram: APROVADO no ensaio"));
  EXPECT_TRUE(gp->waitForMessage("Encerrando: plano concluído"));
  const std::string junit = readAll(dir / "out/junit.xml");
  EXPECT_NE(junit.find("tests=\"21\""), std::string::npos) << junit;
  EXPECT_NE(junit.find("failures=\"0\""), std::string::npos) << junit;
  EXPECT_NE(readAll(dir / "out/report.html").find("APROVADO NO ENSAIO"), std::string::npos);
  const std::string csv = readAll(dir / "out/steps.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 22) << csv;
}

TEST(Plan, EachClassicMistakeFailsExactlyItsStepWithAReason) {
  // The built-in plan with every step's limit short enough to wait out.
  std::ifstream in(GP_PLAN_FILE);
  nlohmann::json plan = nlohmann::json::parse(in);
  for (auto& step : plan["steps"]) step["limit_s"] = 12;
  TempDir dir;
  writeFileNow(dir / "plan.json", plan.dump());

  auto gp = Manager::Start(dir, 2,
                           {"-plan", hostPath(dir / "plan.json"), "-report", hostPath(dir / "out"),
                            "-speed", "1000", "-debounce", "0"});
  Counter counter(dir, *gp);
  // A denial confirmed, confirmed after the printer failed, a new sale
  // before the pending one after a restart, the first card left confirmed,
  // a request left in place while the manager is not active.
  counter.play({3, 10, 11, 14, 17});
  const std::optional<int> status = gp->waitExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const struct {
    int step;
    const char* reason;
  } failed[] = {
      {3, "[PASSO 3/21] falhou: achado [CHECK] id=P"},
      {10, "[PASSO 10/21] falhou: esperava NCN da aprovação; o PDV enviou CNF da CRT id=P"},
      {11, "[PASSO 11/21] falhou: esperava NCN da aprovação; o PDV enviou CRT de R$ 14,01"},
      {14, "[PASSO 14/21] falhou: tempo esgotado (12 s): esperava CNC de R$ 20,00"},
      {17, "[PASSO 17/21] falhou: achado [CHECK] id=P"},
  };
  for (const auto& f : failed) EXPECT_TRUE(gp->waitForMessage(f.reason, 1s)) << f.reason;
  EXPECT_EQ(gp->countMessages("falhou:"), 5u) << gp->output();
  EXPECT_TRUE(gp->waitForMessage("[PLANO] 16 de 21 passos passaram: REPROVADO no ensaio"));
  const std::string junit = readAll(dir / "out/junit.xml");
  EXPECT_NE(junit.find("failures=\"5\""), std::string::npos) << junit;
}

}  // namespace

namespace {

// Once as any restart, once with the journal grown past 8 MiB meanwhile: the
// start moves it aside, and the start after that still goes on where the
// plan was.
TEST(Plan, WithTheJournalARestartedManagerGoesOnWhereThePlanWas) {
  if (windowsStyle()) GTEST_SKIP() << "Wine does not turn these signals into console events";
  for (const bool grown : {false, true}) {
    SCOPED_TRACE(grown ? "journal moved aside" : "journal as it was");
    TempDir dir;
    writeFileNow(dir / "plan.json", R"({"steps": [
      {"title": "Um", "instruction": "ADM 1", "expect": [{"send": "ADM"}, {"end": "done"}]},
      {"title": "Dois", "instruction": "ADM 2", "expect": [{"send": "ADM"}, {"end": "done"}]},
      {"title": "Três", "instruction": "ADM 3", "expect": [{"send": "ADM"}, {"end": "done"}]}]})");
    const std::string journal = dir / "journal.jsonl";
    const std::vector<std::string> options = {"-plan",     hostPath(dir / "plan.json"),
                                              "-journal",  hostPath(journal),
                                              "-report",   hostPath(dir / "out"),
                                              "-speed",    "1000",
                                              "-debounce", "0"};
    // A start that goes on after `graded` steps (saying `said` first, when
    // given), plays each step with an ADM and is stopped as step `stop`
    // begins (0: plays to the end).
    const auto play = [&](int graded, int stop, const std::string& said) {
      auto gp = Manager::Start(dir, 2, options);
      if (!said.empty()) {
        EXPECT_TRUE(gp->waitForMessage(said));
      }
      if (graded > 0) {
        EXPECT_TRUE(gp->waitForMessage("[PLANO] retomado do diário: " + std::to_string(graded) +
                                       " passos já avaliados"));
      }
      for (int n = graded + 1; n <= 3; n++) {
        const char* title = n == 1 ? "Um" : n == 2 ? "Dois" : "Três";
        ASSERT_TRUE(gp->waitForMessage("[PASSO " + std::to_string(n) + "/3] " + title + ": ADM " +
                                       std::to_string(n)));
        if (n == stop) break;
        const std::string id = "A" + std::to_string(n);
        Client client(dir);
        // The point of sale says who it is in the first run only.
        std::vector<std::pair<std::string, std::string>> fields = {{"000-000", "ADM"},
                                                                   {"001-000", id}};
        if (n == 1) fields.push_back({"735-000", "Caixa<Teste>"});
        EXPECT_EQ(client.send(record(fields)), record({{"000-000", "ADM"}, {"001-000", id}}));
        EXPECT_FALSE(client.final("ADM", id).empty());
      }
      EXPECT_EQ(gp->countMessages("[PASSO " + std::to_string(graded) + "/3]"), 0u);
      if (stop > 0) {
        ASSERT_EQ(::kill(gp->pid(), SIGTERM), 0);
      }
      const std::optional<int> status = gp->waitExit();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, stop > 0 ? 1 : 0) << gp->output();
    };
    play(0, 2, "");
    if (grown) {
      // Requests an inactive manager left unanswered, their values cut as
      // the journal cuts them: events of no operation, after the plan's.
      {
        std::ofstream out(journal, std::ios::binary | std::ios::app);
        const std::string line =
            R"({"time":"2026-12-18T10:00:00.000000","event":"ignored","op":"CRT","id":")" +
            std::string(256, 'x') + "\"}\n";
        for (size_t written = 0; written <= (size_t{8} << 20); written += line.size()) out << line;
      }
      play(1, 3, "; o novo começa com as 1 operações retidas e as 1 avaliações de passos do plano");
      EXPECT_LT(std::filesystem::file_size(journal), 64u << 10);
      play(2, 0, "");
    } else {
      play(1, 0, "");
    }
    const std::string csv = readAll(dir / "out/steps.csv");
    EXPECT_NE(csv.find("1;Um;A1;passou;"), std::string::npos) << csv;
    EXPECT_NE(csv.find("2;Dois;A2;passou;"), std::string::npos) << csv;
    // Who was tested, though the last run never heard it.
    EXPECT_NE(readAll(dir / "out/report.html").find("<dd>Caixa&lt;Teste&gt;</dd>"),
              std::string::npos);
  }
}

}  // namespace
