#include "main.h"

#include <cstdio>
#include <cstdlib>

#include "gp.h"
#include "journal.h"
#include "log.h"
#include "options.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace {

// Writes the line and ends the process at once: a sale still being simulated
// is abandoned.
[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace

int gpMain(const std::vector<std::string>& args) {
  const ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::kHelp:
      writeStderr(optionList());
      return 0;
    case ParsedOptions::Outcome::kVersion:
      std::fputs((std::string("Tolvenk GP ") + kVersion + "\n").c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ParsedOptions::Outcome::kBad:
      writeStderr(parsed.error + "\n" + optionList());
      return 2;
    case ParsedOptions::Outcome::kRun:
      break;
  }
  const Options& options = parsed.options;

  Error err = makeDirs(options.req);
  if (!err.ok()) fatal("Erro ao criar REQ: " + err.message());
  err = makeDirs(options.resp);
  if (!err.ok()) fatal("Erro ao criar RESP: " + err.message());
  // Each final response would be read back as a new request, for ever.
  bool same = false;
  err = sameDirectory(options.req, options.resp, &same);
  if (!err.ok()) fatal("Erro ao comparar REQ e RESP: " + err.message());
  if (same) fatal("REQ e RESP são o mesmo diretório: " + options.req + " e " + options.resp);

  // The journal is opened before the banner too: one that cannot be
  // written would lose the ledger from the first event on.
  static const SystemClock clock;
  std::unique_ptr<Journal> journal;
  std::vector<JournalEvent> past;
  std::vector<std::string> warnings;
  if (!options.journal.empty()) {
    err = Journal::Open(options.journal, clock, &journal, &past, &warnings);
    if (!err.ok()) fatal("Erro ao abrir o diário: " + err.message());
  }

  logLine(std::string("Tolvenk GP v") + kVersion + " (mock)");
  logLine("  REQ : " + options.req);
  logLine("  RESP: " + options.resp);
  logLine("  LOG : " + std::to_string(options.log));

  for (const std::string& warning : warnings) logLine(warning);

  const std::unique_ptr<GP> gp = NewGP(options, std::move(journal), past);
  fatal(gp->Run().message());
}
