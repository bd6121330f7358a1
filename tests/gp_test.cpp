// The watch loop on a fake clock and a scripted notifier: what happens when,
// to the millisecond, without waiting. Requests and replies are real files.
#include "gp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log.h"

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

std::string record(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& field : fields) out += field.first + " = " + field.second + "\r\n";
  return out + "999-999 = 0\r\n";
}
std::string atv(const std::string& id) {
  return record({{"000-000", "ATV"}, {"001-000", id}});
}
std::string crt(const std::string& id) {
  return record({{"000-000", "CRT"}, {"001-000", id}, {"003-000", "1500"}});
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

// A loop on fresh directories whose log is collected as "<ms> <message>".
class Loop {
 public:
  Loop() {
    dir_ =
        fs::temp_directory_path() / ("gp-loop-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "req");
    fs::create_directories(dir_ / "resp");
    const MonoTime start = clock_.now;
    setLogSinkForTesting([this, start](const std::string& message) {
      const auto ms = std::chrono::duration_cast<milliseconds>(clock_.now - start).count();
      log_.push_back(std::to_string(ms) + " " + message);
    });
  }
  ~Loop() {
    setLogSinkForTesting(nullptr);
    fs::remove_all(dir_);
  }

  // Runs the steps to the end of everything they started.
  void play(std::vector<Step> steps, int logLevel = 2) {
    GP gp(req(), resp(), logLevel, std::make_unique<Handler>(resp(), logLevel, clock_), clock_);
    ScriptedNotifier notifier(&clock_, req(), std::move(steps));
    EXPECT_EQ(gp.Serve(notifier).message(), "canal de eventos fechado");
  }

  std::string req() const { return (dir_ / "req").string(); }
  std::string resp() const { return (dir_ / "resp").string(); }
  std::string reply(const std::string& name) const { return readAll(dir_ / "resp" / name); }
  const std::vector<std::string>& log() const { return log_; }

 private:
  FakeClock clock_;
  fs::path dir_;
  std::vector<std::string> log_;
};

struct Timeline {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> log;  // every line, in order, with its time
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

std::string busyEnd(const std::string& id) {
  return record({{"000-000", "CRT"},
                 {"001-000", id},
                 {"003-000", "1500"},
                 {"009-000", "1"},
                 {"028-000", "000"},
                 {"030-000", "Maquininha ocupada. Aguarde."}});
}

const Timeline kTimelines[] = {
    {"BurstIsProcessedOnce50msAfterItsLastChange",
     {write(0, atv("a")), write(10, atv("b")), write(20, atv("c"))},
     {"70 [ATV] id=c"},
     atv("c"),
     ""},
    {"OverflowRearmsTheDeadline",
     {write(0, atv("a")), overflow(30, atv("b"))},
     {"30 [WARN] notificador: fila de eventos cheia: eventos perdidos", "80 [ATV] id=b"},
     atv("b"),
     ""},
    {"RequestOfTheLargestSizeIsRead",
     {write(0, padded(atv("largest"), kMaxRequestBytes))},
     {"50 [ATV] id=largest"},
     atv("largest"),
     ""},
    {"OneByteMoreIsDropped",
     {write(0, padded(atv("over"), kMaxRequestBytes + 1))},
     {"50 [ERR] parse: requisição com mais de 1048576 bytes"},
     "",
     ""},
    {"RemovedBeforeItsTimeLeavesNoTrace",
     {write(0, atv("a")), {20, Step::Kind::kRemove, ""}},
     {},
     "",
     ""},
    {"CrtDuringASaleIsTurnedAwayAndTheSaleEndsOnTime",
     {write(0, crt("A")), write(1000, crt("B"))},
     {"50 [CRT] id=A valor=1500 centavos", "1050 [CRT] id=B MAQUININHA_OCUPADA",
      "1050 [CRT] id=B FIM: Maquininha ocupada. Aguarde.",
      "3550 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294"},
     record({{"000-000", "CRT"}, {"001-000", "A"}}),
     kApprovalA},
    {"AtvDuringASaleIsAnsweredAtOnce",
     {write(0, crt("A")), write(1000, atv("during"))},
     {"50 [CRT] id=A valor=1500 centavos", "1050 [ATV] id=during",
      "3550 [CRT] id=A APROVADA nsu=39563608672216 aut=R67294"},
     atv("during"),
     kApprovalA},
    {"TimeoutSaleKeepsTheTerminalFor300s",
     {write(0, crt("TIMEOUT_1")), write(299999, crt("B"))},
     {"50 [CRT] id=TIMEOUT_1 valor=1500 centavos", "300049 [CRT] id=B MAQUININHA_OCUPADA",
      "300049 [CRT] id=B FIM: Maquininha ocupada. Aguarde."},
     record({{"000-000", "CRT"}, {"001-000", "TIMEOUT_1"}}),
     busyEnd("B")},
    {"TimeoutSaleFreesTheTerminalAtExactly300s",
     {write(0, crt("TIMEOUT_1")), write(300000, crt("OCUPADA_C"))},
     {"50 [CRT] id=TIMEOUT_1 valor=1500 centavos", "300050 [CRT] id=OCUPADA_C valor=1500 centavos",
      "301050 [CRT] id=OCUPADA_C FIM: Maquininha ocupada."},
     record({{"000-000", "CRT"}, {"001-000", "OCUPADA_C"}}),
     record({{"000-000", "CRT"},
             {"001-000", "OCUPADA_C"},
             {"003-000", "1500"},
             {"009-000", "1"},
             {"028-000", "000"},
             {"030-000", "Maquininha ocupada."}})},
    {"BusyCrtAtTheSalesLastMomentIsReplacedByItsEnd",
     {write(0, crt("NEGA_1")), write(3499, crt("B"))},
     {"50 [CRT] id=NEGA_1 valor=1500 centavos", "3549 [CRT] id=B MAQUININHA_OCUPADA",
      "3549 [CRT] id=B FIM: Maquininha ocupada. Aguarde.",
      "3550 [CRT] id=NEGA_1 FIM: Transação negada."},
     record({{"000-000", "CRT"}, {"001-000", "NEGA_1"}}),
     record({{"000-000", "CRT"},
             {"001-000", "NEGA_1"},
             {"003-000", "1500"},
             {"009-000", "1"},
             {"011-000", "20"},
             {"028-000", "000"},
             {"030-000", "Transa\xe7\xe3o negada."}})},
};

class Timelines : public testing::TestWithParam<Timeline> {};

TEST_P(Timelines, HappenAtTheirTimes) {
  const Timeline& t = GetParam();
  Loop loop;
  loop.play(t.steps);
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
