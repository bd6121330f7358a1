// The command line: -req, -resp, -log, -ops and -speed, each written with one
// or two hyphens, as -name=value or -name value; -journal; and the switches
// -amounts, -kinds, -receipts, -check, -any-case, -liveness and -real, written alone (on) or as
// -name=true / -name=false; -verify JOURNAL (with -junit FILE) instead of serving; -plan NAME|FILE
// (with -report DIR) to rehearse a certification. The manager's own behaviours: -inactive,
// -status-delay MS, -message TEXT. -reply-names STATUS,FINAL: the replies' names as the client
// reads them.
#ifndef GP_OPTIONS_H_
#define GP_OPTIONS_H_

#include <cstddef>
#include <string>
#include <vector>

// Every operation the manager can answer, in the order that "-ops all" lists.
constexpr const char* kKnownOps[] = {"ATV", "CNF", "CRT", "NCN", "CNC", "ADM", "CHQ"};

// Where a plan's report goes without -report, in the current directory.
constexpr const char* kDefaultReportDir = "tolvenk-gp-relatorio";

// The longest stillness -debounce asks for: a minute.
constexpr int kMaxDebounce = 60000;

// The longest -stale, in seconds: an hour.
constexpr int kMaxStale = 3600;

// The longest -status-delay, in milliseconds: a minute.
constexpr int kMaxStatusDelay = 60000;

// The longest operator message, in characters.
constexpr size_t kMaxOperatorMessage = 1000;

// The liveness file, in the response directory, while the manager serves.
constexpr const char* kLivenessName = "ativo.001";

// Why `text` cannot be an operator message ("030-000"): "" when it can. It
// must fit Windows-1252 and one line of a record, in kMaxOperatorMessage
// characters.
std::string operatorMessageProblem(const std::string& text);

// Why `name` cannot be a reply's name in the response directory: "" when it
// can. A plain file name, none of the manager's own.
std::string replyNameProblem(const std::string& name);

struct Options {
  std::string req = "C:\\TEF_DIAL\\REQ";
  std::string resp = "C:\\TEF_DIAL\\RESP";
  // Whether -req and -resp were given: outside Windows both must be.
  bool req_given = false;
  bool resp_given = false;
  int log = 2;
  // The operations answered; any other draws a warning. Only names of
  // kKnownOps.
  std::vector<std::string> ops = {"ATV", "CNF", "CRT"};
  // The simulated terminal's waits are divided by it; 1 or more.
  int speed = 1;
  // Milliseconds a request must be still before it is read, 0 to
  // kMaxDebounce; with 0 it is read as it appears (see GP::debounce).
  int debounce = 50;
  // Seconds after its last change past which a CRT, CHQ, CNC or ADM found at
  // start is not run (see GP::staleAfter), 1 to kMaxStale: a client's wait
  // for its status.
  int stale = 7;
  // The last two digits of a sale's or cancellation's amount choose how the
  // terminal ends it, when its identifier does not.
  bool amounts = false;
  // The request's fields (and, with -amounts, the amount's cents) choose the
  // kind of an approved sale: credit or debit, installments, pre-dated, cash.
  bool kinds = false;
  // Approved sales and cancellations carry a receipt to print.
  bool receipts = false;
  // The point-of-sale program's mistakes are reported, and a CNC must name a
  // known sale.
  bool check = false;
  // Linux: a request under any letter case of "intpos.001" is taken too (a
  // Windows file system folds case already).
  bool anyCase = false;
  // The replies' names in the response directory: the status and the final
  // response (kStatusName and kFinalName unless -reply-names says otherwise).
  std::string statusName = "intpos.sts";
  std::string finalName = "intpos.001";
  // kLivenessName stands in the response directory while the manager serves.
  bool liveness = false;
  // Where the ledger is journaled; "" for nowhere.
  std::string journal;
  // The web page's address, "HOST:PORT" ("" for none): -web PORT is
  // 127.0.0.1:PORT.
  std::string web;
  // Every CRT, CNC and ADM waits on the terminal for a choice of its end.
  bool interactive = false;
  // The manager behaves as if it were not running: requests stay in REQ,
  // unanswered.
  bool inactive = false;
  // Milliseconds from a request's reading to its status, 0 to
  // kMaxStatusDelay; -speed does not divide it.
  int statusDelay = 0;
  // "030-000" of every final response ("": the operation's own).
  std::string message;
  // -real was given: the switches and -ops above hold what it gathers, but
  // where given otherwise.
  bool real = false;
  // The plan to rehearse ("" for none): "certification" or a file; it
  // gathers what -real gathers, unless -real=false is given.
  std::string plan;
  // Where the plan's report goes; "" for kDefaultReportDir.
  std::string report;
  // With kVerify: the journal to judge, and where its JUnit report goes ("":
  // none).
  std::string verify;
  std::string junit;
};

struct ParsedOptions {
  enum class Outcome { kRun, kHelp, kVersion, kVerify, kBad };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string error;                 // with kBad: the line that says what is wrong
  std::vector<std::string> ignored;  // the arguments after the options
};

// Parses the arguments after the program name. Parsing stops at the first
// argument that is not an option, or after "--"; the rest is ignored, and
// kept in `ignored` to be named.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// How `options` make the manager differ from a plain one, as the command line
// would say it: "-real -speed 100", "-amounts -receipts=false", "" for none.
// The directories, the log level and the journal are not part of it.
std::string describeMode(const Options& options);

// The option list: names, kinds, descriptions and defaults.
std::string optionList();

#endif  // GP_OPTIONS_H_
