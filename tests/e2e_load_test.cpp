// Load on the real binary: a storm of rewrites of the request file, a run of
// sales into a busy terminal, a long series of ATVs, and a client reading the
// replies while they are written. Each is bounded in count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_harness.h"

namespace {

// A number field of /proc/PID/status ("Threads", "VmRSS" in kB), or -1.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Polls `done` until it holds or the deadline passes: /proc has no
// notifications to wait on.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<int>(std::strtol(value, nullptr, 10))
                                            : fallback;
}

std::string busyEnd(const std::string& id, const std::string& valor) {
  return endResponse(id, valor, "", "Maquininha ocupada. Aguarde.");
}

// The watch loop does everything on its one thread. The thread sanitizer's
// runtime adds one of its own.
long threadBound() {
  return sanitizedManager() ? 2 : 1;
}

TEST(Load, RewriteStormIsProcessedOncePerQuietPeriod) {
  if (windowsStyle()) GTEST_SKIP() << "reads the manager's threads from /proc";
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  constexpr int kRewrites = 1000;
  // Paced at about a millisecond, so that the storm outlasts many debounce
  // periods: a manager that processed on the first change, or on every
  // change, would process many times.
  //
  // A pause of half the debounce counts as a quiet period that the manager
  // may have seen: it hears of each change a little after it is made.
  constexpr auto kQuietGap = std::chrono::milliseconds(25);
  int quietGaps = 0;
  long maxThreads = 0;
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < kRewrites; i++) {
    writeFileNow(dir / "req/intpos.001", atv("storm-" + std::to_string(i)));
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kQuietGap) quietGaps++;
    last = now;
    if (i % 10 == 0) maxThreads = std::max(maxThreads, procStatus(gp->pid(), "Threads"));
    std::this_thread::sleep_for(1ms);
  }
  // The last version is always the one processed last.
  ASSERT_TRUE(
      waitForFile(dir / "resp/intpos.sts", is(atv("storm-" + std::to_string(kRewrites - 1)))));
  ASSERT_TRUE(gp->barrier(dir));

  // Every processing logs its request, the empty one of a file caught between
  // truncation and writing included.
  const size_t processed = gp->countMessages("[DEBUG] REQ ") - 1;
  EXPECT_GE(processed, 1u);
  // One more than the pauses seen here, for a scheduling hiccup on the
  // manager's side.
  EXPECT_LE(processed, static_cast<size_t>(quietGaps) + 2) << quietGaps << " quiet gaps";
  EXPECT_GT(maxThreads, 0);
  EXPECT_LE(maxThreads, threadBound());
  RecordProperty("processed", static_cast<int>(processed));
  RecordProperty("quiet_gaps", quietGaps);
  RecordProperty("max_threads", static_cast<int>(maxThreads));
}

TEST(Load, FiftyCrtsDuringOneSaleGiveOneSaleAndFortyNineBusyEnds) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  // A silent sale keeps the terminal for 300 s, however slowly the rest goes.
  writeRequest(dir / "req", crt("TIMEOUT_LOAD", "100"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("TIMEOUT_LOAD"))));
  for (int i = 1; i < 50; i++) {
    // Each is consumed and answered before the next is written, so that
    // each is processed on its own.
    const std::string id = "BUSY_" + std::to_string(i);
    writeRequest(dir / "req", crt(id, std::to_string(i)));
    ASSERT_TRUE(gp->waitForMessage("[CRT] id=" + id + " MAQUININHA_OCUPADA")) << id;
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.001", is(busyEnd(id, std::to_string(i))))) << id;
  }
  // Each busy sale was acknowledged before its busy end.
  EXPECT_EQ(readFileOr(dir / "resp/intpos.sts"), ack("BUSY_49"));
  ASSERT_TRUE(gp->barrier(dir));  // an ATV is answered during a sale
  EXPECT_EQ(gp->countMessages(" centavos"), 1u);
  EXPECT_EQ(gp->countMessages(" MAQUININHA_OCUPADA"), 49u);
  EXPECT_EQ(gp->countMessages(" FIM: Maquininha ocupada. Aguarde."), 49u);
}

// GP_E2E_ATV_CYCLES sets the number of cycles: by default 300, about 16 s
// (every request waits out the 50 ms debounce). The soak of 10000 cycles,
// about nine minutes, is run by setting it.
TEST(Load, AtvCyclesLeaveMemoryAndThreadsWhereTheyStarted) {
  if (windowsStyle()) GTEST_SKIP() << "reads the manager's memory and threads from /proc";
  const int cycles = envInt("GP_E2E_ATV_CYCLES", 300);
  // Allocator pools and cached thread stacks settle during the warm-up.
  const int warmUp = std::min(200, cycles / 5);
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  const pid_t pid = gp->pid();
  const auto cycle = [&](int i) {
    const std::string id = "cycle-" + std::to_string(i);
    writeRequest(dir / "req", atv(id));
    return waitForFile(dir / "resp/intpos.sts", is(atv(id))).has_value();
  };
  for (int i = 0; i < warmUp; i++) ASSERT_TRUE(cycle(i)) << i;
  // The last request's thread may still be ending: the lowest count seen is
  // where the manager rests.
  long threadsBefore = procStatus(pid, "Threads");
  pollUntil(
      [&] { return (threadsBefore = std::min(threadsBefore, procStatus(pid, "Threads"))) <= 2; },
      200ms);
  const long rssBefore = procStatus(pid, "VmRSS");
  ASSERT_GT(rssBefore, 0);

  std::ostringstream rssTrace;
  long maxThreads = 0;
  const int traceStep = std::max(50, cycles / 20);
  for (int i = warmUp; i < cycles; i++) {
    ASSERT_TRUE(cycle(i)) << i;
    if (i % 50 == 0) maxThreads = std::max(maxThreads, procStatus(pid, "Threads"));
    if (i % traceStep == 0) rssTrace << " " << procStatus(pid, "VmRSS");
  }
  EXPECT_TRUE(pollUntil([&] { return procStatus(pid, "Threads") <= threadsBefore; }))
      << procStatus(pid, "Threads") << " threads, " << threadsBefore << " before";
  const long rssAfter = procStatus(pid, "VmRSS");
  // Slack for allocator noise; a leak of a request's worth per cycle is far
  // more over thousands of cycles.
  const long slack = std::max(1024L, rssBefore / 20);
  // Built with a sanitizer, the manager holds freed memory back on purpose (to
  // catch late uses) and its memory grows: there only threads are compared.
  if (!sanitizedManager()) {
    EXPECT_LE(rssAfter, rssBefore + slack) << "VmRSS kB: " << rssBefore << " after warm-up,"
                                           << rssTrace.str() << ", " << rssAfter << " at the end";
  }
  EXPECT_LE(maxThreads, threadBound());
  RecordProperty("cycles", cycles);
  RecordProperty("rss_kb_before", static_cast<int>(rssBefore));
  RecordProperty("rss_kb_after", static_cast<int>(rssAfter));
  RecordProperty("rss_kb_trace", rssTrace.str());
}

TEST(Load, ReaderNeverSeesAPartialReply) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  writeRequest(dir / "req", crt("TIMEOUT_READ", "1"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("TIMEOUT_READ"))));

  // A reply read whole is one of the records the manager writes here,
  // exactly; the identifier names which.
  const auto whole = [](const std::string& content) {
    const std::string key = "001-000 = ";
    const size_t start = content.find(key);
    if (start == std::string::npos) return false;
    const size_t end = content.find("\r\n", start);
    if (end == std::string::npos) return false;
    const std::string id = content.substr(start + key.size(), end - start - key.size());
    if (id.rfind("TIMEOUT_", 0) == 0) return content == ack(id);
    if (id.rfind('A', 0) == 0) return content == atv(id);
    // A sale turned away is acknowledged, then ended as busy.
    return content == ack(id) || content == busyEnd(id, id);
  };
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<long> torn{0};
  std::string firstTorn;
  std::thread reader([&] {
    while (!stop) {
      for (const char* name : {"resp/intpos.sts", "resp/intpos.001"}) {
        const std::string content = readFileOr(dir / name);
        if (content.empty()) continue;  // not written yet
        reads++;
        if (!whole(content) && torn++ == 0) firstTorn = content;
      }
    }
  });
  // Identifiers of growing length, so that an old and a new reply differ in
  // size as well as in content.
  for (int i = 0; i < 100; i++) {
    const std::string n = std::to_string(i) + std::string(static_cast<size_t>(i % 17), 'x');
    writeRequest(dir / "req", atv("A" + n));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("A" + n))));
    writeRequest(dir / "req", crt("B" + n, "B" + n));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.001", is(busyEnd("B" + n, "B" + n))));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "first partial read:\n" << firstTorn;
  EXPECT_GT(reads, 200);
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
}

}  // namespace
