// The watch loop on a fake clock and a scripted notifier: what happens when,
// to the millisecond, without waiting. Requests and replies are real files;
// every reply placed is seen as it is renamed onto its name.
#include "gp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exchange.h"
#include "kv.h"
#include "log.h"
#include "options.h"
#include "platform/fs.h"
#include "records.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FakeClock : public Clock {
 public:
  MonoTime Now() const override { return now; }
  LocalTime Local() const override {
    LocalTime t;
    t.year = 2025, t.month = 2, t.day = 3, t.hour = 14, t.minute = 5, t.second = 9;
    return t;
  }
  MonoTime now = MonoTime(std::chrono::hours(1));
};

// What the client does at a moment of the timeline.
struct Step {
  int atMs;
  enum class Kind {
    kWrite,     // writes the request and the notifier reports it
    kOverflow,  // writes the request and the notifier reports only lost events
    kRemove,    // removes the request, as a client taking it back would
  } kind;
  std::string content;
};

Step write(int atMs, const std::string& content) {
  return {atMs, Step::Kind::kWrite, content};
}
Step overflow(int atMs, const std::string& content) {
  return {atMs, Step::Kind::kOverflow, content};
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
  void Close() override {}

  Notice Next(Time deadline) override {
    if (next_ < steps_.size()) {
      const Step& step = steps_[next_];
      const MonoTime at = start_ + milliseconds(step.atMs);
      if (at <= deadline) {
        next_++;
        clock_->now = std::max(clock_->now, at);
        const std::string path = reqDir_ + "/intpos.001";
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
// every reply placed as "<ms> > <name> <000-000> <001-000>" among the lines.
class Loop {
 public:
  Loop()
      : dir_(fs::temp_directory_path() /
             ("gp-loop-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name())) {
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
  // `args` give beside the directories and log level 2.
  void play(std::vector<Step> steps, std::vector<std::string> args = {}) {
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
    GP gp(o.req, o.resp, o.log, std::make_unique<Handler>(o, clock_, rename), clock_);
    ScriptedNotifier notifier(&clock_, req(), std::move(steps));
    EXPECT_EQ(gp.Serve(notifier).message(), "canal de eventos fechado");
  }

  std::string req() const { return (dir_ / "req").string(); }
  std::string resp() const { return (dir_ / "resp").string(); }
  std::string reply(const std::string& name) const { return readAll(dir_ / "resp" / name); }
  const std::vector<std::string>& log() const { return log_; }

 private:
  void note(const std::string& line) {
    const auto ms = std::chrono::duration_cast<milliseconds>(clock_.now - start_).count();
    log_.push_back(std::to_string(ms) + " " + line);
  }

  FakeClock clock_;
  const MonoTime start_ = clock_.now;
  fs::path dir_;
  std::vector<std::string> log_;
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

const std::string kApprovalA =
    "000-000 = CRT\r\n001-000 = A\r\n003-000 = 1500\r\n009-000 = 0\r\n010-000 = STONE\r\n"
    "011-000 = 20\r\n012-000 = 39563608672216\r\n013-000 = R67294\r\n015-000 = 0302140509\r\n"
    "018-000 = 1\r\n022-000 = 03022025\r\n023-000 = 140509\r\n027-000 = 7822|R67294|R67294\r\n"
    "028-000 = 000\r\n040-000 = MASTERCARD\r\n400-001 = 62490835017428\r\n"
    "400-002 = MASTERCARD\r\n400-003 = TOLVENK0001\r\n999-999 = 0\r\n";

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
    {"RecordStillGrowingWaitsFromItsLastChange",
     {},
     {write(0, "000-000 = ATV\r\n"), write(1500, "000-000 = ATV\r\n001-000 = grown\r\n")},
     {"3500 [ATV] id=grown", "3500 > intpos.sts ATV grown"},
     atv("grown"),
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
      "300049 [CRT] id=B FIM: Maquininha ocupada. Aguarde.", "300049 > intpos.001 CRT B"},
     ack("CRT", "B"),
     crtEnd("B", "", "Maquininha ocupada. Aguarde.")},
    {"TimeoutSaleFreesTheTerminalAtExactly300s",
     {},
     {write(0, crt("TIMEOUT_1")), write(300000, crt("OCUPADA_C"))},
     {"50 [CRT] id=TIMEOUT_1 valor=1500 centavos", "50 > intpos.sts CRT TIMEOUT_1",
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
      "3150 [CRT] id=DESCONECTADA_C valor=1500 centavos", "3150 > intpos.sts CRT DESCONECTADA_C",
      "3160 [CRT] id=DESCONECTADA_C FIM: Maquininha desconectada.",
      "3160 > intpos.001 CRT DESCONECTADA_C"},
     ack("CRT", "DESCONECTADA_C"),
     crtEnd("DESCONECTADA_C", "", "Maquininha desconectada.")},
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

// Many requests through the loop, which then returns: under LeakSanitizer a
// leak of a few bytes per request fails here, with its stack.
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
