// The watch loop on a fake clock and a scripted notifier: what happens when,
// to the millisecond, without waiting. Requests and replies are real files;
// every reply placed is seen as it is renamed onto its name.
#include "gp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "exchange/exchange.h"
#include "exchange/kv.h"
#include "fake_clock.h"
#include "invoice_fields.h"
#include "ledger/ledger.h"
#include "log.h"
#include "options.h"
#include "platform/fs.h"
#include "records.h"
#include "scratch.h"
#include "terminal/generator.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// What the client does at a moment of the timeline.
struct Step {
  int atMs;
  enum class Kind {
    kWrite,               // writes the request and the notifier reports it
    kOverflow,            // writes the request and the notifier reports only lost events
    kRemove,              // removes the request, as a client taking it back would
    kSend,                // as a correct client: clears the replies it read away, writes the
                          // request under another name and renames it into place
    kSendKeepingReplies,  // the same, but the replies stay where they were
    kChoose,              // a tester picks the running operation's end (`content`)
    kQueue,               // a tester queues ends (`content`, separated by commas)
    kBehave,              // code on the loop's thread changes the manager's behaviour:
                          // `content` is "inactive", "active", "delay=MS" or "message=TEXT"
    kBehaveThenSend,      // that code switches -inactive off, and the client sends `content`
                          // before the loop looks again
  } kind;
  std::string content;
  // The request's name in the request directory.
  std::string name = "intpos.001";
};

Step write(int atMs, const std::string& content) {
  return {atMs, Step::Kind::kWrite, content};
}
Step overflow(int atMs, const std::string& content) {
  return {atMs, Step::Kind::kOverflow, content};
}
Step send(int atMs, const std::string& content) {
  return {atMs, Step::Kind::kSend, content};
}
Step choose(int atMs, const std::string& outcome) {
  return {atMs, Step::Kind::kChoose, outcome};
}
Step queue(int atMs, const std::string& outcomes) {
  return {atMs, Step::Kind::kQueue, outcomes};
}
Step behave(int atMs, const std::string& change) {
  return {atMs, Step::Kind::kBehave, change};
}
Step activeThenSend(int atMs, const std::string& content) {
  return {atMs, Step::Kind::kBehaveThenSend, content};
}
Step remove(int atMs) {
  return {atMs, Step::Kind::kRemove, ""};
}

// ATVs written in place every `everyMs` from `fromMs` to `toMs`, each
// identified by its time ("r40").
std::vector<Step> rewrites(int fromMs, int toMs, int everyMs) {
  std::vector<Step> steps;
  for (int at = fromMs; at <= toMs; at += everyMs)
    steps.push_back(write(at, atv("r" + std::to_string(at))));
  return steps;
}

// The first approval's data, given back.
std::string ncn(const std::string& id) {
  return record({{"000-000", "NCN"},
                 {"001-000", id},
                 {"010-000", "STONE"},
                 {"012-000", "39563608672216"},
                 {"027-000", "7822|R67294|R67294"}});
}
std::string cnc(const std::string& id) {
  return record({{"000-000", "CNC"},
                 {"001-000", id},
                 {"003-000", "1500"},
                 {"010-000", "STONE"},
                 {"012-000", "39563000000007"},
                 {"022-000", "02022025"},
                 {"023-000", "101010"}});
}
std::string adm(const std::string& id) {
  return record({{"000-000", "ADM"}, {"001-000", id}});
}
// The acknowledgement of an operation on the terminal.
std::string ack(const std::string& op, const std::string& id) {
  return record({{"000-000", op}, {"001-000", id}});
}

// Plays the steps at their times on the fake clock; when none is left before
// the loop's deadline, moves the clock to the deadline. With nothing left to
// wait for it closes, which ends the loop.
class ScriptedNotifier : public Notifier {
 public:
  ScriptedNotifier(FakeClock* clock, std::string reqDir, std::vector<Step> steps)
      : clock_(clock), reqDir_(std::move(reqDir)), steps_(std::move(steps)), start_(clock->now) {}

  Error Add(const std::string&) override { return Error(); }
  void Wake() override {}
  void Close() override {}

  // The loop that the testers' messages go to.
  GP* gp = nullptr;

  Notice Next(Time deadline) override {
    if (next_ < steps_.size()) {
      const Step& step = steps_[next_];
      const MonoTime at = start_ + milliseconds(step.atMs);
      if (at <= deadline) {
        next_++;
        clock_->now = std::max(clock_->now, at);
        const std::string path = reqDir_ + "/" + step.name;
        switch (step.kind) {
          case Step::Kind::kWrite:
            std::ofstream(path, std::ios::binary) << step.content;
            return Notice::Change(path, kWritten);
          case Step::Kind::kOverflow:
            std::ofstream(path, std::ios::binary) << step.content;
            return Notice::Failure(Error::New("fila de eventos cheia: eventos perdidos"), true);
          case Step::Kind::kRemove:
            fs::remove(path);
            return Notice::Change(path, kRemoved);
          case Step::Kind::kChoose:
            // As the page's server does: a message, and a wake.
            // "approve", or "approve:KIND[:INSTALLMENTS]".
            gp->Post([name = step.content](Handler& handler) {
              std::vector<std::string> parts;
              std::istringstream words(name);
              for (std::string part; std::getline(words, part, ':');) parts.push_back(part);
              const bool ended =
                  handler.Choose(*choiceNamed(parts[0]), parts.size() > 1 ? parts[1] : "",
                                 parts.size() > 2 ? std::stoi(parts[2]) : 0);
              logLine("escolha " + name + (ended ? "" : ": nenhuma operação"));
            });
            return Notice::Message();
          case Step::Kind::kQueue:
            // "deny,approve:store:3": each a choice and, for an approval,
            // a kind with its installments.
            gp->Post([list = step.content](Handler& handler) {
              std::vector<QueuedEnd> ends;
              std::istringstream names(list);
              for (std::string name; std::getline(names, name, ',');) {
                std::vector<std::string> parts;
                std::istringstream words(name);
                for (std::string part; std::getline(words, part, ':');) parts.push_back(part);
                ends.push_back({*choiceNamed(parts[0]), parts.size() > 1 ? parts[1] : "",
                                parts.size() > 2 ? std::stoi(parts[2]) : 0});
              }
              handler.Queue(ends);
              logLine("fila " + list);
            });
            return Notice::Message();
          case Step::Kind::kBehave:
            gp->Post([change = step.content](Handler& handler) {
              ManagerBehaviour behaviour = handler.behaviour();
              if (change == "inactive" || change == "active") {
                behaviour.inactive = change == "inactive";
              } else if (change.rfind("delay=", 0) == 0) {
                behaviour.statusDelay = milliseconds(std::stoi(change.substr(6)));
              } else if (change.rfind("message=", 0) == 0) {
                behaviour.operatorMessage = change.substr(8);
              }
              const Error err = handler.SetBehaviour(behaviour);
              logLine("comportamento " + change + (err.ok() ? "" : ": " + err.message()));
            });
            return Notice::Message();
          case Step::Kind::kBehaveThenSend:
            // The client renames its next request into place in the same turn
            // of the loop, before the loop looks again.
            gp->Post([path, content = step.content](Handler& handler) {
              ManagerBehaviour behaviour = handler.behaviour();
              behaviour.inactive = false;
              (void)handler.SetBehaviour(behaviour);
              logLine("comportamento active");
              std::ofstream(path + ".tmp", std::ios::binary) << content;
              fs::rename(path + ".tmp", path);
            });
            return Notice::Message();
          case Step::Kind::kSend:
          case Step::Kind::kSendKeepingReplies: {
            if (step.kind == Step::Kind::kSend) {
              fs::remove(fs::path(reqDir_).parent_path() / "resp" / "intpos.sts");
              fs::remove(fs::path(reqDir_).parent_path() / "resp" / "intpos.001");
            }
            std::ofstream(path + ".tmp", std::ios::binary) << step.content;
            fs::rename(path + ".tmp", path);
            return Notice::Change(path, kCreated);
          }
        }
      }
    }
    if (deadline == kNever) return Notice::EventsClosed();
    clock_->now = std::max(clock_->now, deadline);
    return Notice::Timeout();
  }

 private:
  FakeClock* clock_;
  const std::string reqDir_;
  const std::vector<Step> steps_;
  const MonoTime start_;
  size_t next_ = 0;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loop on fresh directories whose log is collected as "<ms> <message>", with
// every reply placed as "<ms> > <name> <000-000> <001-000>" among the lines,
// and the ledger's events of requests left unanswered (-inactive) as
// "<ms> evento <event> <op> <id>" (a left_request finding as
// "<ms> evento check left_request <id>").
class Loop {
 public:
  Loop() : dir_(scratchDirFor("gp-loop-")) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "req");
    fs::create_directories(dir_ / "resp");
    setLogSinkForTesting([this](const std::string& message) { note(message); });
  }
  ~Loop() {
    setLogSinkForTesting(nullptr);
    fs::remove_all(dir_);
  }

  // Runs the steps to the end of everything they started, with the options
  // `args` give beside the directories and log level 2; `first` is done to
  // the loop before it serves.
  void play(std::vector<Step> steps, std::vector<std::string> args = {},
            const std::function<void(GP&)>& first = nullptr) {
    args.insert(args.begin(), {"-req", req(), "-resp", resp(), "-log", "2"});
    const ParsedOptions parsed = parseOptions(args);
    ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::kRun) << parsed.error;
    const Options& o = parsed.options;
    const auto rename = [this](const std::string& from, const std::string& to) {
      KV reply;
      EXPECT_TRUE(parseKVBytes(readAll(from), &reply).ok());
      note("> " + fs::path(to).filename().string() + " " + reply.Get("000-000") + " " +
           reply.Get("001-000"));
      return renameReplace(from, to);
    };
    std::unique_ptr<Ledger> ledger;
    if (o.check) ledger = std::make_unique<Ledger>(true, nullptr);
    GP gp(o.req, o.resp, o.log, std::make_unique<Handler>(o, clock_, std::move(ledger), rename),
          clock_);
    gp.debounce = milliseconds(o.debounce);
    gp.staleAfter = std::chrono::seconds(o.stale);
    gp.anyCase = o.anyCase;
    Events sink(this);
    gp.handler->FollowLedger(&sink);
    ScriptedNotifier notifier(&clock_, req(), std::move(steps));
    notifier.gp = &gp;
    if (first) first(gp);
    EXPECT_EQ(gp.Serve(notifier).message(), "canal de eventos fechado");
    states_.clear();
    summary_.clear();
    if (const Ledger* kept = gp.handler->ledger()) {
      for (std::uint64_t n = 1; kept->StateOf(n); n++)
        states_.push_back(stateName(*kept->StateOf(n)));
      summary_ = kept->Summary();
    }
  }

  // With -check: the ledger's operations' states at the end, in order.
  const std::vector<std::string>& states() const { return states_; }
  // With -check: the lines that sum the run up at its stop.
  const std::vector<std::string>& summary() const { return summary_; }
  // The log's [CHECK] lines, without their times.
  std::vector<std::string> checks() const {
    std::vector<std::string> lines;
    for (const std::string& line : log_) {
      const size_t at = line.find("[CHECK]");
      if (at != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
  }

  std::string req() const { return (dir_ / "req").string(); }
  std::string resp() const { return (dir_ / "resp").string(); }
  std::string reply(const std::string& name) const { return readAll(dir_ / "resp" / name); }
  // Whether its directories tell names apart only by case, as Windows' do
  // not: there "IntPos.001" and "intpos.001" are one file.
  bool namesFoldCase() const {
    const fs::path probe = dir_ / "Case.Probe";
    std::ofstream(probe).put('x');
    const bool folds = fs::exists(dir_ / "case.probe");
    fs::remove(probe);
    return folds;
  }
  const std::vector<std::string>& log() const { return log_; }
  // With a ledger: its events as "<ms> <event> <op> <id>".
  const std::vector<std::string>& events() const { return events_; }

 private:
  struct Events : JournalSink {
    explicit Events(Loop* loop) : loop(loop) {}
    void Event(const JournalEvent& event) override {
      loop->events_.push_back(loop->elapsed() + " " + event.event + " " + event.Get("op") + " " +
                              event.Get("id"));
      if (event.event == "ignored" || event.event == "withdrawn") {
        loop->note("evento " + event.event + " " + event.Get("op") + " " + event.Get("id"));
      } else if (event.event == "check" && event.Get("finding") == "left_request") {
        loop->note("evento check left_request " + event.Get("id"));
      }
    }
    Loop* loop;
  };

  std::string elapsed() const {
    return std::to_string(std::chrono::duration_cast<milliseconds>(clock_.now - start_).count());
  }
  void note(const std::string& line) { log_.push_back(elapsed() + " " + line); }

  FakeClock clock_;
  const MonoTime start_ = clock_.now;
  fs::path dir_;
  std::vector<std::string> log_;
  std::vector<std::string> events_;
  std::vector<std::string> states_;
  std::vector<std::string> summary_;
};

struct Timeline {
  const char* name;
  std::vector<std::string> args;  // options beside the directories and log level
  std::vector<Step> steps;
  std::vector<std::string> log;  // every line and reply, in order, with its time
  std::string status;            // intpos.sts at the end
  std::string final;             // intpos.001 at the end ("" for none)
};

void PrintTo(const Timeline& t, std::ostream* os) {
  *os << t.name;
}

// The first approval's NSU.
const std::string kNsuFirst = "39563608672216";

const std::string kApprovalA =
    "000-000 = CRT\r\n001-000 = A\r\n003-000 = 1500\r\n009-000 = 0\r\n010-000 = STONE\r\n"
    "011-000 = 20\r\n012-000 = 39563608672216\r\n013-000 = R67294\r\n015-000 = 0302140509\r\n"
    "018-000 = 1\r\n022-000 = 03022025\r\n023-000 = 140509\r\n027-000 = 7822|R67294|R67294\r\n"
    "028-000 = 000\r\n040-000 = MASTERCARD\r\n400-001 = 62490835017428\r\n"
    "400-002 = MASTERCARD\r\n400-003 = TOLVENK0001\r\n999-999 = 0\r\n";

// The first approval, of a sale of 1500 with the identifier `id`.
std::string approvalOf(const std::string& id) {
  std::string approval = kApprovalA;
  const std::string field = "001-000 = A\r\n";
  approval.replace(approval.find(field), field.size(), "001-000 = " + id + "\r\n");
  return approval;
}

// `request` followed by bytes after its end line, `size` bytes in all.
std::string padded(const std::string& request, size_t size) {
  return request + std::string(size - request.size(), 'x');
}

// An unsuccessful end of a sale of 1500.
std::string crtEnd(const std::string& id, const std::string& tipo, const std::string& msg) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"000-000", "CRT"}, {"001-000", id}, {"003-000", "1500"}, {"009-000", "1"}};
  if (!tipo.empty()) fields.emplace_back("011-000", tipo);
  fields.emplace_back("028-000", "000");
  fields.emplace_back("030-000", msg);
  return record(fields);
}

const std::string kDenied = "Transa\xe7\xe3o negada.";  // Windows-1252
// How an accepted cnc() is logged after its identifier.
const std::string kCncNames =
    " valor=1500 centavos rede=STONE nsu=39563000000007 data=02022025 hora=101010";

// An operator message, and its Windows-1252 bytes (the dash too).
const std::string kToTheOperator =
    "Opera\u00e7\u00e3o n\u00e3o conclu\u00edda \u2014 chame o gerente.";
const std::string kToTheOperatorInCodePage =
    "Opera\xe7\xe3o n\xe3o conclu\xed"
    "da \x97 chame o gerente.";

const Timeline kTimelines[] = {
    {"BurstIsProcessedOnce50msAfterItsLastChange",
     {},
     {write(0, atv("a")), write(10, atv("b")), write(20, atv("c"))},
     {"70 [ATV] id=c", "70 > intpos.sts ATV c"},
     atv("c"),
     ""},
    {"OverflowRearmsTheDeadline",
     {},
     {write(0, atv("a")), overflow(30, atv("b"))},
     {"30 [WARN] notificador: fila de eventos cheia: eventos perdidos", "80 [ATV] id=b",
      "80 > intpos.sts ATV b"},
     atv("b"),
     ""},
    {"RequestOfTheLargestSizeIsRead",
     {},
     {write(0, padded(atv("largest"), kMaxRequestBytes))},
     {"50 [ATV] id=largest", "50 > intpos.sts ATV largest"},
     atv("largest"),
     ""},
    {"OneByteMoreIsDropped",
     {},
     {write(0, padded(atv("over"), kMaxRequestBytes + 1))},
     {"50 [ERR] parse: requisição com mais de 1048576 bytes"},
     "",
     ""},
    // A client writing in place may pause between lines: a record without
    // its end line is taken once it has been still for 2 s.
    {"RecordWithoutItsEndLineIsTakenWhenStillFor2s",
     {},
     {write(0, "000-000 = ATV\r\n001-000 = half\r\n")},
     {"2000 [ATV] id=half", "2000 > intpos.sts ATV half"},
     atv("half"),
     ""},
    {"RecordEndedMeanwhileIsTaken50msAfter",
     {},
     {write(0, "000-000 = ATV\r\n"), write(1000, atv("ended"))},
     {"1050 [ATV] id=ended", "1050 > intpos.sts ATV ended"},
     atv("ended"),
     ""},
    // -debounce 0: a request renamed into place is read as it appears; one
    // written in place is read at each change, and answered once it holds
    // its end line.
    {"RenamedRequestIsReadAsItAppearsWithoutDebounce",
     {"-debounce", "0"},
     {send(0, atv("a")), send(5, atv("b"))},
     {"0 [ATV] id=a", "0 > intpos.sts ATV a", "5 [ATV] id=b", "5 > intpos.sts ATV b"},
     atv("b"),
     ""},
    {"InPlaceRequestWithPausesIsTakenWholeWithoutDebounce",
     {"-debounce", "0"},
     {write(0, "000-000 = ATV\r\n"), write(300, "000-000 = ATV\r\n001-000 = whole\r\n"),
      write(600, atv("whole"))},
     {"600 [ATV] id=whole", "600 > intpos.sts ATV whole"},
     atv("whole"),
     ""},
    {"InPlaceRequestWithoutItsEndLineStillWaits2sWithoutDebounce",
     {"-debounce", "0"},
     {write(0, "000-000 = ATV\r\n001-000 = half\r\n")},
     {"2000 [ATV] id=half", "2000 > intpos.sts ATV half"},
     atv("half"),
     ""},
    {"DebounceIsTheStillnessAsked",
     {"-debounce", "200"},
     {write(0, atv("a")), write(150, atv("b"))},
     {"350 [ATV] id=b", "350 > intpos.sts ATV b"},
     atv("b"),
     ""},
    {"RecordStillGrowingWaitsFromItsLastChange",
     {},
     {write(0, "000-000 = ATV\r\n"), write(1500, "000-000 = ATV\r\n001-000 = grown\r\n")},
     {"3500 [ATV] id=grown", "3500 > intpos.sts ATV grown"},
     atv("grown"),
     ""},
    // A writer that never stops (an attacker's request kept incomplete, a
    // byte every second) holds the name 5 s from its first change at most:
    // the next client's request gets through, and the writer's next file
    // has 5 s of its own.
    {"RequestChangingWithoutItsEndLineIsDiscardedAfter5s",
     {},
     {write(0, "000-000 = ATV\r\n001-000 = x"), write(1000, "000-000 = ATV\r\n001-000 = xx"),
      write(2000, "000-000 = ATV\r\n001-000 = xxx"), write(3000, "000-000 = ATV\r\n001-000 = xxxx"),
      write(4000, "000-000 = ATV\r\n001-000 = xxxxx"),
      write(5000, "000-000 = ATV\r\n001-000 = xxxxxx"), send(5500, atv("client")),
      write(6000, "000-000 = ATV\r\n001-000 = x"), write(7000, "000-000 = ATV\r\n001-000 = xx"),
      write(8000, "000-000 = ATV\r\n001-000 = xxx"), write(9000, "000-000 = ATV\r\n001-000 = xxxx"),
      write(10000, "000-000 = ATV\r\n001-000 = xxxxx"),
      write(11000, "000-000 = ATV\r\n001-000 = xxxxxx")},
     {"5000 [WARN] requisição em intpos.001 mudando há 5 s sem chegar à linha 999-999: "
      "descartada (31 bytes)",
      "5550 [ATV] id=client", "5550 > intpos.sts ATV client",
      "11000 [WARN] requisição em intpos.001 mudando há 5 s sem chegar à linha 999-999: "
      "descartada (31 bytes)"},
     atv("client"),
     ""},
    // Rewritten whole faster than the debounce, for ever: taken as it stands
    // 5 s after its first change.
    {"RequestRewrittenWithoutPauseIsTakenAfter5s",
     {},
     rewrites(0, 6000, 40),
     {"5000 [ATV] id=r5000", "5000 > intpos.sts ATV r5000", "6050 [ATV] id=r6000",
      "6050 > intpos.sts ATV r6000"},
     atv("r6000"),
     ""},
    {"RemovedBeforeItsTimeLeavesNoTrace",
     {},
     {write(0, atv("a")), {20, Step::Kind::kRemove, ""}},
     {},
     "",
     ""},
    // The client reads the final response once the status has come.
    {"BusyCrtIsAcknowledgedThenTurnedAwayAndTheSaleEndsOnTime",
     {},
     {write(0, crt("A")), write(1000, crt("B"))},
     {"50 [CRT] id=A valor=1500 centavos", "50 > intpos.sts CRT A",
      "1050 [CRT] id=B MAQUININHA_OCUPADA", "1050 > intpos.sts CRT B",
      "1050 [CRT] id=B FIM: Maquininha ocupada. Aguarde.", "1050 > intpos.001 CRT B",
      "3550 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294", "3550 > intpos.001 CRT A"},
     ack("CRT", "B"),
     kApprovalA},
    {"AtvDuringASaleIsAnsweredAtOnce",
     {},
     {write(0, crt("A")), write(1000, atv("during"))},
     {"50 [CRT] id=A valor=1500 centavos", "50 > intpos.sts CRT A", "1050 [ATV] id=during",
      "1050 > intpos.sts ATV during", "3550 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294",
      "3550 > intpos.001 CRT A"},
     atv("during"),
     kApprovalA},
    {"TimeoutSaleKeepsTheTerminalFor300s",
     {},
     {write(0, crt("TIMEOUT_1")), write(299999, crt("B"))},
     {"50 [CRT] id=TIMEOUT_1 valor=1500 centavos", "50 > intpos.sts CRT TIMEOUT_1",
      "300049 [CRT] id=B MAQUININHA_OCUPADA", "300049 > intpos.sts CRT B",
      "300049 [CRT] id=B FIM: Maquininha ocupada. Aguarde.", "300049 > intpos.001 CRT B",
      "300050 [CRT] id=TIMEOUT_1 FIM: sem resposta; maquininha liberada"},
     ack("CRT", "B"),
     crtEnd("B", "", "Maquininha ocupada. Aguarde.")},
    {"TimeoutSaleFreesTheTerminalAtExactly300s",
     {},
     {write(0, crt("TIMEOUT_1")), write(300000, crt("OCUPADA_C"))},
     {"50 [CRT] id=TIMEOUT_1 valor=1500 centavos", "50 > intpos.sts CRT TIMEOUT_1",
      "300050 [CRT] id=TIMEOUT_1 FIM: sem resposta; maquininha liberada",
      "300050 [CRT] id=OCUPADA_C valor=1500 centavos", "300050 > intpos.sts CRT OCUPADA_C",
      "301050 [CRT] id=OCUPADA_C FIM: Maquininha ocupada.", "301050 > intpos.001 CRT OCUPADA_C"},
     ack("CRT", "OCUPADA_C"),
     crtEnd("OCUPADA_C", "", "Maquininha ocupada.")},
    {"BusyCrtAtTheSalesLastMomentIsReplacedByItsEnd",
     {},
     {write(0, crt("NEGA_1")), write(3499, crt("B"))},
     {"50 [CRT] id=NEGA_1 valor=1500 centavos", "50 > intpos.sts CRT NEGA_1",
      "3549 [CRT] id=B MAQUININHA_OCUPADA", "3549 > intpos.sts CRT B",
      "3549 [CRT] id=B FIM: Maquininha ocupada. Aguarde.", "3549 > intpos.001 CRT B",
      "3550 [CRT] id=NEGA_1 FIM: Transação negada.", "3550 > intpos.001 CRT NEGA_1"},
     ack("CRT", "B"),
     crtEnd("NEGA_1", "20", kDenied)},
    {"NcnCncAndAdmAreUnknownByDefault",
     {},
     {write(0, ncn("n")), write(100, cnc("c")), write(200, adm("a"))},
     {"50 [WARN] Operação desconhecida: \"NCN\"", "150 [WARN] Operação desconhecida: \"CNC\"",
      "250 [WARN] Operação desconhecida: \"ADM\""},
     "",
     ""},
    {"OnlyListedOperationsAreAnswered",
     {"-ops", "NCN,CRT"},
     {write(0, atv("a")), write(100, ncn("n"))},
     {"50 [WARN] Operação desconhecida: \"ATV\"",
      "150 [NCN] id=n rede=STONE nsu=39563608672216 dados=7822|R67294|R67294",
      "150 > intpos.sts NCN n"},
     record({{"000-000", "NCN"}, {"001-000", "n"}, {"027-000", "7822|R67294|R67294"}}),
     ""},
    {"CncRunsLikeASaleAndAnAdmMeanwhileIsBusy",
     {"-ops", "all"},
     {write(0, cnc("C")), write(1000, adm("D"))},
     {"50 [CNC] id=C" + kCncNames, "50 > intpos.sts CNC C", "1050 [ADM] id=D MAQUININHA_OCUPADA",
      "1050 > intpos.sts ADM D", "1050 [ADM] id=D FIM: Maquininha ocupada. Aguarde.",
      "1050 > intpos.001 ADM D", "3550 [CNC] id=C APROVADO nsu=39563608672216 aut=R67294",
      "3550 > intpos.001 CNC C"},
     ack("ADM", "D"),
     "000-000 = CNC\r\n001-000 = C\r\n003-000 = 1500\r\n009-000 = 0\r\n010-000 = STONE\r\n"
     "012-000 = 39563608672216\r\n013-000 = R67294\r\n015-000 = 0302140509\r\n"
     "022-000 = 03022025\r\n023-000 = 140509\r\n025-000 = 39563000000007\r\n"
     "027-000 = 7822|R67294|R67294\r\n028-000 = 000\r\n030-000 = Cancelamento aprovado.\r\n"
     "999-999 = 0\r\n"},
    {"AdmEndsAfterOneSecond",
     {"-ops", "all"},
     {write(0, adm("A"))},
     {"50 [ADM] id=A", "50 > intpos.sts ADM A",
      "1050 [ADM] id=A FIM: Operação administrativa concluída.", "1050 > intpos.001 ADM A"},
     ack("ADM", "A"),
     "000-000 = ADM\r\n001-000 = A\r\n009-000 = 0\r\n028-000 = 000\r\n"
     "030-000 = Opera\xe7\xe3o administrativa conclu\xed"
     "da.\r\n999-999 = 0\r\n"},
    // The denied cancellation frees the terminal for the next operation at
    // its very end.
    {"CncAndAdmEndAsTheirIdentifiersSay",
     {"-ops", "all"},
     {write(0, cnc("NEGA_C")), write(3500, adm("DESCONECTADA_D"))},
     {"50 [CNC] id=NEGA_C" + kCncNames, "50 > intpos.sts CNC NEGA_C",
      "3550 [CNC] id=NEGA_C FIM: Transação negada.", "3550 > intpos.001 CNC NEGA_C",
      "3550 [ADM] id=DESCONECTADA_D", "3550 > intpos.sts ADM DESCONECTADA_D",
      "4550 [ADM] id=DESCONECTADA_D FIM: Maquininha desconectada.",
      "4550 > intpos.001 ADM DESCONECTADA_D"},
     ack("ADM", "DESCONECTADA_D"),
     record({{"000-000", "ADM"},
             {"001-000", "DESCONECTADA_D"},
             {"009-000", "1"},
             {"028-000", "000"},
             {"030-000", "Maquininha desconectada."}})},
    // 3.5 s, 300 s and 1 s become 35 ms, 3 s and 10 ms; the debounce stays.
    {"SpeedDividesTheTerminalsWaitsNotTheDebounce",
     {"-speed", "100"},
     {write(0, crt("A")), write(100, crt("TIMEOUT_1")), write(3000, crt("B")),
      write(3100, crt("DESCONECTADA_C"))},
     {"50 [CRT] id=A valor=1500 centavos", "50 > intpos.sts CRT A",
      "85 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294", "85 > intpos.001 CRT A",
      "150 [CRT] id=TIMEOUT_1 valor=1500 centavos", "150 > intpos.sts CRT TIMEOUT_1",
      "3050 [CRT] id=B MAQUININHA_OCUPADA", "3050 > intpos.sts CRT B",
      "3050 [CRT] id=B FIM: Maquininha ocupada. Aguarde.", "3050 > intpos.001 CRT B",
      "3150 [CRT] id=TIMEOUT_1 FIM: sem resposta; maquininha liberada",
      "3150 [CRT] id=DESCONECTADA_C valor=1500 centavos", "3150 > intpos.sts CRT DESCONECTADA_C",
      "3160 [CRT] id=DESCONECTADA_C FIM: Maquininha desconectada.",
      "3160 > intpos.001 CRT DESCONECTADA_C"},
     ack("CRT", "DESCONECTADA_C"),
     crtEnd("DESCONECTADA_C", "", "Maquininha desconectada.")},
    // -interactive: the operation waits for the tester, whose choice ends
    // it at once; the acknowledgement comes as ever. (-web, which it needs,
    // starts nothing here: the loop is built without the page.)
    {"InteractiveSaleEndsAtOnceAsChosen",
     {"-web", "0", "-interactive"},
     {write(0, crt("A")), choose(60000, "deny")},
     {"50 [CRT] id=A valor=1500 centavos", "50 > intpos.sts CRT A", "60000 escolha deny",
      "60000 [CRT] id=A FIM: Transação negada.", "60000 > intpos.001 CRT A"},
     ack("CRT", "A"),
     crtEnd("A", "20", kDenied)},
    {"InteractiveChoiceApprovesWhatTheIdentifierWouldDeny",
     {"-web", "0", "-interactive"},
     {write(0, crt("NEGA_1")), choose(1000, "approve")},
     {"50 [CRT] id=NEGA_1 valor=1500 centavos", "50 > intpos.sts CRT NEGA_1",
      "1000 escolha approve", "1000 [CRT] id=NEGA_1 APROVADA nsu=39563608672216 aut=R67294",
      "1000 > intpos.001 CRT NEGA_1"},
     ack("CRT", "NEGA_1"),
     approvalOf("NEGA_1")},
    // Unanswered, the terminal's own limit ends it (300 s, divided by -speed).
    {"InteractiveSaleEndsUnansweredAtTheTerminalsLimit",
     {"-web", "0", "-interactive", "-speed", "10"},
     {write(0, crt("A")), write(29000, crt("B"))},
     {"50 [CRT] id=A valor=1500 centavos", "50 > intpos.sts CRT A",
      "29050 [CRT] id=B MAQUININHA_OCUPADA", "29050 > intpos.sts CRT B",
      "29050 [CRT] id=B FIM: Maquininha ocupada. Aguarde.", "29050 > intpos.001 CRT B",
      "30050 [CRT] id=A FIM: sem resposta; maquininha liberada"},
     ack("CRT", "B"),
     crtEnd("B", "", "Maquininha ocupada. Aguarde.")},
    {"ChoiceWithoutAnOperationChangesNothing",
     {"-web", "0", "-interactive"},
     {choose(0, "approve"), write(10, atv("a"))},
     {"0 escolha approve: nenhuma operação", "60 [ATV] id=a", "60 > intpos.sts ATV a"},
     atv("a"),
     ""},
    {"ChosenEndOfAnAdministrativeOperation",
     {"-web", "0", "-interactive", "-ops", "all"},
     {write(0, adm("M")), choose(500, "disconnected")},
     {"50 [ADM] id=M", "50 > intpos.sts ADM M", "500 escolha disconnected",
      "500 [ADM] id=M FIM: Maquininha desconectada.", "500 > intpos.001 ADM M"},
     ack("ADM", "M"),
     record({{"000-000", "ADM"},
             {"001-000", "M"},
             {"009-000", "1"},
             {"028-000", "000"},
             {"030-000", "Maquininha desconectada."}})},
    // Queued ends go to the next operations that take the terminal, at their
    // usual times, even under -interactive; a busy one takes none; then the
    // identifier and amount choose again.
    {"QueuedEndsGoToTheNextOperations",
     {"-web", "0", "-interactive"},
     {queue(0, "deny,busy"), write(10, crt("A")), write(1000, crt("X")), write(5000, crt("B"))},
     {"0 fila deny,busy", "60 [CRT] id=A valor=1500 centavos", "60 > intpos.sts CRT A",
      "1050 [CRT] id=X MAQUININHA_OCUPADA", "1050 > intpos.sts CRT X",
      "1050 [CRT] id=X FIM: Maquininha ocupada. Aguarde.", "1050 > intpos.001 CRT X",
      "3560 [CRT] id=A FIM: Transação negada.", "3560 > intpos.001 CRT A",
      "5050 [CRT] id=B valor=1500 centavos", "5050 > intpos.sts CRT B",
      "6050 [CRT] id=B FIM: Maquininha ocupada.", "6050 > intpos.001 CRT B"},
     ack("CRT", "B"),
     crtEnd("B", "", "Maquininha ocupada.")},
    {"EmptiedQueueLeavesTheIdentifierToChoose",
     {},
     {queue(0, "deny"), queue(5, ""), write(10, crt("A"))},
     {"0 fila deny", "5 fila ", "60 [CRT] id=A valor=1500 centavos", "60 > intpos.sts CRT A",
      "3560 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294", "3560 > intpos.001 CRT A"},
     ack("CRT", "A"),
     kApprovalA},
    // -status-delay: every status the delay after its request's reading, in
    // order; the terminal's time starts as the acknowledgement is placed, so
    // the final response comes its own time after the status. A busy end
    // waits behind its status, and the sale's end replaces it.
    {"StatusesComeTheDelayAfterTheReadingInOrder",
     {"-status-delay", "5000"},
     {write(0, crt("A")), write(1000, atv("during")), write(2000, crt("B"))},
     {"50 [CRT] id=A valor=1500 centavos", "1050 [ATV] id=during",
      "2050 [CRT] id=B MAQUININHA_OCUPADA", "2050 [CRT] id=B FIM: Maquininha ocupada. Aguarde.",
      "5050 > intpos.sts CRT A", "6050 > intpos.sts ATV during", "7050 > intpos.sts CRT B",
      "7050 > intpos.001 CRT B", "8550 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294",
      "8550 > intpos.001 CRT A"},
     ack("CRT", "B"),
     kApprovalA},
    // The delay is the manager's: -speed divides the terminal's wait only.
    {"SpeedDoesNotDivideTheStatusDelay",
     {"-status-delay", "1000", "-speed", "100"},
     {write(0, crt("A"))},
     {"50 [CRT] id=A valor=1500 centavos", "1050 > intpos.sts CRT A",
      "1085 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294", "1085 > intpos.001 CRT A"},
     ack("CRT", "A"),
     kApprovalA},
    // Changed at run time: a status already waiting keeps its time, and the
    // next one, at once now, still comes after it.
    {"StatusDelaySwitchedOffKeepsTheOrder",
     {"-status-delay", "3000"},
     {write(0, atv("a")), behave(1000, "delay=0"), write(1100, atv("b"))},
     {"50 [ATV] id=a", "1000 comportamento delay=0", "1150 [ATV] id=b", "3050 > intpos.sts ATV a",
      "3050 > intpos.sts ATV b"},
     atv("b"),
     ""},
    {"StatusDelaySetAtRunTime",
     {},
     {behave(0, "delay=700"), write(10, atv("a")), behave(100, "delay=60001"),
      write(200, atv("b"))},
     {"0 comportamento delay=700", "60 [ATV] id=a",
      "100 comportamento delay=60001: atraso do status fora de 0 a 60000 ms", "250 [ATV] id=b",
      "760 > intpos.sts ATV a", "950 > intpos.sts ATV b"},
     atv("b"),
     ""},
    // An operation whose acknowledgement waits has not started on the
    // terminal: nothing to choose yet.
    {"InteractiveSaleIsChosenOnceItsStatusIsPlaced",
     {"-web", "0", "-interactive", "-status-delay", "2000"},
     {write(0, crt("A")), choose(1000, "deny"), choose(3000, "deny")},
     {"50 [CRT] id=A valor=1500 centavos", "1000 escolha deny: nenhuma operação",
      "2050 > intpos.sts CRT A", "3000 escolha deny", "3000 [CRT] id=A FIM: Transação negada.",
      "3000 > intpos.001 CRT A"},
     ack("CRT", "A"),
     crtEnd("A", "20", kDenied)},
    // -message: the operator's message in every final response, added to an
    // approval (in key order, before 040-000), in place of any other's; the
    // log says what the client got.
    {"OperatorMessageIsAddedToAnApproval",
     {"-message", "Chame o gerente."},
     {write(0, crt("A"))},
     {"50 [CRT] id=A valor=1500 centavos", "50 > intpos.sts CRT A",
      "3550 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294 mensagem: Chame o gerente.",
      "3550 > intpos.001 CRT A"},
     ack("CRT", "A"),
     "000-000 = CRT\r\n001-000 = A\r\n003-000 = 1500\r\n009-000 = 0\r\n010-000 = STONE\r\n"
     "011-000 = 20\r\n012-000 = 39563608672216\r\n013-000 = R67294\r\n015-000 = 0302140509\r\n"
     "018-000 = 1\r\n022-000 = 03022025\r\n023-000 = 140509\r\n027-000 = 7822|R67294|R67294\r\n"
     "028-000 = 000\r\n030-000 = Chame o gerente.\r\n040-000 = MASTERCARD\r\n"
     "400-001 = 62490835017428\r\n400-002 = MASTERCARD\r\n400-003 = TOLVENK0001\r\n"
     "999-999 = 0\r\n"},
    {"OperatorMessageReplacesADenialsAndTheBusyOne",
     {"-message", kToTheOperator},
     {write(0, crt("NEGA_1")), write(1000, crt("B"))},
     {"50 [CRT] id=NEGA_1 valor=1500 centavos", "50 > intpos.sts CRT NEGA_1",
      "1050 [CRT] id=B MAQUININHA_OCUPADA", "1050 > intpos.sts CRT B",
      "1050 [CRT] id=B FIM: " + kToTheOperator, "1050 > intpos.001 CRT B",
      "3550 [CRT] id=NEGA_1 FIM: " + kToTheOperator, "3550 > intpos.001 CRT NEGA_1"},
     ack("CRT", "B"),
     crtEnd("NEGA_1", "20", kToTheOperatorInCodePage)},
    {"OperatorMessageOfACancellationAndAnAdministrativeOperation",
     {"-ops", "all", "-message", "Fim."},
     {write(0, cnc("C")), write(4000, adm("M"))},
     {"50 [CNC] id=C" + kCncNames, "50 > intpos.sts CNC C",
      "3550 [CNC] id=C APROVADO nsu=39563608672216 aut=R67294 mensagem: Fim.",
      "3550 > intpos.001 CNC C", "4050 [ADM] id=M", "4050 > intpos.sts ADM M",
      "5050 [ADM] id=M FIM: Fim.", "5050 > intpos.001 ADM M"},
     ack("ADM", "M"),
     record({{"000-000", "ADM"},
             {"001-000", "M"},
             {"009-000", "0"},
             {"028-000", "000"},
             {"030-000", "Fim."}})},
    {"OperatorMessageSetAtRunTime",
     {},
     {behave(0, "message=Fim."), write(10, crt("DESCONECTADA_A"))},
     {"0 comportamento message=Fim.", "60 [CRT] id=DESCONECTADA_A valor=1500 centavos",
      "60 > intpos.sts CRT DESCONECTADA_A", "1060 [CRT] id=DESCONECTADA_A FIM: Fim.",
      "1060 > intpos.001 CRT DESCONECTADA_A"},
     ack("CRT", "DESCONECTADA_A"),
     crtEnd("DESCONECTADA_A", "", "Fim.")},
};

class Timelines : public testing::TestWithParam<Timeline> {};

TEST_P(Timelines, HappenAtTheirTimes) {
  const Timeline& t = GetParam();
  Loop loop;
  loop.play(t.steps, t.args);
  EXPECT_EQ(loop.log(), t.log);
  EXPECT_EQ(loop.reply("intpos.sts"), t.status);
  EXPECT_EQ(loop.reply("intpos.001"), t.final);
  EXPECT_FALSE(fs::exists(loop.req() + "/intpos.001"));
  EXPECT_FALSE(fs::exists(loop.req() + "/" + kTakenName));
  EXPECT_FALSE(fs::exists(loop.resp() + "/intpos.temp"));
}

INSTANTIATE_TEST_SUITE_P(Loop, Timelines, testing::ValuesIn(kTimelines),
                         [](const auto& info) { return std::string(info.param.name); });

// -inactive: nothing is taken, deleted or answered; the request is read
// where it stands and told once, and its client's removing it is told too.
// Standing 10 s after its last change it is reported (once). Switched off,
// the manager takes what stands: answered when fresh, dropped as left over
// when stale.
struct InactiveCase {
  const char* name;
  std::vector<std::string> args;  // besides -check
  std::vector<Step> steps;
  std::vector<std::string> log;  // every line, reply and event, in order, with its time
  bool standing;                 // the request is still in REQ at the end
  std::string status;            // intpos.sts at the end
};

void PrintTo(const InactiveCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kNotAnswered = " não atendida: o gerenciador está inativo";
const std::string kLeftStanding =
    " sem status continua em REQ 10 s depois da última alteração: quando o status (intpos.sts) "
    "não vem no tempo de espera, apague a requisição e avise o operador que o gerenciador não "
    "está ativo";

const std::string kLeftWhileInactive =
    " deixada em REQ enquanto o gerenciador estava inativo (alterada há 12 s)";
const std::string kGaveUp = ": quando o status não vem, apague a requisição antes de desistir dela";

const InactiveCase kInactiveCases[] = {
    {"RequestIsLeftUnansweredUntilItsClientRemovesIt",
     {"-inactive"},
     {send(0, crt("A")), remove(7000)},
     {"50 [INATIVO] CRT id=A" + kNotAnswered, "50 evento ignored CRT A",
      "7000 [INATIVO] CRT id=A retirada de REQ pelo cliente", "7000 evento withdrawn CRT A"},
     false,
     ""},
    // Once, whatever happens after; a later look at the same file tells
    // nothing new.
    {"RequestStandingIsReportedOnce10sAfterItsLastChange",
     {"-inactive", "-ops", "all"},
     {send(0, adm("A")), behave(20000, "delay=0")},
     {"50 [INATIVO] ADM id=A" + kNotAnswered, "50 evento ignored ADM A",
      "10000 [CHECK] id=A ADM" + kLeftStanding, "10000 evento check left_request A",
      "20000 comportamento delay=0"},
     true,
     ""},
    {"RequestRewrittenInPlaceCountsFromItsLastChange",
     {"-inactive"},
     {write(0, atv("A")), write(4000, atv("A"))},
     {"50 [INATIVO] ATV id=A" + kNotAnswered, "50 evento ignored ATV A",
      "14000 [CHECK] id=A ATV" + kLeftStanding, "14000 evento check left_request A"},
     true,
     ""},
    {"RequestReplacedIsWithdrawnAndTheNewOneLeftUnanswered",
     {"-inactive"},
     {send(0, crt("A")), send(5000, atv("B"))},
     {"50 [INATIVO] CRT id=A" + kNotAnswered, "50 evento ignored CRT A",
      "5000 [INATIVO] CRT id=A retirada de REQ pelo cliente", "5000 evento withdrawn CRT A",
      "5050 [INATIVO] ATV id=B" + kNotAnswered, "5050 evento ignored ATV B",
      "15000 [CHECK] id=B ATV" + kLeftStanding, "15000 evento check left_request B"},
     true,
     ""},
    // A writer that never ends its record has it looked at 5 s after its
    // first change at the latest, as it stands, not on every change.
    {"RequestChangingWithoutItsEndLineIsToldAfter5s",
     {"-inactive"},
     {write(0, "000-000 = ATV\r\n001-000 = x"), write(1000, "000-000 = ATV\r\n001-000 = xx"),
      write(2000, "000-000 = ATV\r\n001-000 = xxx"), write(3000, "000-000 = ATV\r\n001-000 = xxxx"),
      write(4000, "000-000 = ATV\r\n001-000 = xxxxx"),
      write(5000, "000-000 = ATV\r\n001-000 = xxxxxx")},
     {"5000 [INATIVO] ATV id=xxxxxx" + kNotAnswered, "5000 evento ignored ATV xxxxxx",
      "15000 [CHECK] id=xxxxxx ATV" + kLeftStanding, "15000 evento check left_request xxxxxx"},
     true,
     ""},
    // Switched off while a request stands: a fresh one is taken and answered
    // at once, as any other.
    {"SwitchedOffWithAFreshRequestStandingAnswersIt",
     {"-inactive"},
     {send(0, crt("A")), behave(3000, "active")},
     {"50 [INATIVO] CRT id=A" + kNotAnswered, "50 evento ignored CRT A",
      "3000 comportamento active", "3000 [CRT] id=A valor=1500 centavos", "3000 > intpos.sts CRT A",
      "6500 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294", "6500 > intpos.001 CRT A"},
     false,
     ack("CRT", "A")},
    // Switched off, and replaced by the client's next request before the
    // loop looks again: the manager, active, answers the new one and has
    // nothing to tell of the one it replaced.
    {"SwitchedOffAndReplacedBeforeTheLookAnswersTheNewOne",
     {"-inactive"},
     {send(0, crt("A")), activeThenSend(12000, atv("B"))},
     {"50 [INATIVO] CRT id=A" + kNotAnswered, "50 evento ignored CRT A",
      "10000 [CHECK] id=A CRT" + kLeftStanding, "10000 evento check left_request A",
      "12000 comportamento active", "12000 [ATV] id=B", "12000 > intpos.sts ATV B"},
     false,
     atv("B")},
    // A stale one is what a client gave up on: a sale is not run, as one left
    // from before the start; an ATV is answered whatever its age.
    {"SwitchedOffWithAStaleRequestStandingDropsIt",
     {"-inactive"},
     {send(0, crt("A")), behave(12000, "active")},
     {"50 [INATIVO] CRT id=A" + kNotAnswered, "50 evento ignored CRT A",
      "10000 [CHECK] id=A CRT" + kLeftStanding, "10000 evento check left_request A",
      "12000 comportamento active",
      "12000 [WARN] CRT id=A" + kLeftWhileInactive + ": não executada, apagada",
      "12000 [CHECK] id=A CRT" + kLeftWhileInactive + ", não executada" + kGaveUp},
     false,
     ""},
    {"SwitchedOffWithAStaleAtvStandingAnswersIt",
     {"-inactive"},
     {send(0, atv("A")), behave(12000, "active")},
     {"50 [INATIVO] ATV id=A" + kNotAnswered, "50 evento ignored ATV A",
      "10000 [CHECK] id=A ATV" + kLeftStanding, "10000 evento check left_request A",
      "12000 comportamento active", "12000 [ATV] id=A", "12000 > intpos.sts ATV A"},
     false,
     atv("A")},
    // Switched on at run time: from the next request on. The sale already on
    // the terminal ends and is answered.
    {"SwitchedOnAtRunTime",
     {"-speed", "100"},
     {send(0, crt("A")), behave(60, "inactive"), send(100, atv("B"))},
     {"50 [CRT] id=A valor=1500 centavos", "50 > intpos.sts CRT A", "60 comportamento inactive",
      "85 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294", "85 > intpos.001 CRT A",
      "150 [INATIVO] ATV id=B" + kNotAnswered, "150 evento ignored ATV B",
      "10100 [CHECK] id=B ATV" + kLeftStanding, "10100 evento check left_request B"},
     true,
     ""},
};

class Inactive : public testing::TestWithParam<InactiveCase> {};

TEST_P(Inactive, LeavesRequestsWhereTheyStand) {
  const InactiveCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.emplace_back("-check");
  Loop loop;
  loop.play(c.steps, args);
  EXPECT_EQ(loop.log(), c.log);
  EXPECT_EQ(fs::exists(loop.req() + "/intpos.001"), c.standing);
  EXPECT_EQ(loop.reply("intpos.sts"), c.status);
  EXPECT_FALSE(fs::exists(loop.req() + "/" + kTakenName));
  EXPECT_FALSE(fs::exists(loop.resp() + "/intpos.temp"));
}

INSTANTIATE_TEST_SUITE_P(Loop, Inactive, testing::ValuesIn(kInactiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// How the terminal ends a sale or a cancellation, as a client sees it.
enum class Ending { kApproved, kDenied, kDisconnected, kBusy, kNoAnswer, kUnreadable };

struct AmountCase {
  const char* op;  // "CRT", "CHQ" or "CNC"
  const char* id;
  const char* valor;
  bool amounts;  // started with -amounts
  Ending outcome;
};

void PrintTo(const AmountCase& c, std::ostream* os) {
  *os << c.op << " id=" << c.id << " valor=\"" << c.valor << "\"" << (c.amounts ? " -amounts" : "");
}

const AmountCase kAmountCases[] = {
    // The last two digits of the cents choose; anything else is approved.
    {"CRT", "A", "1000", true, Ending::kApproved},
    {"CRT", "A", "1051", true, Ending::kDenied},
    {"CRT", "A", "1052", true, Ending::kDisconnected},
    {"CRT", "A", "1053", true, Ending::kBusy},
    {"CRT", "A", "1054", true, Ending::kNoAnswer},
    {"CRT", "A", "51", true, Ending::kDenied},
    {"CRT", "A", "0", true, Ending::kApproved},
    // Not a whole number of cents: the terminal cannot charge it.
    {"CRT", "A", "", true, Ending::kUnreadable},
    {"CRT", "A", "12a", true, Ending::kUnreadable},
    {"CRT", "A", "-151", true, Ending::kUnreadable},
    {"CRT", "A", "1055", true, Ending::kApproved},
    {"CNC", "C", "1000", true, Ending::kApproved},
    {"CNC", "C", "1051", true, Ending::kDenied},
    {"CNC", "C", "1052", true, Ending::kDisconnected},
    {"CNC", "C", "1053", true, Ending::kBusy},
    {"CNC", "C", "1054", true, Ending::kNoAnswer},
    {"CNC", "C", "51", true, Ending::kDenied},
    {"CNC", "C", "0", true, Ending::kApproved},
    {"CNC", "C", "", true, Ending::kUnreadable},
    {"CNC", "C", "12a", true, Ending::kUnreadable},
    {"CNC", "C", "-151", true, Ending::kUnreadable},
    // A prefix wins over the amount.
    {"CRT", "OCUPADA_A", "1051", true, Ending::kBusy},
    {"CRT", "NEGA_A", "1000", true, Ending::kDenied},
    {"CNC", "DESCONECTADA_C", "1054", true, Ending::kDisconnected},
    // Without -amounts the amount chooses nothing.
    {"CRT", "A", "1051", false, Ending::kApproved},
    {"CNC", "C", "1054", false, Ending::kApproved},
    {"CRT", "A", "12a", false, Ending::kApproved},
    {"CNC", "C", "", false, Ending::kApproved},
    // A cheque's guarantee ends as a sale does.
    {"CHQ", "Q", "1000", true, Ending::kApproved},
    {"CHQ", "Q", "1051", true, Ending::kDenied},
    {"CHQ", "Q", "1052", true, Ending::kDisconnected},
    {"CHQ", "Q", "1053", true, Ending::kBusy},
    {"CHQ", "Q", "1054", true, Ending::kNoAnswer},
    {"CHQ", "Q", "12a", true, Ending::kUnreadable},
    {"CHQ", "NEGA_Q", "1000", true, Ending::kDenied},
    {"CHQ", "Q", "1051", false, Ending::kApproved},
};

class Amounts : public testing::TestWithParam<AmountCase> {};

TEST_P(Amounts, ChooseHowTheTerminalEnds) {
  const AmountCase& c = GetParam();
  const std::string op = c.op;
  const std::string id = c.id;
  const bool sale = op == "CRT";
  const bool cheque = op == "CHQ";
  const std::string request =
      sale     ? crt(id, c.valor)
      : cheque ? record({{"000-000", "CHQ"}, {"001-000", id}, {"003-000", c.valor}})
               : record({{"000-000", "CNC"},
                         {"001-000", id},
                         {"003-000", c.valor},
                         {"010-000", "STONE"},
                         {"012-000", "39563000000007"},
                         {"022-000", "02022025"},
                         {"023-000", "101010"}});
  std::vector<std::string> args = {"-ops", "all"};
  if (c.amounts) args.emplace_back("-amounts");
  Loop loop;
  loop.play({write(0, request)}, args);

  const std::string tag = "[" + op + "] id=" + id;
  std::vector<std::string> log = {
      "50 " + tag + " valor=" + c.valor + " centavos" +
          (sale || cheque ? "" : " rede=STONE nsu=39563000000007 data=02022025 hora=101010"),
      "50 > intpos.sts " + op + " " + id};
  // An unsuccessful end, 3.5 s or 1 s after the acceptance; `logged` is
  // `msg` as the log shows it (UTF-8).
  const auto failed = [&](int atMs, const std::string& tipo, const std::string& msg,
                          const std::string& logged) {
    log.push_back(std::to_string(atMs) + " " + tag + " FIM: " + logged);
    log.push_back(std::to_string(atMs) + " > intpos.001 " + op + " " + id);
    std::vector<std::pair<std::string, std::string>> fields = {
        {"000-000", op}, {"001-000", id}, {"003-000", c.valor}, {"009-000", "1"}};
    if (!tipo.empty()) fields.emplace_back("011-000", tipo);
    fields.emplace_back("028-000", "000");
    fields.emplace_back("030-000", msg);
    return record(fields);
  };
  std::string final;
  switch (c.outcome) {
    case Ending::kApproved: {
      log.push_back("3550 " + tag + (sale ? " APROVADA" : " APROVADO") +
                    " nsu=39563608672216 aut=R67294");
      log.push_back("3550 > intpos.001 " + op + " " + id);
      KV reply;
      ASSERT_TRUE(parseKVBytes(loop.reply("intpos.001"), &reply).ok());
      EXPECT_EQ(reply.Get("009-000"), "0");
      EXPECT_EQ(reply.Get("003-000"), c.valor);
      EXPECT_EQ(reply.Get("012-000"), "39563608672216");
      if (cheque) {
        EXPECT_EQ(reply.Get("011-000"), "30");
      }
      final = loop.reply("intpos.001");
      break;
    }
    case Ending::kDenied:
      final = failed(3550, "20", kDenied, "Transação negada.");
      break;
    case Ending::kDisconnected:
      final = failed(1050, "", "Maquininha desconectada.", "Maquininha desconectada.");
      break;
    case Ending::kBusy:
      final = failed(1050, "", "Maquininha ocupada.", "Maquininha ocupada.");
      break;
    case Ending::kUnreadable:
      final =
          failed(3550, "",
                 "Valor (003-000) ileg\xedvel: envie em centavos, s\xf3 algarismos (R$ 10,00 = "
                 "1000).",
                 "Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000).");
      break;
    case Ending::kNoAnswer:
      // The terminal is held, as for TIMEOUT_, and nothing comes.
      log.push_back("300050 " + tag + " FIM: sem resposta; maquininha liberada");
      break;
  }
  EXPECT_EQ(loop.log(), log);
  EXPECT_EQ(loop.reply("intpos.sts"), ack(op, id));
  EXPECT_EQ(loop.reply("intpos.001"), final);
}

INSTANTIATE_TEST_SUITE_P(Loop, Amounts, testing::ValuesIn(kAmountCases));

// The kind of an approved sale, by the request's fields or by the amount's
// cents, as the client reads it: every field that tells the kind, and the
// receipt's line that names it. A sale that cannot be made as asked fails after
// a sale's wait, with what is wrong.
struct KindCase {
  const char* name;
  std::vector<std::string> args;  // besides -receipts
  std::string valor;
  std::vector<std::pair<std::string, std::string>> asked;  // the request's fields
  // Approved: the fields that tell the kind, in order; failed: none.
  std::vector<std::pair<std::string, std::string>> kind;
  std::string says;  // approved: the receipt's kind line; failed: "030-000"
};

void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<std::string> kKinds = {"-kinds"};
const std::vector<std::string> kKindsByAmount = {"-kinds", "-amounts"};
using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of a sale in `count` installments of 1000 cents, made on 3 Feb
// 2025, after its "011-000" and "017-000".
Fields installmentsOf1000(int count) {
  Fields fields = {{"018-000", std::to_string(count)}};
  const int months[] = {3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (int i = 0; i < count; i++) {
    fields.emplace_back("019-00" + std::to_string(i + 1),
                        "03" + zeroPadded(static_cast<std::uint64_t>(months[i]), 2) + "2025");
  }
  for (int i = 0; i < count; i++) {
    fields.emplace_back("020-00" + std::to_string(i + 1),
                        std::to_string(1000 / count + (i < 1000 % count ? 1 : 0)));
  }
  for (int i = 0; i < count; i++) fields.emplace_back("021-00" + std::to_string(i + 1), kNsuFirst);
  return fields;
}

// The fields of a sale of 99 cents in 99 installments made on 3 Feb 2025,
// after its "011-000" and "017-000": one cent each, a month apart.
Fields aCentIn99() {
  Fields fields = {{"018-000", "99"}};
  for (int i = 1; i <= 99; i++) {
    const int month = 2 + i;
    fields.emplace_back("019-" + zeroPadded(static_cast<std::uint64_t>(i), 3),
                        "03" + zeroPadded(static_cast<std::uint64_t>((month - 1) % 12 + 1), 2) +
                            std::to_string(2025 + (month - 1) / 12));
  }
  for (int i = 1; i <= 99; i++) {
    fields.emplace_back("020-" + zeroPadded(static_cast<std::uint64_t>(i), 3), "1");
  }
  for (int i = 1; i <= 99; i++) {
    fields.emplace_back("021-" + zeroPadded(static_cast<std::uint64_t>(i), 3), kNsuFirst);
  }
  return fields;
}

constexpr const char* kTooLarge =
    "Valor (003-000) acima do máximo: até 1000000000000 centavos (R$ 10.000.000.000,00).";

Fields with(Fields head, const Fields& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const KindCase kKindCases[] = {
    // By the request's fields.
    {"CreditAtOnce",
     kKinds,
     "1000",
     {{"731-000", "1"}},
     {{"011-000", "10"}, {"018-000", "1"}},
     "VENDA CRÉDITO À VISTA"},
    {"DebitAtOnce",
     kKinds,
     "1000",
     {{"731-000", "2"}, {"732-000", "1"}},
     {{"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    {"CreditIn3ByTheStore",
     kKinds,
     "1000",
     {{"731-000", "1"}, {"732-000", "3"}, {"018-000", "3"}},
     with({{"011-000", "11"}, {"017-000", "0"}}, installmentsOf1000(3)),
     "VENDA CRÉDITO PARCELADO LOJA 3X"},
    {"CreditIn2ByTheAdministrator",
     kKinds,
     "1000",
     {{"732-000", "2"}, {"018-000", "2"}},
     with({{"011-000", "12"}, {"017-000", "1"}}, installmentsOf1000(2)),
     "VENDA CRÉDITO PARCELADO ADM 2X"},
    {"InstallmentsAloneAreByTheStore",
     kKinds,
     "1000",
     {{"018-000", "4"}},
     with({{"011-000", "11"}, {"017-000", "0"}}, installmentsOf1000(4)),
     "VENDA CRÉDITO PARCELADO LOJA 4X"},
    {"DebitInInstallments",
     kKinds,
     "1000",
     {{"731-000", "2"}, {"732-000", "3"}, {"018-000", "2"}},
     with({{"011-000", "22"}}, installmentsOf1000(2)),
     "VENDA DÉBITO PARCELADO 2X"},
    {"PredatedOnItsDate",
     kKinds,
     "1000",
     {{"731-000", "2"}, {"024-000", "15032025"}},
     {{"011-000", "21"}, {"018-000", "1"}, {"024-000", "15032025"}},
     "VENDA DÉBITO PRÉ-DATADO"},
    {"PredatedWithoutADateIs30DaysAhead",
     kKinds,
     "1000",
     {{"732-000", "4"}},
     {{"011-000", "21"}, {"018-000", "1"}, {"024-000", "05032025"}},
     "VENDA DÉBITO PRÉ-DATADO"},
    {"DebitWithCash",
     kKinds,
     "5000",
     {{"708-000", "2000"}},
     {{"011-000", "23"}, {"018-000", "1"}, {"708-000", "2000"}},
     "VENDA DÉBITO À VISTA COM SAQUE"},
    {"DocumentEchoed",
     kKinds,
     "1000",
     {{"002-000", "NF-77"}},
     {{"002-000", "NF-77"}, {"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    {"NoFieldsTodaysApproval",
     kKinds,
     "1062",
     {},
     {{"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    {"FieldsWinOverTheAmount",
     kKindsByAmount,
     "1062",
     {{"731-000", "1"}},
     {{"011-000", "10"}, {"018-000", "1"}},
     "VENDA CRÉDITO À VISTA"},
    {"ZerosChooseNothing",
     kKindsByAmount,
     "1060",
     {{"731-000", "0"}, {"732-000", "0"}, {"708-000", "0"}},
     {{"011-000", "10"}, {"018-000", "1"}},
     "VENDA CRÉDITO À VISTA"},
    // By the amount's cents.
    {"Cents60Credit",
     kKindsByAmount,
     "1060",
     {},
     {{"011-000", "10"}, {"018-000", "1"}},
     "VENDA CRÉDITO À VISTA"},
    {"Cents61Debit",
     kKindsByAmount,
     "1061",
     {},
     {{"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    {"Cents63CreditIn3ByTheStore",
     kKindsByAmount,
     "1063",
     {},
     {{"011-000", "11"},
      {"017-000", "0"},
      {"018-000", "3"},
      {"019-001", "03032025"},
      {"019-002", "03042025"},
      {"019-003", "03052025"},
      {"020-001", "355"},
      {"020-002", "354"},
      {"020-003", "354"},
      {"021-001", kNsuFirst},
      {"021-002", kNsuFirst},
      {"021-003", kNsuFirst}},
     "VENDA CRÉDITO PARCELADO LOJA 3X"},
    {"Cents70PredatedDebit",
     kKindsByAmount,
     "1070",
     {},
     {{"011-000", "21"}, {"018-000", "1"}, {"024-000", "05032025"}},
     "VENDA DÉBITO PRÉ-DATADO"},
    {"Cents71Todays",
     kKindsByAmount,
     "1071",
     {},
     {{"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    {"Cents79CreditIn9ByTheAdministrator",
     kKindsByAmount,
     "1000079",
     {},
     {{"011-000", "12"},       {"017-000", "1"},        {"018-000", "9"},
      {"019-001", "03032025"}, {"019-002", "03042025"}, {"019-003", "03052025"},
      {"019-004", "03062025"}, {"019-005", "03072025"}, {"019-006", "03082025"},
      {"019-007", "03092025"}, {"019-008", "03102025"}, {"019-009", "03112025"},
      {"020-001", "111120"},   {"020-002", "111120"},   {"020-003", "111120"},
      {"020-004", "111120"},   {"020-005", "111120"},   {"020-006", "111120"},
      {"020-007", "111120"},   {"020-008", "111120"},   {"020-009", "111119"},
      {"021-001", kNsuFirst},  {"021-002", kNsuFirst},  {"021-003", kNsuFirst},
      {"021-004", kNsuFirst},  {"021-005", kNsuFirst},  {"021-006", kNsuFirst},
      {"021-007", kNsuFirst},  {"021-008", kNsuFirst},  {"021-009", kNsuFirst}},
     "VENDA CRÉDITO PARCELADO ADM 9X"},
    {"Cents55CancelledByTheCustomer",
     kKindsByAmount,
     "1055",
     {},
     {},
     "Operação cancelada pelo cliente."},
    // Neither option alone lets the amount choose a kind.
    {"AmountsWithoutKinds",
     {"-amounts"},
     "1062",
     {{"731-000", "1"}},
     {{"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    {"KindsWithoutAmounts",
     kKinds,
     "1055",
     {},
     {{"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    // What cannot be made fails, and says why.
    {"NoInstallments",
     kKinds,
     "1000",
     {{"018-000", "0"}},
     {},
     "Quantidade de parcelas (018-000) inválida: de 2 a 99 num parcelado."},
    {"HundredInstallments",
     kKinds,
     "1000",
     {{"018-000", "100"}},
     {},
     "Quantidade de parcelas (018-000) inválida: de 2 a 99 num parcelado."},
    {"InstallmentsNotANumber",
     kKinds,
     "1000",
     {{"018-000", "3x"}},
     {},
     "Quantidade de parcelas (018-000) inválida: de 2 a 99 num parcelado."},
    {"InstallmentFinancingWithoutACount",
     kKinds,
     "1000",
     {{"732-000", "2"}},
     {},
     "Quantidade de parcelas (018-000) inválida: de 2 a 99 num parcelado."},
    {"InstallmentsAtOnce",
     kKinds,
     "1000",
     {{"732-000", "1"}, {"018-000", "3"}},
     {},
     "Parcelas (018-000) só em venda parcelada (732-000 2 ou 3)."},
    {"UnknownCardType",
     kKinds,
     "1000",
     {{"731-000", "3"}},
     {},
     "Tipo de cartão (731-000) não suportado: use 1 crédito ou 2 débito."},
    {"UnknownFinancing",
     kKinds,
     "1000",
     {{"732-000", "5"}},
     {},
     "Tipo de financiamento (732-000) não suportado: use de 1 a 4."},
    {"PredatedInThePast",
     kKinds,
     "1000",
     {{"024-000", "02022025"}},
     {},
     "Data do pré-datado (024-000) inválida: DDMMAAAA, depois de hoje."},
    {"PredatedToday",
     kKinds,
     "1000",
     {{"024-000", "03022025"}},
     {},
     "Data do pré-datado (024-000) inválida: DDMMAAAA, depois de hoje."},
    {"PredatedOnADayThatIsNot",
     kKinds,
     "1000",
     {{"024-000", "29022025"}},
     {},
     "Data do pré-datado (024-000) inválida: DDMMAAAA, depois de hoje."},
    {"PredatedCredit",
     kKinds,
     "1000",
     {{"731-000", "1"}, {"732-000", "4"}},
     {},
     "Pré-datado (024-000, 732-000 4) só no débito, sem parcelas."},
    {"PredatedInInstallments",
     kKinds,
     "1000",
     {{"024-000", "15032025"}, {"732-000", "3"}},
     {},
     "Pré-datado (024-000, 732-000 4) só no débito, sem parcelas."},
    {"CashLargerThanTheAmount",
     kKinds,
     "5000",
     {{"708-000", "5001"}},
     {},
     "Valor do saque (708-000) inválido: centavos, até o valor da venda."},
    {"CashNotCents",
     kKinds,
     "5000",
     {{"708-000", "20,00"}},
     {},
     "Valor do saque (708-000) inválido: centavos, até o valor da venda."},
    {"CashOnCredit",
     kKinds,
     "5000",
     {{"731-000", "1"}, {"708-000", "2000"}},
     {},
     "Saque (708-000) só no débito à vista."},
    {"CashInInstallments",
     kKinds,
     "5000",
     {{"018-000", "2"}, {"708-000", "2000"}},
     {},
     "Saque (708-000) só no débito à vista."},
    {"InstallmentsOfAnAmountNotInCents",
     kKinds,
     "12,50",
     {{"018-000", "2"}},
     {},
     "Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000)."},
    // An amount the terminal cannot read is never charged, whatever is asked.
    {"AmountWithAPoint",
     kKinds,
     "10.00",
     {},
     {},
     "Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000)."},
    {"AmountWithAComma",
     {"-amounts"},
     "10,00",
     {},
     {},
     "Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000)."},
    {"NoAmount",
     kKindsByAmount,
     "",
     {{"731-000", "1"}},
     {},
     "Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000)."},
    {"SignedAmount",
     kKindsByAmount,
     "+1000",
     {},
     {},
     "Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000)."},
    // Whole cents, past the most a receipt shows: refused as such.
    {"AmountPastWhatCentsHold", kKinds, "1000000000000000000", {}, {}, kTooLarge},
    {"InstallmentsOfTooLargeAnAmount", kKindsByAmount, "1000000000062", {}, {}, kTooLarge},
    // At least a cent an installment.
    {"ACentIn99Installments",
     kKinds,
     "1",
     {{"018-000", "99"}},
     {},
     "Valor (003-000) menor que as parcelas (018-000): ao menos 1 centavo por parcela."},
    {"NinetyEightCentsIn99Installments",
     kKinds,
     "98",
     {{"732-000", "2"}, {"018-000", "99"}},
     {},
     "Valor (003-000) menor que as parcelas (018-000): ao menos 1 centavo por parcela."},
    {"NinetyNineCentsIn99Installments",
     kKinds,
     "99",
     {{"018-000", "99"}},
     with({{"011-000", "11"}, {"017-000", "0"}}, aCentIn99()),
     "VENDA CRÉDITO PARCELADO LOJA 99X"},
    // No more than a receipt shows, before anything else is looked at,
    // under -receipts alone too; leading zeros do not count.
    {"AmountOfTwentyDigits", kKinds, "12345678901234567890", {}, {}, kTooLarge},
    {"AmountOfTwentyDigitsWithCash",
     kKinds,
     "12345678901234567890",
     {{"708-000", "100"}},
     {},
     kTooLarge},
    {"AmountOfTwentyDigitsWithReceiptsAlone", {}, "12345678901234567890", {}, {}, kTooLarge},
    {"AmountACentAboveTheLargest", kKinds, "1000000000001", {{"731-000", "1"}}, {}, kTooLarge},
    {"LargestAmount",
     kKinds,
     "1000000000000",
     {},
     {{"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    {"LargestAmountAfterLeadingZeros",
     kKinds,
     "0000000000001000000000000",
     {},
     {{"011-000", "20"}, {"018-000", "1"}},
     "VENDA DÉBITO À VISTA"},
    // A pre-dated debit at most a year ahead, as card networks take them.
    {"PredatedAYearAhead",
     kKinds,
     "1000",
     {{"024-000", "03022026"}},
     {{"011-000", "21"}, {"018-000", "1"}, {"024-000", "03022026"}},
     "VENDA DÉBITO PRÉ-DATADO"},
    {"PredatedAYearAndADayAhead",
     kKinds,
     "1000",
     {{"024-000", "04022026"}},
     {},
     "Data do pré-datado (024-000) distante demais: até um ano depois de hoje."},
    {"PredatedNearly8000YearsAhead",
     kKinds,
     "1000",
     {{"024-000", "31129999"}},
     {},
     "Data do pré-datado (024-000) distante demais: até um ano depois de hoje."},
    // An identifier's prefix and cents 51 to 54 still come first.
    {"PrefixWins", kKinds, "1000", {{"731-000", "3"}}, {}, "Transação negada."},
    {"Cents52Win", kKindsByAmount, "1052", {{"731-000", "1"}}, {}, "Maquininha desconectada."},
};

class Kinds : public testing::TestWithParam<KindCase> {};

TEST_P(Kinds, ChooseTheApprovalsFieldsAndReceipt) {
  const KindCase& c = GetParam();
  const std::string id = std::string(c.name) == "PrefixWins" ? "NEGA_K" : "K";
  Fields request = {{"000-000", "CRT"}, {"001-000", id}, {"003-000", c.valor}};
  request.insert(request.end(), c.asked.begin(), c.asked.end());
  std::vector<std::string> args = c.args;
  args.emplace_back("-receipts");
  Loop loop;
  loop.play({write(0, record(request))}, args);

  KV reply;
  ASSERT_TRUE(parseKVBytes(loop.reply("intpos.001"), &reply).ok());
  EXPECT_EQ(reply.Get("001-000"), id);
  EXPECT_EQ(reply.Get("003-000"), c.valor);
  const std::string& last = loop.log().back();
  if (c.kind.empty()) {
    EXPECT_EQ(reply.Get("009-000"), "1");
    EXPECT_EQ(reply.Get("030-000"), c.says);
    EXPECT_EQ(reply.Get("028-000"), "000");
    EXPECT_EQ(reply.Has("011-000"), c.says == "Transação negada.");
    // The customer is told of a denial and of their own cancellation.
    const bool kinds = std::find(c.args.begin(), c.args.end(), "-kinds") != c.args.end();
    std::string customer;
    if (kinds && c.says == "Transação negada.") customer = "Transação negada.";
    if (kinds && c.says == "Operação cancelada pelo cliente.") customer = "Operação cancelada.";
    EXPECT_EQ(reply.Get("031-000"), customer);
    // After a sale's wait, as the terminal ends it (a disconnection sooner).
    const std::string at = c.says == "Maquininha desconectada." ? "1050" : "3550";
    ASSERT_GE(loop.log().size(), 2u);
    EXPECT_EQ(loop.log()[loop.log().size() - 2], at + " [CRT] id=" + id + " FIM: " + c.says);
    EXPECT_EQ(last, at + " > intpos.001 CRT " + id);
    return;
  }
  EXPECT_EQ(reply.Get("009-000"), "0");
  Fields told;
  for (const std::string& key : reply.keys) {
    for (const char* field : {"002", "011", "017", "018", "019", "020", "021", "024", "708"}) {
      if (key.compare(0, 3, field) == 0) told.emplace_back(key, reply.Get(key));
    }
  }
  EXPECT_EQ(told, c.kind);
  // Both copies of the receipt name the kind where a sale's always did.
  EXPECT_EQ(reply.Get("713-005"), "\"" + c.says + "\"");
  EXPECT_EQ(reply.Get("715-005"), "\"" + c.says + "\"");
  // The installments add up to the amount.
  std::uint64_t sum = 0;
  for (const auto& [key, value] : told) {
    if (key.compare(0, 3, "020") == 0) sum += std::stoull(value);
  }
  if (reply.Get("018-000") != "1") {
    EXPECT_EQ(std::to_string(sum), c.valor);
  }
  // Under -kinds the invoice's card data, agreeing with the kind and the
  // receipt; without it, none.
  if (std::find(c.args.begin(), c.args.end(), "-kinds") != c.args.end()) {
    EXPECT_EQ(invoiceFieldsProblems(reply.m), "");
  } else {
    for (const char* key : {"004-000", "010-001", "014-000", "016-000", "600-000", "603-000"}) {
      EXPECT_FALSE(reply.Has(key)) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loop, Kinds, testing::ValuesIn(kKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the point of sale says it can do ("706-000") shapes a sale under
// -kinds: a short customer copy (16), the copies given on their own (8), no
// cash without change (1); a value that is no sum of the flags is warned
// about and ignored. Every approval is, less what the flags add, the one the
// same request without "706-000" gets; without -kinds "706-000" is not read.
struct CapabilityCase {
  const char* name;
  std::vector<std::string> args;
  Fields request;  // with "706-000"; the same without it is the comparison
  bool shortCopy, separate;
  std::string refused;  // "030-000" of a refusal; "" when approved
  std::string warned;   // the log's warning, without its time; "" for none
};

void PrintTo(const CapabilityCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<std::string> kRealSpeed = {"-real", "-speed", "100"};
const std::vector<std::string> kCancellations = {"-ops", "all", "-kinds", "-receipts"};

const CapabilityCase kCapabilityCases[] = {
    {"ShortCopy",
     kRealSpeed,
     {{"000-000", "CRT"}, {"001-000", "K"}, {"003-000", "1000"}, {"706-000", "20"}},
     true,
     false,
     "",
     ""},
    {"SeparateCopies",
     kRealSpeed,
     {{"000-000", "CRT"}, {"001-000", "K"}, {"003-000", "1000"}, {"706-000", "12"}},
     false,
     true,
     "",
     ""},
    {"EveryFlag",
     kRealSpeed,
     {{"000-000", "CRT"},
      {"001-000", "K"},
      {"003-000", "5000"},
      {"706-000", "255"},
      {"708-000", "2000"}},
     true,
     true,
     "",
     ""},
    {"NoChangeNoCash",
     kRealSpeed,
     {{"000-000", "CRT"},
      {"001-000", "K"},
      {"003-000", "5000"},
      {"706-000", "28"},
      {"708-000", "2000"}},
     false,
     false,
     "Saque não permitido: a automação não dá troco (706-000).",
     ""},
    {"NoChangeWithoutCash",
     kRealSpeed,
     {{"000-000", "CRT"}, {"001-000", "K"}, {"003-000", "5000"}, {"706-000", "4"}},
     false,
     false,
     "",
     ""},
    {"NotANumber",
     kRealSpeed,
     {{"000-000", "CRT"},
      {"001-000", "K"},
      {"003-000", "5000"},
      {"706-000", "sim"},
      {"708-000", "2000"}},
     false,
     false,
     "",
     "[WARN] CRT id=K: 706-000 \"sim\" ignorado: não é uma soma de 0 a 255"},
    {"OutOfRange",
     kRealSpeed,
     {{"000-000", "CRT"}, {"001-000", "K"}, {"003-000", "5000"}, {"706-000", "256"}},
     false,
     false,
     "",
     "[WARN] CRT id=K: 706-000 \"256\" ignorado: não é uma soma de 0 a 255"},
    {"Cancellation",
     kCancellations,
     {{"000-000", "CNC"},
      {"001-000", "C"},
      {"003-000", "1500"},
      {"010-000", "STONE"},
      {"012-000", "39563000000007"},
      {"706-000", "24"}},
     true,
     true,
     "",
     ""},
    {"NotReadWithoutKinds",
     {"-receipts", "-ops", "all"},
     {{"000-000", "CRT"},
      {"001-000", "K"},
      {"003-000", "5000"},
      {"706-000", "zero"},
      {"708-000", "2000"}},
     false,
     false,
     "",
     ""},
};

class Capabilities : public testing::TestWithParam<CapabilityCase> {};

TEST_P(Capabilities, ShapeTheSale) {
  const CapabilityCase& c = GetParam();
  Fields without;
  for (const auto& field : c.request) {
    if (field.first != "706-000") without.push_back(field);
  }
  // One loop at a time: a loop takes the log and the test's directories.
  const auto run = [&](const Fields& request, std::vector<std::string>* log) {
    Loop loop;
    loop.play({write(0, record(request))}, c.args);
    if (log != nullptr) *log = loop.log();
    return loop.reply("intpos.001");
  };
  std::vector<std::string> log;
  KV reply, expected;
  ASSERT_TRUE(parseKVBytes(run(c.request, &log), &reply).ok());
  ASSERT_TRUE(parseKVBytes(run(without, nullptr), &expected).ok());
  if (!c.refused.empty()) {
    EXPECT_EQ(reply.Get("009-000"), "1");
    EXPECT_EQ(reply.Get("030-000"), c.refused);
    EXPECT_EQ(expected.Get("009-000"), "0");  // what it asks is fine otherwise
    return;
  }
  EXPECT_EQ(reply.Get("009-000"), "0");
  EXPECT_EQ(reply.Get("710-000"), c.shortCopy ? "005" : "");
  EXPECT_EQ(reply.Has("711-005"), c.shortCopy);
  EXPECT_EQ(reply.Get("737-000"), c.separate ? "3" : "");
  Fields rest;
  for (const std::string& key : reply.keys) {
    if (key != "710-000" && key.compare(0, 4, "711-") != 0 && key != "737-000") {
      rest.emplace_back(key, reply.Get(key));
    }
  }
  Fields same;
  for (const std::string& key : expected.keys) same.emplace_back(key, expected.Get(key));
  EXPECT_EQ(rest, same);
  const auto warning = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find("[WARN]") != std::string::npos;
  });
  if (c.warned.empty()) {
    EXPECT_EQ(warning, log.end()) << testing::PrintToString(log);
  } else {
    ASSERT_NE(warning, log.end()) << testing::PrintToString(log);
    EXPECT_EQ(warning->substr(warning->find(' ') + 1), c.warned);
  }
}

INSTANTIATE_TEST_SUITE_P(Loop, Capabilities, testing::ValuesIn(kCapabilityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Under -real a cancellation of a sale the ledger knows names the sale's
// time (026-000, as its 015-000 said it) and its network's CNPJ.
TEST(Loop, CancellationNamesTheSalesTime) {
  Loop loop;
  loop.play({send(0, crt("A", "1000")),
             send(200, record({{"000-000", "CNF"},
                               {"001-000", "B"},
                               {"010-000", "STONE"},
                               {"012-000", kNsuFirst},
                               {"027-000", "7822|R67294|R67294"}})),
             send(300, record({{"000-000", "CNC"},
                               {"001-000", "C"},
                               {"003-000", "1000"},
                               {"010-000", "STONE"},
                               {"012-000", kNsuFirst},
                               {"022-000", "03022025"},
                               {"023-000", "140509"}}))},
            kRealSpeed);
  EXPECT_EQ(loop.states(), (std::vector<std::string>{"cancelled", "pending"}));
  KV reply;
  ASSERT_TRUE(parseKVBytes(loop.reply("intpos.001"), &reply).ok());
  EXPECT_EQ(reply.Get("000-000"), "CNC");
  EXPECT_EQ(reply.Get("009-000"), "0");
  EXPECT_EQ(reply.Get("026-000"), "0302140509");
  EXPECT_TRUE(invoiceCnpjHolds(reply.Get("600-000"))) << reply.Get("600-000");
  EXPECT_EQ(reply.Get("010-001"), reply.Get("600-000"));
  EXPECT_EQ(reply.Get("014-000"), invoiceBatchOf(reply.Get("022-000")));
  EXPECT_EQ(reply.Get("016-000"), reply.Get("015-000"));
}

// Under -any-case any spelling of intpos.001 is the request; two at once are
// taken one after the other, in the order noticed, each debounced from when
// its turn comes. Other names stay ignored.
TEST(Loop, SpellingsTakenInTurn) {
  if (Loop().namesFoldCase()) GTEST_SKIP() << "one file, whatever its spelling";
  const struct {
    std::vector<std::string> args;
    std::vector<Step> steps;
    std::vector<std::string> log;
  } cases[] = {
      {{"-any-case"},
       {{0, Step::Kind::kSend, atv("A"), "IntPos.001"}},
       {"50 [ATV] id=A", "50 > intpos.sts ATV A"}},
      {{},
       {{0, Step::Kind::kSend, atv("A"), "IntPos.001"}, {10, Step::Kind::kSend, atv("B")}},
       {"60 [ATV] id=B", "60 > intpos.sts ATV B"}},
      {{"-real", "-any-case=false"}, {{0, Step::Kind::kSend, atv("A"), "INTPOS.001"}}, {}},
      // Changes lost: every spelling is looked at again.
      {{"-any-case"},
       {{0, Step::Kind::kOverflow, atv("A"), "IntPos.001"}},
       {"50 [ATV] id=A", "50 > intpos.sts ATV A"}},
      {{}, {{0, Step::Kind::kOverflow, atv("A"), "IntPos.001"}}, {}},
      // The second waits for the first, then for its own stillness.
      {{"-any-case"},
       {{0, Step::Kind::kSend, atv("A"), "INTPOS.001"},
        {10, Step::Kind::kSend, atv("B"), "IntPos.001"},
        {20, Step::Kind::kSend, atv("C")},
        {30, Step::Kind::kSend, atv("D"), "IntPos.001"}},
       {"50 [ATV] id=A", "50 > intpos.sts ATV A", "100 [ATV] id=D", "100 > intpos.sts ATV D",
        "150 [ATV] id=C", "150 > intpos.sts ATV C"}},
      // Changes to the one under way are its own, however long it waits.
      {{"-real"},
       {{0, Step::Kind::kWrite, "000-000 = ATV\r\n001-000 = A\r\n", "IntPos.001"},
        {10, Step::Kind::kSend, atv("B"), "intpos.001"},
        {1000, Step::Kind::kWrite, atv("A"), "IntPos.001"}},
       {"1050 [ATV] id=A", "1050 > intpos.sts ATV A", "1100 [ATV] id=B",
        "1100 > intpos.sts ATV B"}},
      {{"-any-case"},
       {{0, Step::Kind::kSend, atv("T"), "IntPos.tmp"},
        {10, Step::Kind::kSend, atv("N"), "intpos.002"},
        {20, Step::Kind::kSend, atv("G"), ".IntPos.001.gp"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Loop loop;
    loop.play(c.steps, c.args);
    std::vector<std::string> log;
    for (const std::string& line : loop.log()) {
      if (line.find("[ATV]") != std::string::npos || line.find(" > ") != std::string::npos) {
        log.push_back(line);
      }
    }
    EXPECT_EQ(log, c.log);
  }
}

// Under -inactive two spellings are two requests of their clients, each
// left standing and reported on its own; switched off, both are looked at.
TEST(Loop, InactiveLeavesEachSpellingStanding) {
  if (Loop().namesFoldCase()) GTEST_SKIP() << "one file, whatever its spelling";
  Loop loop;
  loop.play({{0, Step::Kind::kSend, crt("A"), "IntPos.001"},
             {3000, Step::Kind::kSend, atv("B"), "INTPOS.001"},
             behave(20000, "active")},
            {"-inactive", "-any-case", "-check"});
  EXPECT_EQ(loop.log(),
            (std::vector<std::string>{
                "50 [INATIVO] CRT id=A" + kNotAnswered, "50 evento ignored CRT A",
                "3050 [INATIVO] ATV id=B" + kNotAnswered, "3050 evento ignored ATV B",
                "10000 [CHECK] id=A CRT" + kLeftStanding, "10000 evento check left_request A",
                "13000 [CHECK] id=B ATV" + kLeftStanding, "13000 evento check left_request B",
                "20000 comportamento active", "20000 [ATV] id=B", "20000 > intpos.sts ATV B",
                std::string("20050 [WARN] CRT id=A deixada em REQ enquanto o gerenciador ") +
                    "estava inativo (alterada há 20 s): não executada, apagada",
                std::string("20050 [CHECK] id=A CRT deixada em REQ enquanto o gerenciador ") +
                    "estava inativo (alterada há 20 s), não executada" + kGaveUp}));
  EXPECT_TRUE(fs::is_empty(loop.req()));
}

// Under -check each spelling is told of when it was written in place,
// whether it was under way or waited its turn then, and only then.
TEST(Loop, WrittenInPlaceIsToldOfEachSpelling) {
  if (Loop().namesFoldCase()) GTEST_SKIP() << "one file, whatever its spelling";
  const std::string told = " ATV escrita direto em intpos.001 (mudou depois de aparecer)";
  const struct {
    std::vector<Step> steps;
    std::vector<std::string> checks;
  } cases[] = {
      {{{0, Step::Kind::kWrite, atv("A"), "INTPOS.001"},
        {10, Step::Kind::kWrite, atv("B"), "IntPos.001"},
        {20, Step::Kind::kSend, atv("C"), "intpos.001"}},
       {"[CHECK] id=A" + told, "[CHECK] id=B" + told}},
      {{{0, Step::Kind::kSend, atv("A"), "INTPOS.001"},
        {10, Step::Kind::kWrite, atv("B"), "IntPos.001"},
        {20, Step::Kind::kSend, atv("C"), "intpos.001"}},
       {"[CHECK] id=B" + told}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.checks));
    Loop loop;
    loop.play(c.steps, {"-check", "-any-case"});
    std::vector<std::string> checks;
    for (const std::string& line : loop.checks()) {
      const size_t at = line.find(told);
      if (at != std::string::npos) checks.push_back(line.substr(0, at + told.size()));
    }
    EXPECT_EQ(checks, c.checks);
  }
}

// What stands in REQ at start is looked at as if just written, under
// -any-case at every spelling, oldest first, each found one left over when
// stale; a REQ with more entries than are read says so, and the lower-case
// name is looked at all the same.
TEST(Loop, RequestsFoundAtStartAtEverySpelling) {
  if (Loop().namesFoldCase()) GTEST_SKIP() << "one file, whatever its spelling";
  const struct {
    std::vector<std::string> args;
    std::vector<std::tuple<std::string, std::string, int>> found;  // name, content, age in s
    size_t maxListed;
    std::vector<std::string> log;  // "REQ" for the request directory
    std::vector<std::string> standing;
  } cases[] = {
      {{"-any-case"},
       {{"IntPos.001", atv("B"), 3},
        {"INTPOS.001", atv("A"), 5},
        {"intpos.001", atv("C"), 1},
        {"IntPos.tmp", atv("T"), 9}},
       kMaxListed,
       {"50 [ATV] id=A", "100 [ATV] id=B", "150 [ATV] id=C"},
       {"IntPos.tmp"}},
      {{"-any-case"},
       {{"IntPos.001", crt("OLD"), 20}, {"INTPOS.001", crt("NEW"), 1}},
       kMaxListed,
       {"50 [WARN] CRT id=OLD deixada em REQ de antes do início (alterada há 20 s): não "
        "executada, apagada",
        "100 [CRT] id=NEW valor=1500 centavos"},
       {}},
      {{},
       {{"IntPos.001", atv("B"), 3}, {"intpos.001", atv("C"), 1}},
       kMaxListed,
       {"50 [ATV] id=C"},
       {"IntPos.001"}},
      {{"-any-case"},
       {{"intpos.001", atv("C"), 1}, {"a", "", 1}, {"b", "", 1}, {"c", "", 1}},
       3,
       {"0 [WARN] REQ tem mais de 3 entradas: outras grafias de intpos.001 além das lidas só são "
        "vistas quando mudarem",
        "50 [ATV] id=C"},
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.log));
    Loop loop;
    for (const auto& [name, content, age] : c.found) {
      const fs::path path = fs::path(loop.req()) / name;
      std::ofstream(path, std::ios::binary) << content;
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
    loop.play({}, c.args, [&c](GP& gp) {
      gp.maxListed = c.maxListed;
      gp.Begin();
    });
    std::vector<std::string> log;
    for (const std::string& line : loop.log()) {
      if (line.find(" > ") != std::string::npos || line.find("APROVADA") != std::string::npos) {
        continue;
      }
      std::string shown = line;
      const size_t at = shown.find(loop.req());
      if (at != std::string::npos) shown.replace(at, loop.req().size(), "REQ");
      log.push_back(shown);
    }
    EXPECT_EQ(log, c.log);
    std::vector<std::string> standing;
    for (const auto& entry : fs::directory_iterator(loop.req()))
      standing.push_back(entry.path().filename().string());
    std::sort(standing.begin(), standing.end());
    EXPECT_EQ(standing, c.standing);
  }
}

// The replies go under the names -reply-names gives, and "reply left"
// looks at those.
// The end of a reply_left finding's text.
const char* const kLeftInResp =
    " de uma resposta anterior ainda em RESP: leia cada resposta e apague-a antes de enviar a "
    "próxima requisição";

TEST(Loop, RepliesUnderTheNamesGiven) {
  Loop loop;
  loop.play({send(0, crt("NEGA_A", "1000")), {4000, Step::Kind::kSendKeepingReplies, atv("B")}},
            {"-check", "-reply-names", "IntPos.Sts,IntPos.001"});
  EXPECT_EQ(loop.log(),
            (std::vector<std::string>{
                "50 [CRT] id=NEGA_A valor=1000 centavos", "50 > IntPos.Sts CRT NEGA_A",
                "3550 [CRT] id=NEGA_A FIM: Transação negada.", "3550 > IntPos.001 CRT NEGA_A",
                "4050 [ATV] id=B", "4050 > IntPos.Sts ATV B",
                // The ledger's lines follow the request's handling.
                std::string("4050 [CHECK] id=B ATV chegou com IntPos.Sts") + kLeftInResp,
                std::string("4050 [CHECK] id=B ATV chegou com IntPos.001") + kLeftInResp}));
  if (loop.namesFoldCase()) return;  // the names below are the same files
  EXPECT_EQ(loop.reply("intpos.sts"), "");
  EXPECT_EQ(loop.reply("intpos.001"), "");
}

// A sale or cancellation whose amount is not a whole number of cents: a
// manager that reads amounts (steers by it, splits it or prints it) refuses
// it as impossible, even where a tester queued or chose an approval; the
// plain one passes it on unread, as it always did.
TEST(Loop, UnreadableAmountsAreRefusedWhereAmountsAreRead) {
  const std::string refusal =
      "Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000).";
  const struct {
    std::vector<std::string> args;
    const char* op;
    const char* valor;
    bool refused;
    const char* tester = "";  // "queue" or "choose": the tester asks for an approval
  } cases[] = {
      {{}, "CRT", "10,00", false},
      {{"-ops", "all"}, "CNC", "10.00", false},
      {{"-receipts"}, "CRT", "", true},
      {{"-real"}, "CRT", "10,00", true},
      {{"-real"}, "CNC", "-1500", true},
      {{"-ops", "all", "-amounts"}, "CNC", "", true},
      {{"-real", "-amounts=false", "-kinds=false", "-receipts=false"}, "CRT", "10.00", false},
      {{"-real"}, "CRT", "1000", false},
      {{"-web", "0", "-receipts"}, "CRT", "10.00", true, "queue"},
      {{"-web", "0", "-real"}, "CRT", "1000", false, "queue"},
      {{"-web", "0"}, "CRT", "10.00", false, "queue"},
      {{"-web", "0", "-interactive", "-real"}, "CRT", "10,00", true, "choose"},
      {{"-web", "0", "-interactive", "-real"}, "CRT", "1000", false, "choose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.op + " " + c.valor + " " + c.tester);
    Fields request = {{"000-000", c.op}, {"001-000", "V"}, {"003-000", c.valor}};
    if (std::string(c.op) == "CNC") {
      request.insert(request.end(), {{"010-000", "STONE"}, {"012-000", "39563000000007"}});
    }
    std::vector<Step> steps;
    if (std::string(c.tester) == "queue") steps.push_back(queue(0, "approve"));
    steps.push_back(write(100, record(request)));
    if (std::string(c.tester) == "choose") steps.push_back(choose(1000, "approve"));
    Loop loop;
    loop.play(steps, c.args);
    if (std::string(c.tester) == "choose") {
      // The page's approval is refused; the terminal ends the sale as it
      // would have, or the tester is waited for.
      const bool chosen = std::count(loop.log().begin(), loop.log().end(),
                                     "1000 escolha approve: nenhuma operação") == 0;
      EXPECT_EQ(chosen, !c.refused) << testing::PrintToString(loop.log());
      continue;
    }
    KV reply;
    ASSERT_TRUE(parseKVBytes(loop.reply("intpos.001"), &reply).ok());
    EXPECT_EQ(reply.Get("000-000"), c.op);
    if (c.refused) {
      EXPECT_EQ(reply.Get("009-000"), "1");
      EXPECT_EQ(reply.Get("030-000"), refusal);
      EXPECT_FALSE(reply.Has("027-000"));
    } else {
      EXPECT_EQ(reply.Get("009-000"), "0");
    }
  }
}

// The point of sale's own fields: logged and journaled once per change,
// whatever request brings them, cut and printable.
TEST(Loop, ClientIdentityIsToldOncePerChange) {
  const auto atvWith = [](const std::string& id,
                          std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {{"000-000", "ATV"}, {"001-000", id}});
    return record(fields);
  };
  const std::vector<std::pair<std::string, std::string>> whole = {{"701-000", "PDV Tolvenk v1.2"},
                                                                  {"716-000", "Loja X"},
                                                                  {"735-000", "PDV Tolvenk"},
                                                                  {"736-000", "1.2"},
                                                                  {"738-000", "4567"}};
  const std::string hostile = "N\x1b[2J" + std::string(100, 'x');
  Loop loop;
  loop.play({send(0, atvWith("a", whole)), send(100, atvWith("b", whole)),
             send(200, atvWith("c", {})), send(300, atvWith("d", {{"736-000", "1.3"}})),
             send(400, atvWith("e", {{"735-000", hostile}}))},
            {"-check"});
  const std::string cut = "N\\x1b[2J" + std::string(59, 'x') + "\u2026 [105 bytes]";
  const std::string told =
      "50 [INFO] Automação: PDV Tolvenk 1.2 (certificação 4567), empresa Loja X, 701-000 PDV "
      "Tolvenk v1.2";
  EXPECT_EQ(loop.log(),
            (std::vector<std::string>{
                told, "50 [ATV] id=a", "50 > intpos.sts ATV a", "150 [ATV] id=b",
                "150 > intpos.sts ATV b", "250 [ATV] id=c", "250 > intpos.sts ATV c",
                "350 [INFO] Automação: 1.3", "350 [ATV] id=d", "350 > intpos.sts ATV d",
                "450 [INFO] Automação: " + cut, "450 [ATV] id=e", "450 > intpos.sts ATV e"}));
  EXPECT_EQ(std::count_if(loop.events().begin(), loop.events().end(),
                          [](const std::string& event) {
                            return event.find(" client ") != std::string::npos;
                          }),
            3);
}

// A cheque's guarantee: acknowledged at once, approved on the terminal as a
// sale, with the guarantee's fields and, under -receipts, its receipt.
TEST(Loop, ChequeGuaranteeWithItsReceipt) {
  Loop loop;
  loop.play({send(0, record({{"000-000", "CHQ"}, {"001-000", "Q"}, {"003-000", "123456"}}))},
            {"-ops", "all", "-receipts", "-speed", "100"});
  const std::vector<std::string> body = {"TOLVENK",
                                         "TERMINAL TOLVENK0001",
                                         "TELECHEQUE",
                                         "GARANTIA DE CHEQUE",
                                         "VALOR R$ 1.234,56",
                                         "03/02/2025 14:05:09",
                                         "NSU 39563608672216 AUT R67294",
                                         "CHEQUE GARANTIDO"};
  std::vector<std::string> customer = body, merchant = body;
  customer.emplace_back("VIA CLIENTE");
  merchant.emplace_back("VIA ESTABELECIMENTO");
  std::vector<std::string> whole = customer;
  whole.emplace_back("");
  whole.insert(whole.end(), merchant.begin(), merchant.end());
  std::vector<std::pair<std::string, std::string>> fields = {{"000-000", "CHQ"},
                                                             {"001-000", "Q"},
                                                             {"003-000", "123456"},
                                                             {"009-000", "0"},
                                                             {"010-000", "TELECHEQUE"},
                                                             {"011-000", "30"},
                                                             {"012-000", kNsuFirst},
                                                             {"013-000", "R67294"},
                                                             {"022-000", "03022025"},
                                                             {"023-000", "140509"},
                                                             {"027-000", "7822|R67294|R67294"}};
  const auto lines = [&fields](const std::string& count, const std::string& key,
                               const std::vector<std::string>& text) {
    fields.emplace_back(count, zeroPadded(text.size(), 3));
    for (size_t i = 0; i < text.size(); i++) {
      fields.emplace_back(key + "-" + zeroPadded(i + 1, 3), "\"" + text[i] + "\"");
    }
  };
  lines("028-000", "029", whole);
  fields.emplace_back("030-000", "Cheque garantido.");
  lines("712-000", "713", customer);
  lines("714-000", "715", merchant);
  EXPECT_EQ(loop.log(),
            (std::vector<std::string>{
                "50 [CHQ] id=Q valor=123456 centavos", "50 > intpos.sts CHQ Q",
                "85 [CHQ] id=Q APROVADO nsu=39563608672216 aut=R67294", "85 > intpos.001 CHQ Q"}));
  EXPECT_EQ(loop.reply("intpos.sts"), ack("CHQ", "Q"));
  EXPECT_EQ(loop.reply("intpos.001"), record(fields));
}

// Served only when asked for: the default operations leave it out, as a
// manager without a cheque network does.
TEST(Loop, ChequeGuaranteeOutsideTheOperationsIsUnknown) {
  Loop loop;
  loop.play({send(0, record({{"000-000", "CHQ"}, {"001-000", "Q"}, {"003-000", "1000"}}))});
  EXPECT_EQ(loop.log(), (std::vector<std::string>{"50 [WARN] Operação desconhecida: \"CHQ\""}));
}

// A cancellation of a sale in installments is a cancellation as any other:
// the sale, confirmed, is cancelled, and the client confirms that too.
TEST(Loop, CancellationOfASaleInInstallments) {
  Loop loop;
  const std::string sale = record({{"000-000", "CRT"},
                                   {"001-000", "A"},
                                   {"003-000", "1000"},
                                   {"732-000", "3"},
                                   {"018-000", "3"}});
  loop.play({send(0, sale),
             send(200, record({{"000-000", "CNF"},
                               {"001-000", "B"},
                               {"010-000", "STONE"},
                               {"012-000", kNsuFirst},
                               {"027-000", "7822|R67294|R67294"}})),
             send(300, record({{"000-000", "CNC"},
                               {"001-000", "C"},
                               {"003-000", "1000"},
                               {"010-000", "STONE"},
                               {"012-000", kNsuFirst},
                               {"022-000", "03022025"},
                               {"023-000", "140509"}})),
             send(500, record({{"000-000", "CNF"},
                               {"001-000", "D"},
                               {"010-000", "STONE"},
                               {"012-000", "39563736181190"},
                               {"027-000", "10277|R71854|R71854"}}))},
            {"-real", "-speed", "100"});
  EXPECT_EQ(loop.states(), (std::vector<std::string>{"cancelled", "confirmed"}));
  EXPECT_TRUE(loop.checks().empty()) << testing::PrintToString(loop.checks());
  EXPECT_NE(std::find(loop.log().begin(), loop.log().end(),
                      "85 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294 tipo=11 parcelas=3"),
            loop.log().end())
      << testing::PrintToString(loop.log());
}

// The first two approvals of a fresh manager.
const std::string kNsu1 = "39563608672216", kData1 = "7822|R67294|R67294";
const std::string kNsu2 = "39563736181190", kData2 = "10277|R71854|R71854";

// A CNF or NCN of the approval with `nsu` and `dados`.
std::string decision(const std::string& op, const std::string& id, const std::string& dados,
                     const std::string& nsu) {
  return record({{"000-000", op},
                 {"001-000", id},
                 {"010-000", "STONE"},
                 {"012-000", nsu},
                 {"027-000", dados}});
}
// A CNC of R$ 10,00 of the sale with `nsu`.
std::string cancel(const std::string& id, const std::string& nsu) {
  return record({{"000-000", "CNC"},
                 {"001-000", id},
                 {"003-000", "1000"},
                 {"010-000", "STONE"},
                 {"012-000", nsu},
                 {"022-000", "03022025"},
                 {"023-000", "140509"}});
}

struct LedgerCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> states;  // of the operations, in order, at the end
  std::vector<std::string> checks;  // each [CHECK] line begins with one, in order
  std::string final030;             // "030-000" of the final response left, if any
  // The summary at the stop, when it is the point of the case.
  std::vector<std::string> summary = {};
  std::vector<std::string> options = {};  // beside -ops all -check -speed 100
};

void PrintTo(const LedgerCase& c, std::ostream* os) {
  *os << c.name;
}

// Under -check at -speed 100: a sale approved 35 ms after it is taken, a
// cancellation too; every step below comes after the last one's end.
const LedgerCase kLedgerCases[] = {
    {"ApprovedThenCnf",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", kData1, kNsu1))},
     {"confirmed"},
     {},
     ""},
    {"ApprovedThenNcn",
     {send(0, crt("A", "1000")), send(200, decision("NCN", "B", kData1, kNsu1))},
     {"undone"},
     {},
     ""},
    // Without 027-000 the NSU names it.
    {"CnfByNsuAlone",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", "", kNsu1))},
     {"confirmed"},
     {},
     ""},
    {"NextOperationUndoesAnUnconfirmedSale",
     {send(0, crt("A", "1000")), send(200, crt("B", "1000"))},
     {"undone", "pending"},
     {"[CHECK] id=A CRT aprovada sem CNF nem NCN antes da próxima operação (CRT id=B): desfeita"},
     ""},
    {"NextAdmUndoesToo",
     {send(0, crt("A", "1000")), send(200, record({{"000-000", "ADM"}, {"001-000", "D"}}))},
     {"undone", "done"},
     {"[CHECK] id=A CRT aprovada sem CNF nem NCN antes da próxima operação (ADM id=D)"},
     "",
     {"[RESUMO] aprovadas: 1", "[RESUMO] confirmadas: 0", "[RESUMO] desfeitas: 1",
      "[RESUMO] canceladas: 0", "[RESUMO] pendentes: 0", "[RESUMO] negadas ou falhas: 0",
      "[RESUMO] sem resposta: 0", "[RESUMO] administrativas concluídas: 1",
      "[RESUMO] achados [CHECK]: 1"}},
    {"CnfAfterTheNextOperationFindsItUndone",
     {send(0, crt("A", "1000")), send(200, crt("B", "1051")),
      send(400, decision("CNF", "C", kData1, kNsu1))},
     {"undone", "pending"},
     {"[CHECK] id=A CRT aprovada sem CNF",
      "[CHECK] id=C CNF para a CRT id=A, que já está desfeita"},
     ""},
    {"CnfTwice",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", kData1, kNsu1)),
      send(300, decision("CNF", "C", kData1, kNsu1))},
     {"confirmed"},
     {"[CHECK] id=C CNF para a CRT id=A, que já está confirmada"},
     ""},
    {"CnfWithAWrong027",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", "1|2|3", kNsu1))},
     {"pending"},
     {"[CHECK] id=B CNF com 027-000 \"1|2|3\" e 012-000 \"39563608672216\" não corresponde"},
     ""},
    // A client that gave up on its sale (7 s without a status) undoes it
    // once it starts again: the sale never ran, and the NCN is no mistake.
    {"NcnOfASaleNotRunIsNoMistake",
     {behave(0, "inactive"), send(10, crt("A", "1000")), behave(8000, "active"),
      send(8100, decision("NCN", "A", "", ""))},
     {},
     {"[CHECK] id=A CRT deixada em REQ enquanto o gerenciador estava inativo (alterada há 7 s)"},
     ""},
    {"NcnWithoutNumbersAfterASaleNotRunIsNoMistake",
     {behave(0, "inactive"), send(10, crt("A", "1000")), behave(8000, "active"),
      send(8100, decision("NCN", "B", "", ""))},
     {},
     {"[CHECK] id=A CRT deixada em REQ"},
     ""},
    // -stale: the client's wait is another.
    {"StaleAfterTheWaitTheOptionSays",
     {behave(0, "inactive"), send(10, crt("A", "1000")), behave(3100, "active")},
     {},
     {"[CHECK] id=A CRT deixada em REQ enquanto o gerenciador estava inativo (alterada há 3 s)"},
     "",
     {},
     {"-stale", "3"}},
    // Once only, and never for an approval's numbers that name nothing.
    {"NcnOfAnUnknownApprovalAfterASaleNotRunIsUnmatched",
     {behave(0, "inactive"), send(10, crt("A", "1000")), behave(8000, "active"),
      send(8100, decision("NCN", "B", "1|2|3", "1")), send(8200, decision("NCN", "A", "", "")),
      send(8300, decision("NCN", "A", "", ""))},
     {},
     {"[CHECK] id=A CRT deixada em REQ", "[CHECK] id=B NCN com 027-000 \"1|2|3\"",
      "[CHECK] id=A NCN com 027-000 \"\" e 012-000 \"\" não corresponde"},
     ""},
    // A cheque's guarantee is kept as a sale: confirmed, undone, cancelled.
    {"ChequeGuaranteeThenCnf",
     {send(0, record({{"000-000", "CHQ"}, {"001-000", "A"}, {"003-000", "1000"}})),
      send(200, decision("CNF", "B", kData1, kNsu1))},
     {"confirmed"},
     {},
     ""},
    {"NextOperationUndoesAnUnconfirmedChequeGuarantee",
     {send(0, record({{"000-000", "CHQ"}, {"001-000", "A"}, {"003-000", "1000"}})),
      send(200, crt("B", "1000"))},
     {"undone", "pending"},
     {"[CHECK] id=A CHQ aprovada sem CNF nem NCN antes da próxima operação (CRT id=B): desfeita"},
     ""},
    {"CncOfAConfirmedChequeGuarantee",
     {send(0, record({{"000-000", "CHQ"}, {"001-000", "A"}, {"003-000", "1000"}})),
      send(200, decision("CNF", "B", kData1, kNsu1)), send(300, cancel("C", kNsu1)),
      send(500, decision("CNF", "D", kData2, kNsu2))},
     {"cancelled", "confirmed"},
     {},
     ""},
    {"CnfForADeniedSale",
     {send(0, crt("NEGA_A", "1000")), send(200, decision("CNF", "B", kData1, kNsu1))},
     {"failed"},
     {"[CHECK] id=B CNF com 027-000"},
     ""},
    {"NcnForNothing",
     {send(0, decision("NCN", "B", kData1, kNsu1))},
     {},
     {"[CHECK] id=B NCN com 027-000"},
     ""},
    {"CncOfAConfirmedSaleCancelsIt",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", kData1, kNsu1)),
      send(300, cancel("C", kNsu1)), send(500, decision("CNF", "D", kData2, kNsu2))},
     {"cancelled", "confirmed"},
     {},
     ""},
    {"CncOfAnUnknownNsuIsNotFound",
     {send(0, cancel("C", "123"))},
     {"failed"},
     {"[CHECK] id=C CNC do NSU \"123\", que não é de nenhuma venda aprovada"},
     "Transação não encontrada."},
    {"CncOfACancelledSaleIsNotFound",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", kData1, kNsu1)),
      send(300, cancel("C", kNsu1)), send(500, decision("CNF", "D", kData2, kNsu2)),
      send(600, cancel("E", kNsu1))},
     {"cancelled", "confirmed", "failed"},
     {"[CHECK] id=E CNC do NSU \"39563608672216\", da CRT id=A já cancelada"},
     "Transação não encontrada."},
    // The cancellation left unconfirmed is undone, and the sale is whole again.
    {"UndoingACancellationRestoresTheSale",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", kData1, kNsu1)),
      send(300, cancel("C", kNsu1)), send(500, decision("NCN", "D", kData2, kNsu2))},
     {"confirmed", "undone"},
     {},
     "",
     // The cancellation approved and then undone cancelled nothing.
     {"[RESUMO] aprovadas: 2", "[RESUMO] confirmadas: 1", "[RESUMO] desfeitas: 1",
      "[RESUMO] canceladas: 0", "[RESUMO] pendentes: 0", "[RESUMO] negadas ou falhas: 0",
      "[RESUMO] sem resposta: 0", "[RESUMO] administrativas concluídas: 0",
      "[RESUMO] achados [CHECK]: 0"}},
    {"CancellationKeptIsCounted",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", kData1, kNsu1)),
      send(300, cancel("C", kNsu1)), send(500, decision("CNF", "D", kData2, kNsu2))},
     {"cancelled", "confirmed"},
     {},
     "",
     {"[RESUMO] aprovadas: 2", "[RESUMO] confirmadas: 2", "[RESUMO] desfeitas: 0",
      "[RESUMO] canceladas: 1", "[RESUMO] pendentes: 0", "[RESUMO] negadas ou falhas: 0",
      "[RESUMO] sem resposta: 0", "[RESUMO] administrativas concluídas: 0",
      "[RESUMO] achados [CHECK]: 0"}},
    // The terminal's own failure comes before the search for the sale.
    {"UnknownCncThatTheTerminalRefusesEndsAsTheTerminalSays",
     {send(0, cancel("DESCONECTADA_C", "123"))},
     {"failed"},
     {"[CHECK] id=DESCONECTADA_C CNC do NSU \"123\""},
     "Maquininha desconectada."},
    {"AmountMissingNotWholeOrZero",
     {send(0, crt("OCUPADA_A", "")), send(100, crt("OCUPADA_B", "12,50")),
      send(200, crt("OCUPADA_C", "000")), send(300, crt("OCUPADA_D", "1"))},
     {"failed", "failed", "failed", "failed"},
     {"[CHECK] id=OCUPADA_A CRT sem valor: envie em 003-000 o valor em centavos",
      "[CHECK] id=OCUPADA_B CRT com valor \"12,50\", que não é um número inteiro de centavos",
      "[CHECK] id=OCUPADA_C CRT com valor zero"},
     "Maquininha ocupada."},
    {"IdentifierReusedWhilePending",
     {send(0, crt("A", "1000")), send(200, crt("A", "1000"))},
     {"undone", "pending"},
     {"[CHECK] id=A CRT com o identificador da CRT que ainda espera CNF ou NCN",
      "[CHECK] id=A CRT aprovada sem CNF"},
     ""},
    {"IdentifierReusedAfterConfirmationIsFine",
     {send(0, crt("A", "1000")), send(200, decision("CNF", "B", kData1, kNsu1)),
      send(300, crt("A", "1000"))},
     {"confirmed", "pending"},
     {},
     ""},
    {"RequestWithTheLastRepliesStillThere",
     {send(0, crt("A", "1000")), {200, Step::Kind::kSendKeepingReplies, atv("B")}},
     {"pending"},
     {"[CHECK] id=B ATV chegou com intpos.sts de uma resposta anterior ainda em RESP",
      "[CHECK] id=B ATV chegou com intpos.001 de uma resposta anterior ainda em RESP"},
     ""},
    {"RequestWrittenInPlace",
     {write(0, atv("A"))},
     {},
     {"[CHECK] id=A ATV escrita direto em intpos.001 (mudou depois de aparecer)"},
     ""},
    // Lines not in the record's form are named, the line quoted.
    {"MalformedLinesNamed",
     {send(0, "000-000 = ATV\r\n001-000 = A\r\n003-000=1051\r\nab-000 = x\r\n999-999 = 0\r\n")},
     {},
     {"[CHECK] id=A ATV com a linha \"003-000=1051\" fora da forma, ignorada: cada linha é "
      "NNN-NNN = VALOR, a chave com três algarismos, hífen e três algarismos, e um espaço de cada "
      "lado do = (003-000 = 1000)",
      "[CHECK] id=A ATV com a linha \"ab-000 = x\" cuja chave não é NNN-NNN: cada linha é"},
     ""},
    {"MalformedEndLineSaysWhyItWaited",
     {send(0, "000-000 = ATV\r\n001-000 = B\r\n999-999=0\r\n")},
     {},
     {"[CHECK] id=B ATV com a linha \"999-999=0\" fora da forma, ignorada: a linha final é "
      "999-999 = 0, com um espaço de cada lado do =; sem ela a requisição espera 2 s antes de ser "
      "lida"},
     ""},
    // A flood of them is a few findings and a count.
    {"MalformedLinesCountedPastThree",
     {send(0, "000-000 = ATV\r\n001-000 = C\r\n" + std::string(1000, 'x') +
                  "\r\nb\r\nc\r\nd\r\ne\r\n999-999 = 0\r\n")},
     {},
     {"[CHECK] id=C ATV com a linha \"" + std::string(200, 'x'),
      "[CHECK] id=C ATV com a linha \"b\"", "[CHECK] id=C ATV com a linha \"c\"",
      "[CHECK] id=C ATV com mais 2 linha(s) fora da forma NNN-NNN = VALOR"},
     ""},
};

class Ledgers : public testing::TestWithParam<LedgerCase> {};

TEST_P(Ledgers, FollowTheOperationsAndReportTheClientsMistakes) {
  const LedgerCase& c = GetParam();
  Loop loop;
  std::vector<std::string> options = {"-ops", "all", "-check", "-speed", "100"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  loop.play(c.steps, options);
  EXPECT_EQ(loop.states(), c.states);
  const std::vector<std::string> checks = loop.checks();
  ASSERT_EQ(checks.size(), c.checks.size()) << testing::PrintToString(checks);
  for (size_t i = 0; i < checks.size(); i++) {
    EXPECT_EQ(checks[i].compare(0, c.checks[i].size(), c.checks[i]), 0)
        << checks[i] << "\ndoes not begin with\n"
        << c.checks[i];
  }
  if (!c.summary.empty()) {
    EXPECT_EQ(loop.summary(), c.summary);
  }
  if (!c.final030.empty()) {
    KV final;
    ASSERT_TRUE(parseKVBytes(loop.reply("intpos.001"), &final).ok());
    EXPECT_EQ(final.Get("030-000"), c.final030);
  }
}

INSTANTIATE_TEST_SUITE_P(Loop, Ledgers, testing::ValuesIn(kLedgerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many requests through the loop, which then returns: under LeakSanitizer a
// leak of a few bytes per request fails here, with its stack.
// Under -kinds the tester may name the kind of the sale approved; a kind
// that cannot be, or that the amount cannot be split into, leaves the sale
// waiting.
TEST(Loop, ChosenKindOfAnInteractiveSale) {
  const struct {
    const char* choice;
    const char* line;  // the log's line of the end, at its time
    std::vector<const char*> fields;
    const char* valor = "1500";
  } cases[] = {
      {"approve:store:3",
       "1000 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294 tipo=11 parcelas=3",
       {"011-000 = 11", "017-000 = 0", "018-000 = 3", "020-003 = 500"}},
      {"approve:credit",
       "1000 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294 tipo=10 parcelas=1",
       {"011-000 = 10", "018-000 = 1"}},
      {"approve:predated",
       "1000 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294 tipo=21 parcelas=1",
       {"011-000 = 21", "024-000 = 05032025"}},
      {"approve:store:1", "3050 [CRT] id=A FIM: sem resposta; maquininha liberada", {}},
      {"approve:cheque", "3050 [CRT] id=A FIM: sem resposta; maquininha liberada", {}},
      {"approve:store:99",
       "1000 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294 tipo=11 parcelas=99",
       {"018-000 = 99", "020-099 = 1"},
       "99"},
      {"approve:store:99", "3050 [CRT] id=A FIM: sem resposta; maquininha liberada", {}, "98"},
  };
  for (const auto& c : cases) {
    Loop loop;
    loop.play({write(0, crt("A", c.valor)), choose(1000, c.choice)},
              {"-web", "0", "-interactive", "-kinds", "-speed", "100"});
    EXPECT_NE(std::find(loop.log().begin(), loop.log().end(), c.line), loop.log().end())
        << c.choice << "\n"
        << testing::PrintToString(loop.log());
    const std::string final = loop.reply("intpos.001");
    for (const char* field : c.fields) {
      EXPECT_NE(final.find(std::string(field) + "\r\n"), std::string::npos)
          << c.choice << " " << field;
    }
    if (c.fields.empty()) {
      EXPECT_EQ(final, "") << c.choice;
    }
  }
}

// A queued kind that the sale's amount cannot be split into ends it as the
// terminal refuses such a request; one that can, approves it so.
TEST(Loop, QueuedKindOfASale) {
  const struct {
    const char* valor;
    const char* field;  // of the final response
  } cases[] = {
      {"98",
       "030-000 = Valor (003-000) menor que as parcelas (018-000): ao menos 1 centavo por "
       "parcela."},
      {"99", "020-099 = 1"},
  };
  for (const auto& c : cases) {
    Loop loop;
    loop.play({queue(0, "approve:store:99"), write(100, crt("A", c.valor))},
              {"-web", "0", "-kinds", "-speed", "100"});
    KV final;
    ASSERT_TRUE(parseKVBytes(loop.reply("intpos.001"), &final).ok()) << c.valor;
    EXPECT_NE(loop.reply("intpos.001").find(std::string(c.field) + "\r\n"), std::string::npos)
        << c.valor << "\n"
        << loop.reply("intpos.001");
  }
}

// Under a status delay the ledger hears of an acknowledgement when it is
// placed, and of a busy end after its acknowledgement, as without one.
TEST(Loop, DelayedAcknowledgementsAreJournaledWhenPlaced) {
  Loop loop;
  loop.play({send(0, crt("A", "1000")), send(500, crt("B", "1000"))},
            {"-check", "-status-delay", "2000", "-speed", "100"});
  EXPECT_EQ(loop.events(),
            (std::vector<std::string>{"50 request CRT A", "550 request CRT B", "2050 ack CRT A",
                                      "2085 end CRT A", "2550 ack CRT B", "2550 end CRT B"}));
  EXPECT_EQ(loop.states(), (std::vector<std::string>{"pending", "failed"}));
}

TEST(Loop, ThousandRequestsLeaveNothingBehind) {
  std::vector<Step> steps;
  for (int i = 0; i < 1000; i++) {
    steps.push_back(
        write(i * 100, i % 10 == 0 ? crt("OCUPADA_" + std::to_string(i)) : atv(std::to_string(i))));
  }
  Loop loop;
  loop.play(std::move(steps));
  EXPECT_EQ(loop.reply("intpos.sts"), atv("999"));
  EXPECT_EQ(
      std::count_if(loop.log().begin(), loop.log().end(),
                    [](const std::string& l) { return l.find("[ATV] id=") != std::string::npos; }),
      900);
}

}  // namespace
