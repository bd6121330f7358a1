#include "main.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "exchange/exchange.h"
#include "gp.h"
#include "ledger/journal.h"
#include "ledger/ledger.h"
#include "ledger/verify.h"
#include "log.h"
#include "options.h"
#include "plan/plan.h"
#include "plan/runner.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "web/web.h"

namespace {

// Writes the line and ends the process at once: a sale still being simulated
// is abandoned.
[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  endLog();
  std::_Exit(1);
}

// Creates, renames and removes a file of our own in `dir`, as serving it
// needs: a directory that refuses any of it would fail every request or reply.
Error tryDirectory(const std::string& dir) {
  const auto now = std::chrono::steady_clock::now();
  const std::string first = joinPath(dir, spareName(kTempName, now));
  const std::string second = joinPath(dir, spareName(kTempName, now + std::chrono::nanoseconds(1)));
  bool created = false;
  Error err = createNewFile(first, "", &created);
  if (!err.ok()) return err;
  err = renameReplace(first, second);
  if (!err.ok()) {
    removeFile(first);
    return err;
  }
  return removeFile(second);
}

}  // namespace

int gpMain(const std::vector<std::string>& args) {
  const ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::kHelp:
      writeStderr(optionList());
      return 0;
    case ParsedOptions::Outcome::kVersion:
      std::fputs((std::string("Tolvenk GP ") + kVersion + " (build " + kBuild + ")\n").c_str(),
                 stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ParsedOptions::Outcome::kBad:
      writeStderr(parsed.error + "\n" + optionList());
      return 2;
    case ParsedOptions::Outcome::kVerify: {
      bool written = true;
      const int status = verifyJournal(
          parsed.options.verify, parsed.options.junit,
          [&written](const std::string& line) { written = writeStdout(line + "\n") && written; },
          [](const std::string& line) { writeStderr(line + "\n"); });
      return written ? status : kVerifyUnreadable;
    }
    case ParsedOptions::Outcome::kRun:
      break;
  }
  const Options& options = parsed.options;

  // Elsewhere than on Windows the defaults would be names in the working
  // directory: refused before anything is created.
  if ((!options.req_given || !options.resp_given) && !defaultExchangeDirs()) {
    writeStderr(
        "Informe os dois diretórios de troca, -req e -resp (os padrões C:\\TEF_DIAL\\REQ e "
        "C:\\TEF_DIAL\\RESP valem só no Windows)\n");
    return 2;
  }

  // A plan that cannot be played is refused as a bad option is, before
  // anything is created.
  Plan plan;
  if (!options.plan.empty()) {
    const Error planErr = loadPlan(options.plan, &plan);
    if (!planErr.ok()) {
      writeStderr("Erro no plano: " + planErr.message() + "\n");
      return 2;
    }
  }

  Error err = makeDirs(options.req);
  if (!err.ok()) fatal("Erro ao criar REQ: " + err.message());
  err = makeDirs(options.resp);
  if (!err.ok()) fatal("Erro ao criar RESP: " + err.message());
  // Replies and requests stay in these directories, whatever happens to
  // their names from now on; everything below reaches them so.
  err = holdDirectory(options.req);
  if (!err.ok()) fatal("Erro ao abrir REQ: " + err.message());
  err = holdDirectory(options.resp);
  if (!err.ok()) fatal("Erro ao abrir RESP: " + err.message());
  // Each final response would be read back as a new request, for ever.
  bool same = false;
  err = sameDirectory(options.req, options.resp, &same);
  if (!err.ok()) fatal("Erro ao comparar REQ e RESP: " + err.message());
  if (same) fatal("REQ e RESP são o mesmo diretório: " + options.req + " e " + options.resp);
  // Two managers would both answer each request: one sale approved twice.
  bool locked = false;
  err = lockDirectory(options.req, &locked);
  if (!err.ok()) fatal("Erro ao bloquear REQ: " + err.message());
  if (!locked) fatal("Outro gerenciador já atende REQ: " + options.req);
  // Told, not refused: what the point of sale's own setup has to change.
  bool shared = false;
  std::string mode;
  std::vector<std::string> warnings;
  if (sharedDirectory(options.req, &shared, &mode).ok() && shared) {
    warnings.push_back("[WARN] REQ " + options.req + " (modo " + mode +
                       ") aceita escrita de outros usuários: qualquer um deles pode atrasar ou "
                       "descartar requisições ali; use um REQ em que só o usuário do ponto de "
                       "venda possa escrever");
  }
  if (sharedDirectory(options.resp, &shared, &mode).ok() && shared) {
    warnings.push_back("[WARN] RESP " + options.resp + " (modo " + mode +
                       ") aceita escrita de outros usuários: qualquer um deles pode apagar ou "
                       "trocar respostas antes que o cliente as leia, ou deixar ali arquivos que "
                       "o cliente lê como do gerenciador; use um RESP em que só os usuários do "
                       "gerenciador e do ponto de venda possam escrever");
  }
  // Whatever a user leaves under the exchange's names and the manager
  // clears away is told to the operator.
  reportClearedSquatters([](const std::string& text) { logLine("[WARN] " + logText(text)); });
  err = catchStopSignals();
  if (!err.ok()) fatal("Erro ao preparar os sinais de parada: " + err.message());

  // The journal is opened before the banner too: one that cannot be
  // written would lose the ledger from the first event on.
  static const SystemClock clock;
  std::unique_ptr<Journal> journal;
  std::vector<JournalEvent> past;
  // A plan's progress, kept in the journal: the steps of its latest play.
  std::vector<JournalEvent> progress;
  // The point of sale's identity as the journal last has it: none or one.
  std::vector<JournalEvent> client;
  if (!options.journal.empty()) {
    // Read back one event at a time into what the ledger keeps, so that
    // neither memory nor the start grows with the journal.
    Ledger gathered(false, nullptr);
    const bool planned = !options.plan.empty();
    std::deque<JournalEvent> planPast;
    err = Journal::Open(
        options.journal, {options.req, options.resp}, clock, &journal,
        [&gathered, &planPast, &client, planned](JournalEvent&& event) {
          if (event.event == "client") {
            client = {event};
          } else if (event.event != "plan") {
            gathered.Replay(event);
          } else if (planned) {
            planPast.push_back(std::move(event));
            if (planPast.size() > 2 * kMaxPlanSteps) planPast.pop_front();
          }
        },
        &warnings);
    if (!err.ok()) fatal("Erro ao abrir o diário: " + err.message());
    past = gathered.Kept(&warnings);
    progress = planProgress({planPast.begin(), planPast.end()}, plan.name);
    if (journal->large()) {
      // The plan being played goes on after the move as after any restart.
      std::vector<JournalEvent> kept = past;
      kept.insert(kept.end(), client.begin(), client.end());
      kept.insert(kept.end(), progress.begin(), progress.end());
      std::string archive;
      err = journal->MoveAside(kept, &archive);
      warnings.push_back(
          err.ok() ? "Diário " + options.journal + " movido para " + archive +
                         "; o novo começa com as " + std::to_string(past.size() - 1) +
                         " operações retidas" +
                         (progress.empty() ? ""
                                           : " e as " + std::to_string(progress.size()) +
                                                 " avaliações de passos do plano")
                   : "[WARN] diário " + options.journal + " não movido: " + err.message());
    }
  }

  // A banner means a manager that serves: it watches, and with all it holds
  // open it can still create a file in each directory, as every request and
  // reply needs.
  const std::unique_ptr<GP> gp = NewGP(options, std::move(journal), past);
  err = gp->Watch();
  if (!err.ok()) fatal("Erro ao observar REQ: " + err.message());
  err = tryDirectory(options.resp);
  if (!err.ok()) fatal("Erro ao usar RESP: " + err.message());
  err = tryDirectory(options.req);
  if (!err.ok()) fatal("Erro ao usar REQ: " + err.message());
  // The page's address is bound before the banner too. Stopped before the
  // loop goes away, as it posts to it.
  std::unique_ptr<WebServer> web;
  if (!options.web.empty()) {
    err = WebServer::Start(options, gp.get(), &web);
    if (!err.ok()) fatal("Erro ao abrir a página -web: " + err.message());
    gp->webLine = web->line();
    for (const std::string& note : web->notes()) warnings.push_back(note);
  }

  logLine(std::string("Tolvenk GP v") + kVersion + " (mock)");
  logLine("  REQ : " + options.req);
  logLine("  RESP: " + options.resp);
  logLine("  LOG : " + std::to_string(options.log));
  if (!parsed.ignored.empty()) {
    std::string list;
    for (const std::string& arg : parsed.ignored) list += (list.empty() ? "" : " ") + quote(arg);
    logLine("[WARN] argumentos ignorados após as opções: " + list);
  }

  for (const std::string& warning : warnings) logLine(warning);

  // The plan follows the ledger's events and does its timed work on the
  // loop; it starts once the loop serves.
  std::unique_ptr<PlanRunner> runner;
  int tap = 0;
  if (!options.plan.empty()) {
    PlanRunner::Controls controls;
    GP* loop = gp.get();
    controls.queue = [loop](const std::vector<QueuedEnd>& ends) { loop->handler->Queue(ends); };
    // A step's behaviour goes over what the command line set.
    const ManagerBehaviour base = gp->handler->behaviour();
    controls.behave = [loop, base](const ManagerBehaviour& step) {
      ManagerBehaviour behaviour = base;
      behaviour.inactive = base.inactive || step.inactive;
      if (step.statusDelay.count() > 0) behaviour.statusDelay = step.statusDelay;
      if (!step.operatorMessage.empty()) behaviour.operatorMessage = step.operatorMessage;
      const Error refused = loop->handler->SetBehaviour(behaviour);
      if (!refused.ok()) logLine("[WARN] plano: " + logText(refused.message()));
    };
    // With the page on, the tester may still want to look.
    const bool page = !options.web.empty();
    controls.finished = [loop, page] {
      if (!page) loop->Finish("plano concluído");
    };
    controls.note = [loop](JournalEvent event) { loop->handler->Note(std::move(event)); };
    runner = std::make_unique<PlanRunner>(
        std::move(plan), clock, std::move(controls),
        options.report.empty() ? kDefaultReportDir : options.report, page);
    PlanRunner* playing = runner.get();
    // The point of sale's identity as it last said it, for the report.
    progress.insert(progress.begin(), client.begin(), client.end());
    playing->Resume(progress);
    tap = addLogTap([playing](const std::string& line) { playing->Logged(line); });
    gp->handler->FollowLedger(playing);
    gp->Add(playing);
    gp->Post([playing](Handler&) { playing->Start(); });
    if (web) web->ShowPlan(playing);
  }

  // The loop places the liveness file (-liveness) and removes it.
  err = gp->Run();
  if (web) web->Stop();
  if (!err.ok()) fatal(err.message());
  // The ledger that -web alone keeps makes no summary: it checks nothing.
  const Ledger* ledger = gp->handler->ledger();
  if (ledger != nullptr && (options.check || !options.journal.empty())) {
    for (const std::string& line : ledger->Summary()) logLine(line);
  }
  int status = 0;
  if (runner) {
    removeLogTap(tap);
    gp->handler->UnfollowLedger(runner.get());
    runner->Stopped();
    status = runner->exitStatus();
  }
  endLog();
  stopHandled();
  return status;
}
