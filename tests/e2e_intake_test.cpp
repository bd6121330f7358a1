// Requests that would hold the manager: one that takes long to read, one
// left from before the start, and a start short of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_harness.h"

namespace {

// Sets the last change of `path` to `seconds` ago.
void age(const std::string& path, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct LeftOverCase {
  const char* name;
  std::string request;
  const char* op;
  int ageSeconds;                         // of its last change, at the start
  bool run;                               // answered as if just written
  std::vector<std::string> options = {};  // beside -real -speed 100
};

void PrintTo(const LeftOverCase& c, std::ostream* os) {
  *os << c.name;
}

const LeftOverCase kLeftOverCases[] = {
    // A client waits 7 s for the status, then gives up: nobody waits for
    // these, and a sale would be approved for nobody.
    {"OldCrt", crt("left"), "CRT", 60, false},
    {"CrtLeft8sBefore", crt("left"), "CRT", 8, false},
    {"CrtLeft5sBefore", crt("left"), "CRT", 5, true},
    // -stale sets that wait for clients that wait otherwise.
    {"CrtLeft5sBeforeUnderStale3", crt("left"), "CRT", 5, false, {"-stale", "3"}},
    {"CrtLeft8sBeforeUnderStale20", crt("left"), "CRT", 8, true, {"-stale", "20"}},
    {"OldCnc",
     record({{"000-000", "CNC"}, {"001-000", "left"}, {"003-000", "1000"}, {"012-000", "1"}}),
     "CNC", 11, false},
    {"OldAdm", record({{"000-000", "ADM"}, {"001-000", "left"}}), "ADM", 3600, false},
    {"RecentCrt", crt("left"), "CRT", 2, true},
    // Answered whatever their age: they start nothing on the terminal.
    {"OldAtv", atv("left"), "ATV", 60, true},
    {"OldCnf", record({{"000-000", "CNF"}, {"001-000", "left"}, {"027-000", "1|2|3"}}), "CNF", 60,
     true},
    {"OldNcn", record({{"000-000", "NCN"}, {"001-000", "left"}, {"027-000", "1|2|3"}}), "NCN", 60,
     true},
};

class LeftOverRequests : public testing::TestWithParam<LeftOverCase> {};

TEST_P(LeftOverRequests, AreRunOnlyWhileAClientMayWait) {
  const LeftOverCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directory(dir / "req");
  writeFileNow(dir / "req/intpos.001", c.request);
  age(dir / "req/intpos.001", c.ageSeconds);
  std::vector<std::string> options = {"-real", "-speed", "100"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  auto gp = Manager::Start(dir, 2, options);
  // The age is the file's at the start, a little over the one set here.
  const std::string warning =
      std::string("[WARN] ") + c.op + " id=left deixada em REQ de antes do início (alterada há ";
  const std::string finding =
      std::string("[CHECK] id=left ") + c.op + " deixada em REQ de antes do início (alterada há ";
  // Consumed before the barrier's request takes its name.
  if (c.run) {
    EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("001-000", "left")));
  } else {
    EXPECT_TRUE(gp->waitForMessage(warning)) << gp->output();
  }
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_FALSE(fileExists(dir / "req/intpos.001"));
  EXPECT_EQ(gp->countMessages(warning), c.run ? 0u : 1u) << gp->output();
  EXPECT_EQ(gp->countMessages(finding), c.run ? 0u : 1u) << gp->output();
  if (!c.run) {
    const auto line = gp->waitForMessage(warning);
    ASSERT_TRUE(line);
    EXPECT_TRUE(matchesPattern(*line, " s\\): não executada, apagada$")) << *line;
    EXPECT_GE(std::stoi(line->substr(line->find(warning) + warning.size())), c.ageSeconds) << *line;
    // Neither acknowledged nor ended: the terminal never had it (its end
    // would have come 35 ms after the acknowledgement).
    EXPECT_EQ(gp->countMessages(std::string("[") + c.op + "] id=left"), 0u) << gp->output();
    EXPECT_FALSE(fileExists(dir / "resp/intpos.001"));
    // Its client, started again, undoes what it never got an answer for:
    // no mistake of its own.
    std::filesystem::remove(dir / "resp/intpos.sts");  // the barrier's, read
    writeRequest(dir / "req", record({{"000-000", "NCN"}, {"001-000", "left"}}));
    EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("000-000", "NCN")));
    std::filesystem::remove(dir / "resp/intpos.sts");
    ASSERT_TRUE(gp->barrier(dir));
    EXPECT_EQ(gp->countMessages("[CHECK] id=left NCN"), 0u) << gp->output();
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, LeftOverRequests, testing::ValuesIn(kLeftOverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The largest request (1 MiB) in lines of 60,000 bytes of one key repeated:
// the shape that, read in time growing with the square of a line's length,
// held the loop for minutes.
std::string longRequest() {
  std::string request = "000-000 = ATV\r\n001-000 = long\r\n";
  std::string line;
  while (line.size() < 60000) line += "999-999";
  line += " = 0\r\n";
  while (request.size() + line.size() < (1u << 20) - 20) request += line;
  return request + "999-999 = 0\r\n";
}

// When the log line `message` was written, by the system's clock; nothing
// when there is no such line.
std::optional<std::chrono::system_clock::time_point> loggedAt(const std::string& output,
                                                              const std::string& message) {
  const size_t at = output.find(message);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
  std::tm local{};
  std::istringstream stamp(output.substr(begin, 26));  // YYYY/MM/DD hh:mm:ss.uuuuuu
  stamp >> std::get_time(&local, "%Y/%m/%d %H:%M:%S");
  char dot = 0;
  long micros = 0;
  stamp >> dot >> micros;
  if (stamp.fail() || dot != '.') return std::nullopt;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
         std::chrono::microseconds(micros);
}

TEST(Stop, IsHonouredWithin100msWhileALongRequestIsRead) {
  if (windowsStyle()) GTEST_SKIP() << "Wine does not turn these signals into console events";
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  writeRequest(dir / "req", longRequest());
  // Taken: from now on the loop reads it.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (fileExists(dir / "req/intpos.001") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(fileExists(dir / "req/intpos.001"));
  const auto signalled = std::chrono::system_clock::now();
  ASSERT_EQ(::kill(gp->pid(), SIGTERM), 0);
  ASSERT_EQ(gp->waitExit(), 0) << gp->output();
  // Timed by the manager's own line: the process's ending and the harness's
  // reading of it are not the loop's doing.
  const auto honoured = loggedAt(gp->output(), "Encerrando: sinal SIGTERM recebido");
  ASSERT_TRUE(honoured) << gp->output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*honoured - signalled);
  // A sanitized build reads several times slower.
  EXPECT_LE(took.count(), sanitizedManager() ? 1000 : 100) << gp->output();
  // Answered, or left for the next start: not lost.
  EXPECT_TRUE(fileExists(dir / "req/intpos.001") ||
              hasField("001-000", "long")(readFileOr(dir / "resp/intpos.sts")))
      << gp->output();
}

// With few descriptors the manager either fails before its banner, saying
// why, or starts and serves: a banner means a manager that answers.
class ShortOfDescriptors : public testing::TestWithParam<int> {};

TEST_P(ShortOfDescriptors, FailsBeforeTheBannerOrServes) {
  if (windowsStyle()) GTEST_SKIP() << "the limit is Linux's";
  if (sanitizedManager()) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
  TempDir dir;
  Manager gp({"-req", dir / "req", "-resp", dir / "resp", "-log", "2"}, "",
             Manager::Output::kCollected, GetParam());
  if (!gp.waitForMessage("Monitorando")) {
    EXPECT_EQ(gp.waitExit(), 1) << gp.output();
    const auto messages = gp.messages();
    ASSERT_EQ(messages.size(), 1u) << gp.output();  // no banner
    EXPECT_NE(messages[0].find("Too many open files"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].rfind("Erro ao ", 0), 0u) << messages[0];
    return;
  }
  EXPECT_TRUE(gp.barrier(dir)) << gp.output();
  writeRequest(dir / "req", crt("sale"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("sale")))) << gp.output();
}

INSTANTIATE_TEST_SUITE_P(E2E, ShortOfDescriptors, testing::Range(4, 15));

}  // namespace
