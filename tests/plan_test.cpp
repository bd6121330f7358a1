// Plans read from JSON, and a plan's steps graded from the ledger's events on
// a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_clock.h"
#include "ledger/journal.h"
#include "log.h"
#include "plan/plan.h"
#include "plan/runner.h"
#include "scratch.h"

namespace {

// "certification" is a name and not a path: loadPlan() must find the built-in plan under it. The
// count is a lower bound, so steps may be added, but a step without a title, an instruction or an
// expectation fails.
TEST(Plan, TheBuiltInPlanReadsAndEveryStepSaysWhatToDoAndWhatPasses) {
  Plan plan;
  const Error err = loadPlan("certification", &plan);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(plan.name, "certification");
  EXPECT_GE(plan.steps.size(), 20u);
  for (const PlanStep& step : plan.steps) {
    EXPECT_FALSE(step.title.empty());
    EXPECT_FALSE(step.instruction.empty()) << step.title;
    EXPECT_FALSE(step.expect.empty()) << step.title;
  }
}

TEST(Plan, ReadsEveryKeyOfAStep) {
  Plan plan;
  // An entry of "terminal" may be a bare word, "deny", or an object with details; both become one
  // queued end in the order written. 99 is the highest number of installments accepted.
  const Error err = parsePlan(R"({"title": "T", "steps": [{
      "title": "Um", "instruction": "Faça",
      "terminal": ["deny", {"end": "approve", "kind": "store", "installments": 99}],
      "manager": {"inactive": true, "status_delay_ms": 5000, "message": "M"},
      "expect": [{"send": "CRT", "amount": "1000"}, {"end": "denied"}, {"decide": "NCN"},
                 {"cancelled": 1}, {"withdraw": "ADM"}],
      "ask": "Viu?", "settle_ms": 1500, "limit_s": 60}]})",
                              "p.json", &plan);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(plan.steps.size(), 1u);
  const PlanStep& step = plan.steps[0];
  ASSERT_EQ(step.ends.size(), 2u);
  // The shorthand and the object form must fill the same structure, so the first is checked by its
  // choice and the second by its details.
  EXPECT_EQ(step.ends[0].choice, Choice::kDeny);
  EXPECT_EQ(step.ends[1].kind, "store");
  EXPECT_EQ(step.ends[1].installments, 99);
  EXPECT_TRUE(step.manager.inactive);
  EXPECT_EQ(step.manager.statusDelay.count(), 5000);
  EXPECT_EQ(step.manager.operatorMessage, "M");
  ASSERT_EQ(step.expect.size(), 5u);
  // The amount is text in centavos: "1000" is shown as R$ 10,00. Expectations keep the plan's
  // order, which the runner relies on when it waits for them one after another.
  EXPECT_EQ(describeExpectation(step.expect[0]), "CRT de R$ 10,00");
  EXPECT_EQ(step.expect[1].outcome, "denied");
  EXPECT_EQ(step.expect[2].op, "NCN");
  // Counts operations within the step from 1, not the request numbers of the ledger.
  EXPECT_EQ(step.expect[3].operation, 1);
  EXPECT_EQ(step.expect[4].kind, Expectation::Kind::kWithdraw);
  EXPECT_EQ(step.ask, "Viu?");
  // The two times have different units: settle_ms is in milliseconds, limit_s in seconds.
  EXPECT_EQ(step.settle.count(), 1500);
  EXPECT_EQ(step.limit.count(), 60);
}

// Each broken plan is refused with a message that names the step and the key.
TEST(Plan, BrokenPlansAreRefusedNamingTheStepAndTheKey) {
  // The inside of a valid step without its braces. Rows wrap it in braces and append one broken
  // key, so that key is the sole reason for the refusal.
  const std::string ok = R"("title": "T", "instruction": "I", "expect": [{"send": "CRT"}])";
  // Places are counted from 1, for steps as for list entries. Unknown keys are errors, not
  // ignored, and are reported before absent ones: the misspelled "expcet" in step 2 is named
  // although that step also lacks "expect". Ranges are closed, so a cancelled of 0, a limit_s of 0
  // and a status_delay_ms of 70000 all fall outside.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"{", "plano p.json: não é JSON válido: "},
      {"[]", "plano p.json: raiz: deve ser um objeto"},
      {"{}", "plano p.json: raiz \"steps\": deve ser uma lista não vazia"},
      {R"({"steps": []})", "raiz \"steps\": deve ser uma lista não vazia"},
      {R"({"steps": [{}], "extra": 1})", "raiz: chave \"extra\" desconhecida"},
      {R"({"steps": [3]})", "passo 1: deve ser um objeto"},
      {R"({"steps": [{"instruction": "I", "expect": [{"send": "CRT"}]}]})",
       "passo 1: falta a chave \"title\""},
      {R"({"steps": [{"title": "", "instruction": "I", "expect": [{"send": "CRT"}]}]})",
       "passo 1 \"title\": não pode ser vazio"},
      {R"({"steps": [{)" + ok + R"(}, {"title": "T", "instruction": "I", "expcet": []}]})",
       "passo 2: chave \"expcet\" desconhecida"},
      {R"({"steps": [{"title": "T", "instruction": "I"}]})",
       "passo 1 \"expect\": deve ser uma lista não vazia"},
      {R"({"steps": [{"title": 1, "instruction": "I", "expect": [{"send": "CRT"}]}]})",
       "passo 1 \"title\": deve ser um texto"},
      {R"({"steps": [{)" + ok + R"(, "terminal": ["aprove"]}]})",
       "passo 1 \"terminal\"[1]: fim \"aprove\" desconhecido"},
      {R"({"steps": [{)" + ok + R"(, "terminal": [{"end": "approve", "kind": "cash"}]}]})",
       "passo 1 \"terminal\"[1]: tipo \"cash\" desconhecido"},
      {R"({"steps": [{)" + ok + R"(, "terminal": [{"end": "approve", "kind": "store"}]}]})",
       "parcelas fora de 2 a 99"},
      {R"({"steps": [{)" + ok + R"(, "terminal": [{"end": "deny", "kind": "debit"}]}]})",
       "passo 1 \"terminal\"[1]: \"kind\" só com \"end\": \"approve\""},
      {R"({"steps": [{"title": "T", "instruction": "I", "expect": [{"send": "CRX"}]}]})",
       "passo 1 \"expect\"[1]: operação \"CRX\" desconhecida"},
      {R"({"steps": [{"title": "T", "instruction": "I", "expect": [{"send": "CRT", "amount": "10.00"}]}]})",
       "passo 1 \"expect\"[1]: \"amount\" deve ser um valor em centavos"},
      {R"({"steps": [{"title": "T", "instruction": "I", "expect": [{"send": "CRT", "end": "done"}]}]})",
       "passo 1 \"expect\"[1]: deve ter uma só destas chaves"},
      {R"({"steps": [{"title": "T", "instruction": "I", "expect": [{"end": "ok"}]}]})",
       "passo 1 \"expect\"[1]: fim \"ok\" desconhecido"},
      {R"({"steps": [{"title": "T", "instruction": "I", "expect": [{"decide": "CNC"}]}]})",
       "passo 1 \"expect\"[1]: decisão \"CNC\" desconhecida"},
      {R"({"steps": [{"title": "T", "instruction": "I", "expect": [{"cancelled": 0}]}]})",
       "passo 1 \"expect\"[1] \"cancelled\": deve ser um inteiro de 1 a 100"},
      {R"({"steps": [{)" + ok + R"(, "manager": {"inactive": "sim"}}]})",
       "passo 1 \"manager\" \"inactive\": deve ser true ou false"},
      {R"({"steps": [{)" + ok + R"(, "manager": {"status_delay_ms": 70000}}]})",
       "passo 1 \"manager\" \"status_delay_ms\": deve ser um inteiro de 0 a 60000"},
      {R"({"steps": [{)" + ok + R"(, "manager": {"late": 1}}]})",
       "passo 1 \"manager\": chave \"late\" desconhecida"},
      {R"({"steps": [{)" + ok + R"(, "manager": {"message": "a\nb"}}]})",
       "passo 1 \"manager\" \"message\": tem quebra de linha"},
      {R"({"steps": [{)" + ok + R"(, "limit_s": 0}]})",
       "passo 1 \"limit_s\": deve ser um inteiro de 1 a 86400"},
  };
  for (const auto& c : cases) {
    Plan plan;
    const Error err = parsePlan(c.json, "p.json", &plan);
    ASSERT_FALSE(err.ok()) << c.json;
    // A fragment is enough, because the JSON parser's own wording may follow the plan's message.
    EXPECT_NE(err.message().find(c.error), std::string::npos)
        << c.json << "\n  gives: " << err.message() << "\n  wanted: " << c.error;
    // A refused plan must leave the output without steps, even when its first step was valid, as
    // in the row whose second step is broken. A caller can therefore not run half a plan.
    EXPECT_TRUE(plan.steps.empty()) << c.json;
  }
}

TEST(Plan, AMissingFileIsRefusedWithTheSystemsReason) {
  Plan plan;
  const Error err = loadPlan("/nonexistent/plano.json", &plan);
  ASSERT_FALSE(err.ok());
  // Checks just the beginning, as the reason after it comes from the operating system and differs
  // between platforms.
  EXPECT_EQ(err.message().rfind("plano /nonexistent/plano.json: ", 0), 0u) << err.message();
}

// The runner on a fake clock, fed the ledger's events as a client's flow
// makes them.
class Rehearsal : public ScratchTest {
 protected:
  // `resumed`: the journal's events of an earlier run, for Resume().
  void play(const std::string& json, const std::vector<JournalEvent>& resumed = {}) {
    Plan plan;
    const Error err = parsePlan(json, "p.json", &plan);
    ASSERT_TRUE(err.ok()) << err.message();
    setLogSinkForTesting([this](const std::string& line) { log.push_back(line); });
    PlanRunner::Controls controls;
    // Keeps the number of ends and not their contents; a 0 is the runner clearing the queue.
    controls.queue = [this](const std::vector<QueuedEnd>& ends) { queued.push_back(ends.size()); };
    controls.behave = [this](const ManagerBehaviour& manager) {
      inactive.push_back(manager.inactive);
    };
    controls.finished = [this] { finished = true; };
    // Verdicts reach a journal just when a test has opened one, so the other tests write no file.
    controls.note = [this](const JournalEvent& event) {
      if (journal) journal->Write(event);
    };
    runner = std::make_unique<PlanRunner>(std::move(plan), clock, controls, "", tester);
    // Earlier progress has to be in place before Start(), which announces the first step still to
    // be played.
    runner->Resume(resumed);
    runner->Start();
  }
  void TearDown() override {
    // The sink and the runner's controls hold this fixture's address, so the sink is taken away
    // before the fixture is destroyed.
    setLogSinkForTesting(nullptr);
    // Closed before its folder goes: Windows keeps an open file's folder.
    runner.reset();
    journal.reset();
    ScratchTest::TearDown();
  }

  // The events of a request on the terminal, numbered n, and its end.
  void request(std::uint64_t n, const std::string& op, const std::string& id,
               const std::string& amount) {
    // A request is seen by the runner as two events with the same number, the request with its
    // amount and then its acknowledgement.
    event({"request", n, {{"op", op}, {"id", id}, {"amount", amount}}});
    event({"ack", n, {{"op", op}, {"id", id}}});
  }
  // Uses the number and id given to request(), so the end belongs to that operation. The nsu is
  // fixed, as no test here depends on it.
  void ended(std::uint64_t n, const std::string& op, const std::string& id,
             const std::string& outcome) {
    event({"end", n, {{"op", op}, {"id", id}, {"outcome", outcome}, {"nsu", "1"}}});
  }
  void decided(std::uint64_t n, const std::string& by, const std::string& id) {
    // CNF gives a "confirmed" event and NCN an "undone" one. The sale's id is fixed to "s"
    // whatever id the test used, which is why a reason below says "CRT id=s" for the sale sent as
    // a1; the number n ties the decision to the sale, and request_id is the deciding request's own
    // id.
    event({by == "CNF" ? "confirmed" : "undone",
           n,
           {{"op", "CRT"}, {"id", "s"}, {"by", by}, {"request_id", id}}});
  }
  void finding(const std::string& id, const std::string& message) {
    // A finding has number 0, so the id is what ties it to a step.
    event({"check", 0, {{"finding", "x"}, {"id", id}, {"message", message}}});
  }
  void event(const JournalEvent& e) {
    // The same sequence as in service: an event, the notice that it was flushed, then a turn of
    // the loop. The turn lets a step that has just been graded give way to the next one before the
    // test goes on.
    runner->Event(e);
    runner->Flushed();
    turn();
  }
  bool word(const std::string& action) {
    // Returns whether the runner accepted the word, taken before the turn, which may already start
    // another step.
    const bool taken = runner->Word(action);
    turn();
    return taken;
  }
  // The loop's next turn: a graded step's next one starts.
  void turn() {
    // The comparison is inclusive, so a deadline equal to the present moment is due. Without a due
    // deadline the runner is left alone, as an event loop would do.
    if (runner->Deadline() <= clock.now) runner->Tick();
  }
  // The step index counts from 0 while the log counts from 1: verdict(0) belongs to "PASSO 1".
  // at() throws for a step that does not exist.
  std::string verdict(size_t step) const { return runner->Snapshot().steps.at(step).verdict; }
  std::string reason(size_t step) const { return runner->Snapshot().steps.at(step).reason; }

  FakeClock clock;
  // Passed to the runner when it is built, so a test must set it before play().
  bool tester = false;
  std::unique_ptr<PlanRunner> runner;
  std::vector<std::string> log;
  std::vector<size_t> queued;
  std::vector<bool> inactive;
  bool finished = false;
  std::unique_ptr<Journal> journal;  // where the verdicts go, when open
};

// The first step has no settling time of its own and passes as soon as the CNF arrives; the second
// waits 1000 ms after the denial, so that late mistakes still count against it. Neither sets a
// limit.
const char* const kTwoSteps = R"({"steps": [
  {"title": "Venda", "instruction": "Faça uma venda de R$ 10,00",
   "expect": [{"send": "CRT", "amount": "1000"}, {"end": "approved"}, {"decide": "CNF"}]},
  {"title": "Negada", "instruction": "Faça uma venda de R$ 10,51", "terminal": ["deny"],
   "manager": {"inactive": false},
   "expect": [{"send": "CRT", "amount": "1051"}, {"end": "denied"}], "settle_ms": 1000}]})";

TEST_F(Rehearsal, ACorrectClientPassesEveryStepAndThePlanEnds) {
  play(kTwoSteps);
  // The step's line is at index 1 because the runner logs one line before it.
  EXPECT_EQ(log.at(1), "[PASSO 1/2] Venda: Faça uma venda de R$ 10,00");
  request(1, "CRT", "a1", "1000");
  ended(1, "CRT", "a1", "approved");
  decided(1, "CNF", "a2");
  // Deciding the sale meets the last expectation, and the turn inside the helper already starts
  // step 2, as the next check shows.
  EXPECT_EQ(verdict(0), "passou");
  EXPECT_EQ(log.back(), "[PASSO 2/2] Negada: Faça uma venda de R$ 10,51");
  request(2, "CRT", "b1", "1051");
  ended(2, "CRT", "b1", "denied");
  EXPECT_EQ(verdict(1), "em andamento") << "it settles first";
  // Stops one millisecond short of the 1000, where the plan must still be running; the next
  // millisecond reaches the deadline exactly.
  clock.now += std::chrono::milliseconds(999);
  turn();
  EXPECT_FALSE(runner->over());
  clock.now += std::chrono::milliseconds(1);
  EXPECT_EQ(runner->Deadline(), clock.now);
  turn();
  EXPECT_TRUE(runner->over());
  EXPECT_TRUE(finished);
  EXPECT_EQ(runner->exitStatus(), 0);
  EXPECT_EQ(log.back(), "[PLANO] 2 de 2 passos passaram: APROVADO no ensaio");
  // Both the sale and the request that confirmed it count as the step's own, in order of arrival.
  EXPECT_EQ(runner->Snapshot().steps[0].ids, (std::vector<std::string>{"a1", "a2"}));
  // Each step's ends queued at its start, and cleared at its end.
  EXPECT_EQ(queued, (std::vector<size_t>{0, 0, 1, 0}));
}

// One classic mistake a step: each fails that step, with a reason a person
// understands.
TEST_F(Rehearsal, TheClientsMistakesFailTheStepTheyAreMadeIn) {
  play(kTwoSteps);
  // Confirming a denial: the ledger finds the CNF unmatched, in the settling.
  request(1, "CRT", "a1", "1000");
  ended(1, "CRT", "a1", "approved");
  // The sale was approved and the step expects a CNF, so an NCN fails it at once. The plan does
  // not stop: step 2 starts and can be graded on its own.
  decided(1, "NCN", "a2");
  EXPECT_EQ(verdict(0), "falhou");
  EXPECT_EQ(reason(0), "esperava CNF da aprovação; o PDV enviou NCN da CRT id=s");
  request(2, "CRT", "b1", "1051");
  ended(2, "CRT", "b1", "denied");
  // The denial already met the last expectation, but the step is still settling, so the finding
  // turns it into a failure.
  finding("b2", "CNF com 027-000 \"\" não corresponde a nenhuma transação aprovada");
  EXPECT_EQ(verdict(1), "falhou");
  EXPECT_EQ(reason(1),
            "achado [CHECK] id=b2 CNF com 027-000 \"\" não corresponde a nenhuma transação "
            "aprovada");
  EXPECT_EQ(runner->exitStatus(), 1);
}

TEST_F(Rehearsal, AWrongAmountOrAnOperationTooManyFailsAtOnce) {
  play(kTwoSteps);
  // 999 centavos instead of 1000: the step fails on the request itself, without waiting for the
  // end of the operation, so the next request is judged by step 2.
  request(1, "CRT", "a1", "999");
  EXPECT_EQ(verdict(0), "falhou");
  EXPECT_EQ(reason(0), "esperava CRT de R$ 10,00; o PDV enviou CRT de R$ 9,99");
  request(2, "CRT", "b1", "1051");
  ended(2, "CRT", "b1", "denied");
  // Sent during the settling of step 2, when nothing more is expected; even a repeat of the right
  // sale is one operation too many.
  request(3, "CRT", "b2", "1051");
  EXPECT_EQ(reason(1), "depois do que o passo pede, o PDV enviou CRT de R$ 10,51");
}

TEST_F(Rehearsal, AFindingOnAnEarlierStepsRequestLandsThere) {
  play(kTwoSteps);
  request(1, "CRT", "a1", "1000");
  ended(1, "CRT", "a1", "approved");
  // Closes step 1 with its sale approved but undecided, which sets up the late finding.
  word("fail");
  // The next step's sale undoes what the first left pending: the finding
  // names the first step's sale.
  request(2, "CRT", "b1", "1051");
  // Arrives while step 2 runs, but its id is a1, a request of step 1. It is listed there and
  // leaves the running step untouched.
  finding("a1", "CRT aprovada sem CNF nem NCN antes da próxima operação");
  EXPECT_EQ(verdict(1), "em andamento");
  EXPECT_EQ(runner->Snapshot().steps[0].findings.size(), 1u);
}

TEST_F(Rehearsal, TheLimitFailsAStepThatWaitsAndSaysForWhat) {
  play(kTwoSteps);
  request(1, "CRT", "a1", "1000");
  // The plan sets no limit_s, so this is the default limit. The reason names the expectation still
  // open, the end of the sale, and not the CNF that would come after it.
  clock.now += std::chrono::seconds(300);
  turn();
  EXPECT_EQ(reason(0), "tempo esgotado (300 s): esperava o fim da operação como approved");
}

TEST_F(Rehearsal, TheTestersWordPassesFailsSkipsOrRetries) {
  tester = true;
  play(R"({"steps": [
    {"title": "A", "instruction": "I", "ask": "Imprimiu?",
     "expect": [{"send": "ADM"}, {"end": "done"}]},
    {"title": "B", "instruction": "I", "expect": [{"send": "ADM"}]},
    {"title": "C", "instruction": "I", "expect": [{"send": "ADM"}]}]})");
  // An unknown word is refused and changes nothing: the step goes on to be played below.
  EXPECT_FALSE(word("maybe"));
  request(1, "ADM", "a", "");
  ended(1, "ADM", "a", "done");
  // Both expectations are met, yet a step with a question stays open until the tester answers, and
  // the question is logged at that point.
  EXPECT_EQ(verdict(0), "em andamento") << "waits for the tester";
  EXPECT_EQ(log.back(),
            "[PASSO 1/3] verificação do testador: Imprimiu? (responda na página: passou ou "
            "falhou)");
  EXPECT_TRUE(word("pass"));
  EXPECT_EQ(verdict(0), "passou");
  // Step 1 is already closed, so the retry applies to the running step 2 and its line is logged
  // again.
  EXPECT_TRUE(word("retry"));
  EXPECT_EQ(log.back(), "[PASSO 2/3] B: I");
  EXPECT_TRUE(word("skip"));
  EXPECT_EQ(verdict(1), "pulado");
  EXPECT_TRUE(word("fail"));
  EXPECT_EQ(verdict(2), "falhou");
  // Once the last step is graded no word is accepted. The exit status is 1 because a step failed.
  EXPECT_FALSE(word("pass")) << "the plan is over";
  EXPECT_EQ(runner->exitStatus(), 1);
}

TEST_F(Rehearsal, WithoutATesterAPersonsCheckIsNotedAsNotMade) {
  play(R"({"steps": [{"title": "A", "instruction": "I", "ask": "Imprimiu?",
     "expect": [{"send": "ADM"}]}]})");
  request(1, "ADM", "a", "");
  // With no tester the question cannot hold the step up. It passes on its expectations, and the
  // reason records that the check was not made, so the report does not claim it.
  EXPECT_EQ(verdict(0), "passou");
  EXPECT_EQ(reason(0), "verificação do testador não feita (sem -web): Imprimiu?");
}

TEST_F(Rehearsal, AnInactiveManagersStepPassesWhenTheClientRemovesItsRequest) {
  play(R"({"steps": [{"title": "A", "instruction": "I", "manager": {"inactive": true},
     "expect": [{"withdraw": "CRT"}]}]})");
  EXPECT_EQ(inactive, (std::vector<bool>{true}));
  // Being ignored is what an inactive manager does, so this event neither fails nor completes the
  // step; the withdrawal after it does.
  event({"ignored", 0, {{"op", "CRT"}, {"id", "x"}}});
  event({"withdrawn", 0, {{"op", "CRT"}, {"id", "x"}}});
  EXPECT_EQ(verdict(0), "passou");
  // The second entry is the manager's behaviour set back when the step ends, although no further
  // step follows.
  EXPECT_EQ(inactive, (std::vector<bool>{true, false})) << "the manager serves again after it";
}

TEST_F(Rehearsal, ACancellationMustNameTheStepsOwnSale) {
  play(R"({"steps": [{"title": "A", "instruction": "I", "expect": [
     {"send": "CRT"}, {"end": "approved"}, {"decide": "CNF"},
     {"send": "CNC"}, {"cancelled": 1}, {"decide": "CNF"}]}]})");
  request(5, "CRT", "s", "1000");
  ended(5, "CRT", "s", "approved");
  decided(5, "CNF", "s2");
  request(6, "CNC", "c", "1000");
  ended(6, "CNC", "c", "approved");
  // The cancellation has the CNC's id in by_id but points at number 4, while the step's first
  // operation is request 5. Having been cancelled by the right request is not enough; the sale
  // must be the step's own.
  event({"cancelled", 4, {{"op", "CRT"}, {"id", "old"}, {"by_id", "c"}}});
  EXPECT_EQ(verdict(0), "falhou");
  EXPECT_EQ(reason(0),
            "o CNC cancelou a CRT id=old, e o passo pede o cancelamento da operação 1 do passo");
}

// A plan's progress lives in the journal: what a start reads back of it, and
// what a journal moved aside at start carries over, is this plan's latest
// play, and the next run goes on after its last step graded.
TEST_F(Rehearsal, AJournalMovedAsideCarriesThePlansProgress) {
  const char* const kThreeSteps = R"({"steps": [
    {"title": "A", "instruction": "I", "expect": [{"send": "ADM"}]},
    {"title": "B", "instruction": "I", "expect": [{"send": "ADM"}]},
    {"title": "C", "instruction": "I", "expect": [{"send": "ADM"}]}]})";
  std::vector<JournalEvent> past;
  std::vector<std::string> warnings;
  ASSERT_TRUE(Journal::Open(path("j.jsonl"), clock, &journal, &past, &warnings).ok());
  // An earlier play to its end, then another plan's step: neither counts.
  play(kThreeSteps);
  // One ADM passes one step, so three of them finish this first play and leave three verdicts in
  // the journal.
  for (std::uint64_t n = 1; n <= 3; n++) request(n, "ADM", "old" + std::to_string(n), "");
  ASSERT_TRUE(runner->over());
  // Looks like progress at step 3 but belongs to another plan, so it must not be counted for
  // p.json.
  journal->Write({"plan", 0, {{"plan", "other.json"}, {"step", "3"}, {"verdict", "passou"}}});
  // This play: two steps graded, the second failed, then the manager stops.
  play(kThreeSteps);
  request(4, "ADM", "a", "");
  request(5, "CRT", "b", "1000");
  ASSERT_EQ(verdict(1), "falhou");
  // Closes the file before it is opened again for reading, as a stopped manager would leave it.
  journal.reset();

  past.clear();
  ASSERT_TRUE(Journal::Open(path("j.jsonl"), clock, &journal, &past, &warnings).ok());
  // Two verdicts remain out of those of both plays and the other plan: the passed step 1 and the
  // failed step 2 of the latest play.
  std::vector<JournalEvent> progress = planProgress(past, "p.json");
  ASSERT_EQ(progress.size(), 2u);
  std::string archive;
  // Moves the old journal away and starts a new one holding the progress events, so the next
  // reading finds them without the archive.
  ASSERT_TRUE(journal->MoveAside(progress, &archive).ok());
  journal.reset();
  // Emptied so that the next check counts what the new file holds and not what was read before.
  past.clear();
  ASSERT_TRUE(Journal::Open(path("j.jsonl"), clock, &journal, &past, &warnings).ok());
  EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
  progress = planProgress(past, "p.json");
  ASSERT_EQ(progress.size(), 2u) << "the new file holds them all";
  EXPECT_TRUE(planProgress(past, "other.json").empty());

  // Leaves just the lines of the resumed run, so that index 1 below is its second line.
  log.clear();
  play(kThreeSteps, past);
  EXPECT_EQ(log.at(1), "[PLANO] retomado do diário: 2 passos já avaliados");
  EXPECT_EQ(log.back(), "[PASSO 3/3] C: I");
  EXPECT_EQ(verdict(0), "passou");
  EXPECT_EQ(verdict(1), "falhou");
  // The reason is restored along with the verdict, and so are the request ids checked next; the
  // step is not played again.
  EXPECT_EQ(reason(1), "esperava ADM; o PDV enviou CRT de R$ 10,00");
  EXPECT_EQ(runner->Snapshot().steps[1].ids, std::vector<std::string>{"b"});
  request(6, "ADM", "c", "");
  EXPECT_TRUE(runner->over());
  // The restored failure still counts: step 3 passes and ends the plan, but the whole is not
  // approved.
  EXPECT_EQ(runner->exitStatus(), 1);
}

}  // namespace
