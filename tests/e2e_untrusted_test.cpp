// Exchange directories that anyone at the point of sale can write into: what
// a user, a stray process or an attacker leaves there, how the manager is
// started, and where its log goes. The manager must not write or read
// elsewhere, hang, end, or lose a request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;

// A message that begins with `prefix` and goes on with a cause.
void expectCause(const std::optional<std::string>& message, const std::string& prefix) {
  ASSERT_TRUE(message) << "no line with " << prefix;
  EXPECT_EQ(message->rfind(prefix, 0), 0u) << *message;
  EXPECT_GT(message->size(), prefix.size()) << *message;
}

// What someone leaves under one of the exchange's names.
enum class Entry {
  kLinkToOutside,      // a symbolic link to a file outside the directory
  kHardLinkToOutside,  // another name of that file
  kDanglingLink,       // a symbolic link to a name that does not exist
  kLinkToDevZero,      // a symbolic link to an endless device
  kFifo,
  kDirectory,
  kLargeFile,  // a regular file of 2 MiB, a valid ATV in its first lines
};

// The file outside, a request that must not be read, and the name a
// dangling link points at, which must not come to exist.
const std::string kOutsideName = "outside";
const std::string kMissingName = "missing";
std::string outsideContent() {
  return atv("secret");
}

void plant(const TempDir& dir, const std::string& at, Entry entry) {
  const std::string path = dir / at;
  switch (entry) {
    case Entry::kLinkToOutside:
      fs::create_symlink(dir / kOutsideName, path);
      break;
    case Entry::kHardLinkToOutside:
      fs::create_hard_link(dir / kOutsideName, path);
      break;
    case Entry::kDanglingLink:
      fs::create_symlink(dir / kMissingName, path);
      break;
    case Entry::kLinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Entry::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Entry::kDirectory:
      fs::create_directory(path);
      break;
    case Entry::kLargeFile: {
      std::string content = "000-000 = ATV\r\n001-000 = large\r\n";
      const std::string filler = "900-000 = " + std::string(1000, 'x') + "\r\n";
      while (content.size() < (2u << 20)) content += filler;
      writeRequest(dir / "req", content + "999-999 = 0\r\n");
      break;
    }
  }
}

// Whether something other than a regular file stands at `path`.
bool nonRegularAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool regularAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Wine takes a Unix link for its target (and deletes the target through
// it), and Windows has no FIFOs: what the manager would see of these on
// Windows cannot be shown under Wine.
bool wineCannotShow(Entry entry) {
  return windowsStyle() && entry != Entry::kDirectory && entry != Entry::kLargeFile &&
         entry != Entry::kHardLinkToOutside;
}

// Something at the temporary name of replies, or at a reply's own name, when
// an ATV is answered.
struct ReplyNameCase {
  const char* name;
  const char* at;  // in the response directory
  Entry entry;
  bool placed;  // the reply reaches intpos.sts; else its failure is logged
};

void PrintTo(const ReplyNameCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyNames : public testing::TestWithParam<ReplyNameCase> {};

TEST_P(ReplyNames, NeverLeadARepliesBytesElsewhere) {
  const ReplyNameCase& c = GetParam();
  if (wineCannotShow(c.entry)) GTEST_SKIP() << "Wine cannot show this";
  TempDir dir;
  writeFileNow(dir / kOutsideName, outsideContent());
  auto gp = Manager::Start(dir, 2);
  plant(dir, std::string("resp/") + c.at, c.entry);

  writeRequest(dir / "req", atv("planted"));
  if (c.placed) {
    EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("planted"))));
    EXPECT_TRUE(regularAt(dir / "resp/intpos.sts"));
  } else {
    expectCause(gp->waitForMessage("[ATV] escrita: "), "[ATV] escrita: criar temp: ");
    EXPECT_TRUE(nonRegularAt(dir / (std::string("resp/") + c.at)));
    fs::remove(dir / (std::string("resp/") + c.at));  // the operator clears the way
  }
  EXPECT_EQ(readFileOr(dir / kOutsideName), outsideContent());
  EXPECT_FALSE(fileExists(dir / kMissingName));

  writeRequest(dir / "req", atv("next"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("next"))));
  EXPECT_EQ(readFileOr(dir / kOutsideName), outsideContent());
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[ATV] escrita"), c.placed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ReplyNames,
    testing::Values(
        ReplyNameCase{"TempLinkToAFileOutside", "intpos.temp", Entry::kLinkToOutside, true},
        ReplyNameCase{"TempHardLinkToAFileOutside", "intpos.temp", Entry::kHardLinkToOutside, true},
        ReplyNameCase{"TempDanglingLink", "intpos.temp", Entry::kDanglingLink, true},
        ReplyNameCase{"TempFifo", "intpos.temp", Entry::kFifo, true},
        ReplyNameCase{"TempDirectory", "intpos.temp", Entry::kDirectory, false},
        // The final rename replaces a link at the reply's name, never its target.
        ReplyNameCase{"StatusLinkToAFileOutside", "intpos.sts", Entry::kLinkToOutside, true},
        ReplyNameCase{"StatusHardLinkToAFileOutside", "intpos.sts", Entry::kHardLinkToOutside,
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

// Something at the request's name.
struct RequestNameCase {
  const char* name;
  Entry entry;
};

void PrintTo(const RequestNameCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestNames : public testing::TestWithParam<RequestNameCase> {};

TEST_P(RequestNames, AreRefusedWithoutHarmAndLaterRequestsAreAnswered) {
  const RequestNameCase& c = GetParam();
  if (wineCannotShow(c.entry)) GTEST_SKIP() << "Wine cannot show this";
  TempDir dir;
  writeFileNow(dir / kOutsideName, outsideContent());
  auto gp = Manager::Start(dir, 3);
  plant(dir, "req/intpos.001", c.entry);

  const bool consumed = c.entry == Entry::kLargeFile;
  if (consumed) {
    EXPECT_TRUE(gp->waitForMessage("[ERR] parse: requisição com mais de 1048576 bytes"));
    EXPECT_FALSE(fileExists(dir / "req/intpos.001"));
  } else {
    const std::string prefix = "[WARN] leitura " + hostPath(dir / "req/intpos.001") + ": ";
    expectCause(gp->waitForMessage(prefix), prefix);
    EXPECT_TRUE(nonRegularAt(dir / "req/intpos.001"));  // left in place
    fs::remove(dir / "req/intpos.001");                 // the client clears the way
  }

  writeRequest(dir / "req", atv("after"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("after"))));
  EXPECT_EQ(readFileOr(dir / kOutsideName), outsideContent());
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[WARN]"), consumed ? 0u : 1u);
  EXPECT_EQ(gp->countMessages("[ERR]"), consumed ? 1u : 0u);
  EXPECT_EQ(gp->countMessages("[DEBUG] REQ"), 2u);  // "after" and the barrier
  EXPECT_EQ(gp->countMessages("secret"), 0u);
  EXPECT_EQ(gp->countMessages("large"), 0u);
  EXPECT_FALSE(fileExists(dir / "req/.intpos.001.gp"));
}

INSTANTIATE_TEST_SUITE_P(E2E, RequestNames,
                         testing::Values(RequestNameCase{"Fifo", Entry::kFifo},
                                         RequestNameCase{"LinkToAFile", Entry::kLinkToOutside},
                                         RequestNameCase{"LinkToDevZero", Entry::kLinkToDevZero},
                                         RequestNameCase{"DanglingLink", Entry::kDanglingLink},
                                         RequestNameCase{"Directory", Entry::kDirectory},
                                         RequestNameCase{"FileOver1MiB", Entry::kLargeFile}),
                         [](const auto& info) { return std::string(info.param.name); });

// Waits for changes to files of one directory as they happen.
class DirectoryEvents {
 public:
  DirectoryEvents(const std::string& dir, uint32_t mask)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, dir.c_str(), mask);
  }
  ~DirectoryEvents() { ::close(fd_); }
  DirectoryEvents(const DirectoryEvents&) = delete;
  DirectoryEvents& operator=(const DirectoryEvents&) = delete;

  // Waits for an event on `name`; false on time-out.
  bool waitFor(const std::string& name, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len > 0 && name == event->name) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int fd_;
};

TEST(Untrusted, RequestRenamedIntoPlaceWhileTheLastOneIsReadIsAnswered) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  std::string large(4u << 20, 'x');  // read for a while, then dropped as too large
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; round++) {
    const std::string id = "during-" + std::to_string(round);
    writeFileNow(dir / "req/next.tmp", atv(id));
    // The manager moves the request away, then reads it: the next one comes
    // during that read. (A manager that read it in place and then deleted it
    // by name would delete the next one, or never move this one.)
    DirectoryEvents events(dir / "req", IN_MOVED_FROM);
    writeRequest(dir / "req", large);
    ASSERT_TRUE(events.waitFor("intpos.001")) << gp->output();
    fs::rename(dir / "req/next.tmp", dir / "req/intpos.001");
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv(id)))) << "round " << round;
  }
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[ERR] parse: requisição com mais de 1048576 bytes"),
            static_cast<size_t>(kRounds));
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
}

// Ways of naming the request directory again as the response directory.
struct SameDirectoryCase {
  const char* name;
  const char* resp;  // under the test's directory
};

void PrintTo(const SameDirectoryCase& c, std::ostream* os) {
  *os << c.name;
}

class SameDirectory : public testing::TestWithParam<SameDirectoryCase> {};

TEST_P(SameDirectory, ForRequestsAndRepliesIsRefused) {
  const SameDirectoryCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir / "req");
  fs::create_directory_symlink(dir / "req", dir / "link");
  Manager gp({"-req", hostPath(dir / "req"), "-resp", hostPath(dir / c.resp)});
  EXPECT_EQ(gp.waitExit(), 1);
  const auto messages = gp.messages();
  ASSERT_EQ(messages.size(), 1u) << gp.output();  // no banner
  EXPECT_EQ(messages[0], "REQ e RESP são o mesmo diretório: " + hostPath(dir / "req") + " e " +
                             hostPath(dir / c.resp));
}

INSTANTIATE_TEST_SUITE_P(E2E, SameDirectory,
                         testing::Values(SameDirectoryCase{"SameName", "req"},
                                         SameDirectoryCase{"Dot", "req/."},
                                         SameDirectoryCase{"DotDot", "req/../req"},
                                         SameDirectoryCase{"Link", "link"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Untrusted, LogReaderThatGoesAwayDoesNotEndTheManager) {
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  gp->closeOutput();  // as `gp ... 2>&1 | head -5` does after five lines
  // Each request writes log lines now that nobody reads.
  for (const std::string id : {"first", "second"}) {
    writeRequest(dir / "req", atv(id));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv(id))));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(gp->pid(), &status, WNOHANG), 0) << "ended with status " << status;
}

// A harness that pipes the manager's standard error and reads it only at the
// end: the pipe fills, and then the log's own buffer. Replies must not wait
// for the reader, and what could not wait is counted once it reads again.
TEST(Untrusted, LogReaderThatStallsHoldsNoReply) {
  if (windowsStyle()) GTEST_SKIP() << "on Windows the log waits for a pipe's reader";
  TempDir dir;
  fs::create_directory(dir / "req");
  Manager gp({"-req", dir / "req", "-resp", dir / "resp", "-log", "3"}, "", Manager::Output::kHeld);
  // Nothing can say when watching starts: repeat the first request until answered.
  bool answered = false;
  for (int attempt = 0; attempt < 30 && !answered; attempt++) {
    writeRequest(dir / "req", atv("first"));
    answered = waitForFile(dir / "resp/intpos.sts", is(atv("first")), 1s).has_value();
  }
  ASSERT_TRUE(answered);

  // Every ATV logs its identifier twice ([DEBUG] and [ATV]): long ones fill
  // the pipe and the buffer after it within a hundred requests.
  const char* env = std::getenv("GP_E2E_STALLED_LOG_ATVS");
  const int count = env != nullptr ? std::atoi(env) : 150;
  const std::string filler(6000, 'x');
  for (int i = 0; i < count; i++) {
    const std::string id = "stalled" + std::to_string(i) + "-" + filler;
    writeRequest(dir / "req", atv(id));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv(id)), 1s)) << "request " << i;
  }

  gp.readOutput();
  const auto warning = gp.waitForMessage(" linhas de log descartadas");
  ASSERT_TRUE(warning) << gp.output().substr(0, 2000);
  ASSERT_EQ(warning->rfind("[WARN] ", 0), 0u) << *warning;
  const unsigned long dropped = std::stoul(warning->substr(7));
  EXPECT_GT(dropped, 0u);
  ASSERT_TRUE(gp.barrier(dir));
  // Each line was written whole or counted, never both, never cut.
  EXPECT_EQ(gp.countMessages("stalled") + dropped, 2u * static_cast<unsigned>(count));
  EXPECT_EQ(gp.countMessages(" linhas de log descartadas"), 1u);
  for (const std::string& message : gp.messages()) {
    if (message.find("stalled") == std::string::npos) continue;
    EXPECT_NE(message.find("-" + filler), std::string::npos) << message.substr(0, 80);
  }
}

TEST(Untrusted, StartedWithoutStandardOutputAndErrorRepliesHoldNoLogText) {
  if (windowsStyle()) GTEST_SKIP() << "reads the manager's descriptors from /proc";
  TempDir dir;
  fs::create_directory(dir / "req");  // where the first request is written
  Manager gp({"-req", dir / "req", "-resp", dir / "resp", "-log", "3"}, "",
             Manager::Output::kClosed);
  // Nothing says when watching starts: repeat the request until answered.
  bool answered = false;
  for (int attempt = 0; attempt < 30 && !answered; attempt++) {
    writeRequest(dir / "req", atv("closed"));
    answered = waitForFile(dir / "resp/intpos.sts", is(atv("closed")), 1s).has_value();
  }
  ASSERT_TRUE(answered) << readFileOr(dir / "resp/intpos.sts");
  writeRequest(dir / "req", crt("OCUPADA_closed"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("OCUPADA_closed"))));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.001",
                          is(endResponse("OCUPADA_closed", "1500", "", "Maquininha ocupada."))));
  // Standard output and error are the null device, not a file of the manager's.
  for (const int fd : {1, 2}) {
    const std::string link = "/proc/" + std::to_string(gp.pid()) + "/fd/" + std::to_string(fd);
    std::error_code err;
    EXPECT_EQ(fs::read_symlink(link, err), "/dev/null") << link << " " << err.message();
  }
}

TEST(Untrusted, ControlCharactersInRequestsAreEscapedInTheLog) {
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  // A clear-screen, a bell and a carriage return that would start a forged line.
  const std::string id = "X\x1b[2J\a\r2026/01/01 00:00:00.000000 [CNF] id=forged";
  writeRequest(dir / "req", atv(id));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv(id))));  // echoed as it came
  const std::string escaped = "X\\x1b[2J\\x07\\x0d2026/01/01 00:00:00.000000 [CNF] id=forged";
  EXPECT_TRUE(gp->waitForMessage("[ATV] id=" + escaped));
  EXPECT_TRUE(gp->waitForMessage("[DEBUG] REQ op=ATV id=" + escaped));

  const std::string output = gp->output();
  for (const char c : {'\x1b', '\a', '\r'}) {
    EXPECT_EQ(output.find(c), std::string::npos) << static_cast<int>(c) << " in\n" << output;
  }
  for (const std::string& message : gp->messages()) {
    EXPECT_NE(message.rfind("[CNF]", 0), 0u) << message;
  }
}

// Ways the request directory leaves the clients' reach.
struct LeavingCase {
  const char* name;
  bool parent;  // the directory's parent is renamed; else the directory
};

void PrintTo(const LeavingCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestDirectoryLeaving : public testing::TestWithParam<LeavingCase> {};

TEST_P(RequestDirectoryLeaving, EndsTheProcess) {
  const LeavingCase& c = GetParam();
  if (windowsStyle() && c.parent) {
    GTEST_SKIP() << "the Windows notifier does not watch its parent being renamed";
  }
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  const std::string from = c.parent ? dir.path() : dir / "req";
  const std::string to = from + "-moved";
  fs::rename(from, to);
  const auto status = gp->waitExit();
  fs::rename(to, from);  // for the clean-up
  EXPECT_EQ(status, 1);
  const auto messages = gp->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "canal de eventos fechado") << gp->output();
  EXPECT_EQ(gp->countMessages("[WARN] notificador: diretório "), 1u) << gp->output();
}

INSTANTIATE_TEST_SUITE_P(E2E, RequestDirectoryLeaving,
                         testing::Values(LeavingCase{"DirectoryRenamed", false},
                                         LeavingCase{"ParentRenamed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
