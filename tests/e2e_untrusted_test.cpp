// Exchange directories that anyone at the point of sale can write into: what
// a user, a stray process or an attacker leaves there, how the manager is
// started, and where its log goes. The manager must not write or read
// elsewhere, hang, end, or lose a request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;

// What someone leaves under one of the exchange's names.
enum class Entry {
  kLinkToOutside,      // a symbolic link to a file outside the directory
  kHardLinkToOutside,  // another name of that file
  kDanglingLink,       // a symbolic link to a name that does not exist
  kLinkToDevZero,      // a symbolic link to an endless device
  kFifo,
  kDirectory,          // an empty one
  kDirectoryWithFile,  // a directory that cannot be removed as it is
  kImmutableFile,      // a file that not even root may replace or remove (Linux, as root)
  kLargeFile,          // a regular file of 2 MiB, a valid ATV in its first lines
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
    case Entry::kDirectoryWithFile:
      fs::create_directory(path);
      writeFileNow(path + "/kept", "kept");
      break;
    case Entry::kImmutableFile: {
      writeFileNow(path, "kept");
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      int flags = 0;
      const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                       (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      ::close(fd);
      if (!set) GTEST_SKIP() << "cannot make a file immutable here (not root?)";
      break;
    }
    case Entry::kLargeFile: {
      std::string content = "000-000 = ATV\r\n001-000 = large\r\n";
      const std::string filler = "900-000 = " + std::string(1000, 'x') + "\r\n";
      while (content.size() < (2u << 20)) content += filler;
      writeRequest(dir / "req", content + "999-999 = 0\r\n");
      break;
    }
  }
}

// Lets the test's directory be removed at the end.
void unplant(const std::string& path, Entry entry) {
  if (entry != Entry::kImmutableFile) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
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
  return windowsStyle() && entry != Entry::kDirectory && entry != Entry::kDirectoryWithFile &&
         entry != Entry::kLargeFile && entry != Entry::kHardLinkToOutside;
}

// Regular files in `dir` whose names begin with `prefix`.
std::vector<std::string> filesBeginning(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && entry.is_regular_file()) found.push_back(name);
  }
  return found;
}

// Something at the temporary name of replies, or at a reply's own name, when
// an ATV is answered.
struct ReplyNameCase {
  const char* name;
  const char* at;  // in the response directory
  Entry entry;
  // How the reply's failure is logged after "[ATV] escrita: " (the final
  // response's after "[CRT] escrita fim: "), or null when it is placed.
  const char* failure;
  // The replies are named IntPos.Sts and IntPos.001 (-reply-names), and `at`
  // is one of those or the temporary name.
  bool spelt = false;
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
  if (c.spelt && windowsStyle()) GTEST_SKIP() << "Windows folds the case by itself";
  std::vector<std::string> options = {"-speed", "100"};
  if (c.spelt) options.insert(options.end(), {"-reply-names", "IntPos.Sts,IntPos.001"});
  auto gp = Manager::Start(dir, 2, options);
  const std::string statusName = c.spelt ? "IntPos.Sts" : "intpos.sts";
  const std::string finalName = c.spelt ? "IntPos.001" : "intpos.001";
  const std::string at = dir / (std::string("resp/") + c.at);
  plant(dir, std::string("resp/") + c.at, c.entry);
  if (testing::Test::IsSkipped()) return;

  // A final response goes to intpos.001; an ATV's reply to intpos.sts.
  const bool final = std::string(c.at) == finalName;
  const std::string reply = "resp/" + (final ? finalName : statusName);
  const std::string expected =
      final ? endResponse("DESCONECTADA_planted", "1500", "", "Maquininha desconectada.")
            : atv("planted");
  writeRequest(dir / "req", final ? crt("DESCONECTADA_planted") : atv("planted"));
  if (c.failure == nullptr) {
    EXPECT_TRUE(waitForFile(dir / reply, is(expected)));
    EXPECT_TRUE(regularAt(dir / reply));
  } else {
    const std::string prefix = std::string(final ? "[CRT] escrita fim: " : "[ATV] escrita: ");
    expectCause(gp->waitForMessage(prefix), prefix + c.failure);
    EXPECT_TRUE(nonRegularAt(at));
    fs::remove_all(at);  // the operator clears the way
  }
  EXPECT_EQ(readFileOr(dir / kOutsideName), outsideContent());
  EXPECT_FALSE(fileExists(dir / kMissingName));

  writeRequest(dir / "req", atv("next"));
  EXPECT_TRUE(waitForFile(dir / ("resp/" + statusName), is(atv("next"))));
  // Nothing under the names the client does not read.
  if (c.spelt) {
    EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));
    EXPECT_FALSE(fileExists(dir / "resp/intpos.001"));
  }
  EXPECT_EQ(readFileOr(dir / kOutsideName), outsideContent());
  // No temporary file left, but one that was planted and could not go.
  const bool stays = std::string(c.at) == "intpos.temp" && c.entry == Entry::kImmutableFile;
  EXPECT_EQ(filesBeginning(dir / "resp", "intpos.temp"),
            stays ? std::vector<std::string>{"intpos.temp"} : std::vector<std::string>{});
  // The barrier reads intpos.sts; under other names the next ATV's log line,
  // which comes before its reply, is one.
  if (c.spelt) {
    ASSERT_TRUE(gp->waitForMessage("[ATV] id=next"));
  } else {
    ASSERT_TRUE(gp->barrier(dir));
  }
  EXPECT_EQ(gp->countMessages("escrita"), c.failure != nullptr ? 1u : 0u);
  // A directory at a reply's own name is moved aside, and said so.
  const bool ownName = std::string(c.at) != "intpos.temp";
  const bool directory = c.entry == Entry::kDirectory || c.entry == Entry::kDirectoryWithFile;
  EXPECT_EQ(gp->countMessages("[WARN] " + hostPath(at) +
                              " é um diretório, não um arquivo regular: posto de lado como "),
            ownName && directory ? 1u : 0u);
  unplant(at, c.entry);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ReplyNames,
    testing::Values(
        ReplyNameCase{"TempLinkToAFileOutside", "intpos.temp", Entry::kLinkToOutside, nullptr},
        ReplyNameCase{"TempHardLinkToAFileOutside", "intpos.temp", Entry::kHardLinkToOutside,
                      nullptr},
        ReplyNameCase{"TempDanglingLink", "intpos.temp", Entry::kDanglingLink, nullptr},
        ReplyNameCase{"TempFifo", "intpos.temp", Entry::kFifo, nullptr},
        // The temporary name is ours: what cannot be cleared away is sidestepped.
        ReplyNameCase{"TempDirectory", "intpos.temp", Entry::kDirectory, nullptr},
        ReplyNameCase{"TempDirectoryWithAFile", "intpos.temp", Entry::kDirectoryWithFile, nullptr},
        ReplyNameCase{"TempImmutableFile", "intpos.temp", Entry::kImmutableFile, nullptr},
        // The final rename replaces a link at the reply's name, never its target.
        ReplyNameCase{"StatusLinkToAFileOutside", "intpos.sts", Entry::kLinkToOutside, nullptr},
        ReplyNameCase{"StatusHardLinkToAFileOutside", "intpos.sts", Entry::kHardLinkToOutside,
                      nullptr},
        ReplyNameCase{"StatusDirectory", "intpos.sts", Entry::kDirectory, nullptr},
        ReplyNameCase{"FinalDirectory", "intpos.001", Entry::kDirectory, nullptr},
        // A directory with files at the reply's own name is moved aside
        // (and logged): it would fail every reply.
        ReplyNameCase{"StatusDirectoryWithAFile", "intpos.sts", Entry::kDirectoryWithFile, nullptr},
        ReplyNameCase{"FinalDirectoryWithAFile", "intpos.001", Entry::kDirectoryWithFile, nullptr},
        // The same under the names a client reads (-reply-names).
        ReplyNameCase{"SpeltTempLinkToAFileOutside", "intpos.temp", Entry::kLinkToOutside, nullptr,
                      true},
        ReplyNameCase{"SpeltStatusLinkToAFileOutside", "IntPos.Sts", Entry::kLinkToOutside, nullptr,
                      true},
        ReplyNameCase{"SpeltStatusHardLinkToAFileOutside", "IntPos.Sts", Entry::kHardLinkToOutside,
                      nullptr, true},
        ReplyNameCase{"SpeltFinalDirectoryWithAFile", "IntPos.001", Entry::kDirectoryWithFile,
                      nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Something at the name a request is taken under while it is read: it is
// ours, and what cannot be cleared away is sidestepped.
class TakenNames : public testing::TestWithParam<Entry> {};

TEST_P(TakenNames, StopNoRequest) {
  if (wineCannotShow(GetParam())) GTEST_SKIP() << "Wine cannot show this";
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  const std::string at = dir / "req/.intpos.001.gp";
  plant(dir, "req/.intpos.001.gp", GetParam());
  if (testing::Test::IsSkipped()) return;
  for (const std::string id : {"first", "second"}) {
    writeRequest(dir / "req", atv(id));
    EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv(id))));
  }
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
  EXPECT_FALSE(fileExists(dir / "req/intpos.001"));
  EXPECT_TRUE(filesBeginning(dir / "req", ".intpos.001.gp.").empty());
  unplant(at, GetParam());
}

INSTANTIATE_TEST_SUITE_P(E2E, TakenNames,
                         testing::Values(Entry::kDirectory, Entry::kDirectoryWithFile,
                                         Entry::kImmutableFile, Entry::kFifo),
                         [](const auto& info) {
                           switch (info.param) {
                             case Entry::kDirectory:
                               return std::string("Directory");
                             case Entry::kDirectoryWithFile:
                               return std::string("DirectoryWithAFile");
                             case Entry::kImmutableFile:
                               return std::string("ImmutableFile");
                             default:
                               return std::string("Fifo");
                           }
                         });

// Something at the request's name: cleared away (a link removed, a second
// name of a file removed unread, anything else moved aside) and logged, so
// that the next client's request gets through.
struct PlantedName {
  const char* name;
  Entry entry;
  // How the clearing ends its line, after the path and what stood there;
  // null when the request is consumed as too large.
  const char* cleared;
  // The request's spelling it stands at: another than intpos.001 is taken
  // under -any-case (Linux), with the same care.
  const char* at = "intpos.001";
};

void PrintTo(const PlantedName& c, std::ostream* os) {
  *os << c.name;
}

class RequestNames : public testing::TestWithParam<PlantedName> {};

TEST_P(RequestNames, AreClearedWithoutHarmAndTheNextRequestIsAnswered) {
  const PlantedName& c = GetParam();
  if (wineCannotShow(c.entry)) GTEST_SKIP() << "Wine cannot show this";
  const std::string at = c.at;
  const bool spelling = at != "intpos.001";
  if (spelling && windowsStyle()) GTEST_SKIP() << "Windows folds the case by itself";
  TempDir dir;
  writeFileNow(dir / kOutsideName, outsideContent());
  auto gp = Manager::Start(
      dir, 3, spelling ? std::vector<std::string>{"-any-case"} : std::vector<std::string>{});
  plant(dir, "req/" + at, c.entry);

  const bool consumed = c.cleared == nullptr;
  if (consumed) {
    EXPECT_TRUE(gp->waitForMessage("[ERR] parse: requisição com mais de 1048576 bytes"));
  } else {
    const std::string prefix = "[WARN] " + hostPath(dir / ("req/" + at)) + " ";
    const auto line = gp->waitForMessage(prefix);
    ASSERT_TRUE(line) << gp->output();
    EXPECT_NE(line->find(c.cleared), std::string::npos) << *line;
  }
  EXPECT_FALSE(fileExists(dir / ("req/" + at)));
  EXPECT_FALSE(nonRegularAt(dir / ("req/" + at)));
  // Moved aside, what it was: the operator's to look at.
  const bool movedAside =
      c.cleared != nullptr && std::string(c.cleared).find("posto de lado") != std::string::npos;
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(dir / "req")) {
    if (entry.path().filename().string().rfind(at + ".aside.", 0) == 0) aside++;
  }
  EXPECT_EQ(aside, movedAside ? 1u : 0u);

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

INSTANTIATE_TEST_SUITE_P(
    E2E, RequestNames,
    testing::Values(
        PlantedName{"Fifo", Entry::kFifo, "é um FIFO, não um arquivo regular: posto de lado como "},
        PlantedName{"LinkToAFile", Entry::kLinkToOutside,
                    "é um link simbólico, não um arquivo "
                    "regular: removido"},
        PlantedName{"LinkToDevZero", Entry::kLinkToDevZero, ": removido"},
        PlantedName{"DanglingLink", Entry::kDanglingLink, ": removido"},
        PlantedName{"Directory", Entry::kDirectory,
                    "é um diretório, não um arquivo regular: posto "
                    "de lado como "},
        PlantedName{"DirectoryWithAFile", Entry::kDirectoryWithFile, "posto de lado como "},
        // A second name of a file the client may not read: its identifier
        // would be echoed into a status everyone can read.
        PlantedName{"HardLinkToAFile", Entry::kHardLinkToOutside,
                    "tem 2 nomes (link físico), não é lido: removido"},
        PlantedName{"FileOver1MiB", Entry::kLargeFile, nullptr},
        PlantedName{"FifoAtAnotherSpelling", Entry::kFifo,
                    "é um FIFO, não um arquivo regular: posto de lado como ", "IntPos.001"},
        PlantedName{"LinkToAFileAtAnotherSpelling", Entry::kLinkToOutside,
                    "é um link simbólico, não um arquivo regular: removido", "INTPOS.001"},
        PlantedName{"DirectoryWithAFileAtAnotherSpelling", Entry::kDirectoryWithFile,
                    "posto de lado como ", "IntPos.001"},
        PlantedName{"HardLinkToAFileAtAnotherSpelling", Entry::kHardLinkToOutside,
                    "tem 2 nomes (link físico), não é lido: removido", "intPOS.001"},
        PlantedName{"FileOver1MiBAtAnotherSpelling", Entry::kLargeFile, nullptr, "INTPOS.001"}),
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

// A request that cannot be read is warned about once and tried again when
// it changes, not on a timer. A write lease held by its writer keeps even
// root from opening it.
TEST(Untrusted, UnreadableRequestIsWarnedOnceAndTriedAgainWhenItChanges) {
  if (windowsStyle()) GTEST_SKIP() << "leases are Linux's";
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  ::signal(SIGIO, SIG_IGN);  // the lease's break is announced to its holder
  writeFileNow(dir / "req/leased.tmp", atv("leased"));
  // Closed on every way out; closing lets the lease go.
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } held{::open((dir / "req/leased.tmp").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(held.fd, 0);
  if (::fcntl(held.fd, F_SETLEASE, F_WRLCK) != 0) {
    GTEST_SKIP() << "no lease here: " << std::strerror(errno);
  }
  fs::rename(dir / "req/leased.tmp", dir / "req/intpos.001");
  const std::string prefix = "[WARN] leitura " + hostPath(dir / "req/intpos.001") + ": ";
  expectCause(gp->waitForMessage(prefix), prefix);
  // Real time is the point: a manager that tried again on a timer would
  // have warned a dozen times by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(gp->countMessages("[WARN]"), 1u) << gp->output();
  EXPECT_TRUE(regularAt(dir / "req/intpos.001"));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));

  ::fcntl(held.fd, F_SETLEASE, F_UNLCK);
  writeFileNow(dir / "req/intpos.001", atv("leased"));  // the writer's next change
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("leased"))));
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[WARN]"), 1u);
}

// Written in place with pauses longer than the stillness asked for (50 ms,
// or none with -debounce 0): the record is taken once its end line is
// there, not before. With -debounce 0 a request renamed into place is
// answered as it appears.
TEST(Untrusted, RequestWrittenInPlaceWithPausesIsTakenWhole) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-debounce", "0"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    TempDir dir;
    auto gp = Manager::Start(dir, 2, options);
    writeRequest(dir / "req", atv("renamed"));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("renamed"))));
    {
      std::ofstream out(dir / "req/intpos.001", std::ios::binary);
      for (const char* line : {"000-000 = ATV\r\n", "001-000 = slow\r\n", "999-999 = 0\r\n"}) {
        out << line << std::flush;
        std::this_thread::sleep_for(300ms);  // real time is the point
      }
    }
    EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("slow"))));
    ASSERT_TRUE(gp->barrier(dir));
    EXPECT_EQ(gp->countMessages("[ATV] id="), 3u);  // "renamed", "slow" and the barrier
    EXPECT_EQ(gp->countMessages("[ATV] id=slow"), 1u);
    EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
  }
}

// The response directory taken away while the manager runs, and its name
// given to a link to a directory the clients must not have replies in (the
// request directory, a directory of root's): the manager ends, saying why,
// and writes nothing there, however the directory was spelt on the command
// line.
struct TakenAwayCase {
  const char* name;
  const char* resp;  // as given after the test's directory
  bool removed;      // removed, rather than renamed
  bool toRequests;   // the link leads to the request directory, else to "private"
};

void PrintTo(const TakenAwayCase& c, std::ostream* os) {
  *os << c.name;
}

class ResponseDirectoryTakenAway : public testing::TestWithParam<TakenAwayCase> {};

TEST_P(ResponseDirectoryTakenAway, EndsTheManagerAndNothingGoesThroughTheLink) {
  const TakenAwayCase& c = GetParam();
  // Windows refuses the rename or removal while the manager holds the
  // directory; Wine does not refuse it to a Linux process.
  if (windowsStyle()) GTEST_SKIP() << "Wine lets Linux take a held directory away";
  TempDir dir;
  fs::create_directories(dir / "req");
  fs::create_directories(dir / "private");
  Manager gp({"-req", dir / "req", "-resp", dir / "resp" + c.resp, "-log", "2"});
  ASSERT_TRUE(gp.waitForMessage("Monitorando "));
  if (c.removed) {
    fs::remove_all(dir / "resp");
  } else {
    fs::rename(dir / "resp", dir / "resp-moved");
  }
  fs::create_directory_symlink(dir / (c.toRequests ? "req" : "private"), dir / "resp");
  writeRequest(dir / "req", atv("linked"));

  EXPECT_EQ(gp.waitExit(), 1);
  const auto messages = gp.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "canal de eventos fechado: diretório " + dir / "resp" +
                                 (c.removed ? " removido" : " movido ou renomeado"));
  EXPECT_TRUE(fs::is_empty(dir / "private"));
  EXPECT_FALSE(fileExists(dir / "req/intpos.sts"));
  fs::remove(dir / "resp");
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ResponseDirectoryTakenAway,
    testing::Values(TakenAwayCase{"RenamedAndALinkToTheRequests", "", false, true},
                    TakenAwayCase{"RemovedAndALinkToTheRequests", "", true, true},
                    TakenAwayCase{"RemovedAndALinkElsewhere", "", true, false},
                    TakenAwayCase{"SpeltWithSlashesRemoved", "///", true, false},
                    TakenAwayCase{"SpeltWithDotRemoved", "/./", true, false},
                    TakenAwayCase{"SpeltWithDotDotRenamed", "/../resp", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty response directory replaced in one step by another directory
// renamed onto its name: the manager ends as for a removal.
TEST(Untrusted, ResponseDirectoryReplacedByARenameEndsTheManager) {
  if (windowsStyle()) GTEST_SKIP() << "Wine lets Linux take a held directory away";
  TempDir dir;
  fs::create_directories(dir / "req");
  fs::create_directories(dir / "other");
  Manager gp({"-req", dir / "req", "-resp", dir / "resp", "-log", "2"});
  ASSERT_TRUE(gp.waitForMessage("Monitorando "));
  fs::rename(dir / "other", dir / "resp");
  writeRequest(dir / "req", atv("replaced"));
  EXPECT_EQ(gp.waitExit(), 1);
  const auto messages = gp.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "canal de eventos fechado: diretório " + dir / "resp" + " removido");
  EXPECT_TRUE(fs::is_empty(dir / "resp"));
}

// The response directory's parent swapped for a link while the manager
// cannot look at its notifier (stopped here; a long request did it too): the
// sale's final response, due meanwhile, goes into the directory held, never
// through the link, and the manager then ends.
TEST(Untrusted, ParentSwappedForALinkWhileStalledGetsNoReplyThroughTheLink) {
  if (windowsStyle()) GTEST_SKIP() << "Windows keeps the ancestors of a held directory";
  TempDir dir;
  fs::create_directories(dir / "req");
  fs::create_directories(dir / "private/resp");
  Manager gp({"-req", dir / "req", "-resp", dir / "p/resp", "-log", "2", "-speed", "10"});
  ASSERT_TRUE(gp.waitForMessage("Monitorando "));
  writeRequest(dir / "req", crt("NEGA_stalled"));
  ASSERT_TRUE(waitForFile(dir / "p/resp/intpos.sts", is(ack("NEGA_stalled"))));
  ASSERT_EQ(::kill(gp.pid(), SIGSTOP), 0);
  fs::rename(dir / "p", dir / "p-moved");
  fs::create_directory_symlink(dir / "private", dir / "p");
  // Real time is the point: the sale's end (350 ms) falls due while stopped.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(gp.pid(), SIGCONT), 0);

  EXPECT_EQ(gp.waitExit(), 1);
  EXPECT_TRUE(fs::is_empty(dir / "private/resp"));
  const auto messages = gp.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "canal de eventos fechado: diretório " + dir / "p" + " movido ou renomeado");
  fs::remove(dir / "p");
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

  // A value is logged cut at kMaxEchoedBytes, but each control byte in it
  // as four characters: a CNF of three such values logs some 3 KiB, and fills
  // the pipe and the buffer after it within a few hundred requests. Under
  // Wine, where each request costs many times more, 150 fill the pipe several
  // times over: the writer waits on it, and the loop must not wait with it.
  const char* env = std::getenv("GP_E2E_STALLED_LOG_ATVS");
  const int count = env != nullptr   ? static_cast<int>(std::strtol(env, nullptr, 10))
                    : windowsStyle() ? 150
                                     : 500;
  // The manager's log buffer (1 MiB) and the pipe's 64 KiB, overrun.
  const bool overflows =
      static_cast<size_t>(count) * 3 * 1024 > (size_t{1} << 20) + size_t{64} * 1024;
  const std::string filler(6000, '\x01');
  for (int i = 0; i < count; i++) {
    char id[16];
    std::snprintf(id, sizeof id, "stalled%04d", i);
    writeRequest(dir / "req", record({{"000-000", "CNF"},
                                      {"001-000", id},
                                      {"010-000", filler},
                                      {"012-000", filler},
                                      {"027-000", filler}}));
    // A reply held by the stalled reader never comes; the usual deadline is
    // far short of never and outlasts a machine loaded past its cores.
    ASSERT_TRUE(waitForFile(
        dir / "resp/intpos.sts",
        [&id](const std::string& content) { return content.find(id) != std::string::npos; }))
        << "request " << i;
  }

  gp.readOutput();
  unsigned long dropped = 0;
  if (overflows) {
    const auto warning = gp.waitForMessage(" linhas de log descartadas");
    ASSERT_TRUE(warning) << gp.output().substr(0, 2000);
    ASSERT_EQ(warning->rfind("[WARN] ", 0), 0u) << *warning;
    dropped = std::stoul(warning->substr(7));
    EXPECT_GT(dropped, 0u);
  }
  ASSERT_TRUE(gp.barrier(dir));
  // Each line was written whole or counted, never both, never cut.
  EXPECT_EQ(gp.countMessages("stalled") + dropped, 2u * static_cast<unsigned>(count));
  EXPECT_EQ(gp.countMessages(" linhas de log descartadas"), overflows ? 1u : 0u);
  for (const std::string& message : gp.messages()) {
    if (message.find("stalled") == std::string::npos) continue;
    const std::string end = message.substr(message.size() - std::min<size_t>(message.size(), 12));
    const bool whole = message.rfind("[DEBUG] ", 0) == 0 ? end.compare(1, 7, "stalled") == 0
                                                         : end == "[6000 bytes]";
    EXPECT_TRUE(whole) << message.substr(0, 80);
  }
}

// The same reader when the manager must end: it waits for the log a bounded
// time, not for the reader.
TEST(Untrusted, LogReaderThatStallsHoldsNoEnd) {
  if (windowsStyle() && std::getenv("GP_E2E_SKIP_DIR_REMOVAL") != nullptr) {
    GTEST_SKIP() << "this notifier does not see its directory removed from outside";
  }
  TempDir dir;
  fs::create_directory(dir / "req");
  Manager gp({"-req", hostPath(dir / "req"), "-resp", hostPath(dir / "resp"), "-log", "3"}, "",
             Manager::Output::kHeld);
  bool answered = false;
  for (int attempt = 0; attempt < 30 && !answered; attempt++) {
    writeRequest(dir / "req", atv("first"));
    answered = waitForFile(dir / "resp/intpos.sts", is(atv("first")), 1s).has_value();
  }
  ASSERT_TRUE(answered);
  // More than the pipe and the writer's hand-over hold: lines wait in the log.
  const std::string filler(6000, 'x');
  for (int i = 0; i < 30; i++) {
    const std::string id = "ending" + std::to_string(i) + "-" + filler;
    writeRequest(dir / "req", atv(id));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv(id)), 1s)) << "request " << i;
  }
  const auto removed = std::chrono::steady_clock::now();
  fs::remove_all(dir / "req");
  EXPECT_EQ(gp.waitExitUnread(10s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(5));
  gp.readOutput();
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
  // Not echoed: a reader that splits lines at CR would see a forged field.
  EXPECT_TRUE(gp->waitForMessage("[ATV] encode: valor de 001-000 com quebra de linha (CR ou LF)"));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));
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

// A line break in an option's value (a directory) is escaped in the log too:
// it cannot forge a line, and what is left after the options is named.
TEST(Untrusted, OptionValuesCannotForgeLogLines) {
  if (windowsStyle()) GTEST_SKIP() << "a line break in a file name, under Wine";
  TempDir dir;
  const std::string req = dir / "re\n2026/01/01 00:00:00.000000 [CNF] id=forged";
  Manager gp({"-req", hostPath(req), "-resp", hostPath(dir / "resp"), "extra", "C:\\TEF"});
  ASSERT_TRUE(gp.waitForMessage("Monitorando "));
  EXPECT_TRUE(gp.waitForMessage("  REQ : " + hostPath(dir / "re") + "\\x0a2026/01/01"));
  EXPECT_TRUE(
      gp.waitForMessage("[WARN] argumentos ignorados após as opções: \"extra\" \"C:\\\\TEF\""));
  for (const std::string& message : gp.messages()) {
    EXPECT_NE(message.rfind("[CNF]", 0), 0u) << message;
  }
}

// Ways a directory leaves the clients' reach: it, or any directory above it,
// renamed. The manager is started on a/b/req and c/resp.
struct LeavingCase {
  const char* name;
  const char* renamed;  // under the test's directory
  bool windows;         // Windows keeps ancestors of an open directory in place
};

void PrintTo(const LeavingCase& c, std::ostream* os) {
  *os << c.name;
}

class DirectoriesLeaving : public testing::TestWithParam<LeavingCase> {};

TEST_P(DirectoriesLeaving, EndTheProcessNamingWhatHappened) {
  const LeavingCase& c = GetParam();
  if (windowsStyle() && !c.windows) GTEST_SKIP() << "not shown under Wine";
  TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "c");
  Manager gp({"-req", hostPath(dir / "a/b/req"), "-resp", hostPath(dir / "c/resp")});
  ASSERT_TRUE(gp.waitForMessage("Monitorando "));
  const std::string from = dir / c.renamed;
  fs::rename(from, from + "-moved");
  const auto status = gp.waitExit();
  fs::rename(from + "-moved", from);  // for the clean-up
  EXPECT_EQ(status, 1);
  const auto messages = gp.messages();
  ASSERT_FALSE(messages.empty());
  const std::string prefix = "canal de eventos fechado: ";
  EXPECT_EQ(messages.back().rfind(prefix, 0), 0u) << gp.output();
  if (!windowsStyle()) {
    EXPECT_EQ(messages.back(), prefix + "diretório " + from + " movido ou renomeado");
  }
  EXPECT_EQ(gp.countMessages("[WARN] notificador: "), 1u) << gp.output();
}

INSTANTIATE_TEST_SUITE_P(E2E, DirectoriesLeaving,
                         testing::Values(LeavingCase{"RequestDirectoryRenamed", "a/b/req", true},
                                         LeavingCase{"ItsParentRenamed", "a/b", false},
                                         LeavingCase{"AnAncestorAboveRenamed", "a", false},
                                         LeavingCase{"ResponseDirectorysParentRenamed", "c",
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process of the user nobody (or, when the tests do not run as root, of
// the tests' own user) that runs `act` and then waits until it is killed:
// the attacker of the point-of-sale machine.
class Attacker {
 public:
  explicit Attacker(const std::function<bool()>& act) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const bool dropped = ::getuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0);
      const char done = dropped && act() ? 'y' : 'n';
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 'n';
    acted_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1 && done == 'y';
    ::close(ready[0]);
  }
  ~Attacker() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  bool acted() const { return acted_; }

 private:
  pid_t pid_ = -1;
  bool acted_ = false;
};

// The directories as the point of sale has them: reachable and writable by
// every local user.
void openToEveryone(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  for (const char* sub : {"req", "resp"}) {
    fs::create_directories(dir / sub);
    ::chmod((dir / sub).c_str(), 01777);
  }
}

// A user who may only read the request directory locks it: the manager's
// lock is not one a user can take, so it starts and serves all the same.
TEST(Untrusted, AUsersLockOnTheRequestDirectoryDoesNotKeepTheManagerFromStarting) {
  if (windowsStyle()) GTEST_SKIP() << "flock is Linux's";
  TempDir dir;
  openToEveryone(dir);
  const std::string req = dir / "req";
  const Attacker locker([&req] {
    const int fd = ::open(req.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // held until killed
  });
  ASSERT_TRUE(locker.acted());
  auto gp = Manager::Start(dir, 2);
  writeRequest(dir / "req", atv("served"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("served"))));
  EXPECT_EQ(gp->countMessages("Outro gerenciador"), 0u);
}

// A missing parent of -req in a directory everyone writes, taken first by a
// user with a link to a directory of root's: nothing is created through it.
TEST(Untrusted, MissingParentPlantedAsALinkIsNotFollowed) {
  if (windowsStyle()) GTEST_SKIP() << "POSIX links and permissions";
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  fs::create_directories(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  const std::string link = dir / "shared/tef";
  const std::string target = dir / "private";
  const Attacker planter([&] { return ::symlink(target.c_str(), link.c_str()) == 0; });
  ASSERT_TRUE(planter.acted());

  Manager gp({"-req", link + "/REQ", "-resp", dir / "resp"});
  EXPECT_EQ(gp.waitExit(), 1);
  const auto messages = gp.messages();
  ASSERT_EQ(messages.size(), 1u) << gp.output();  // no banner
  EXPECT_EQ(messages[0], "Erro ao criar REQ: " + link +
                             " é um link simbólico num diretório em que outros usuários escrevem: "
                             "não seguido");
  EXPECT_TRUE(fs::is_empty(dir / "private"));
}

// Replies in the response directory that the manager did not place there
// (a user's files under the reply's names) are not the client's mistake;
// the manager's own reply left there is.
TEST(Untrusted, ReplyFilesThatAreNotTheManagersAreNoFindingOfTheClient) {
  TempDir dir;
  openToEveryone(dir);
  const std::string status = dir / "resp/intpos.sts";
  const std::string final = dir / "resp/intpos.001";
  const Attacker planter(
      [&] { return std::ofstream(status) << "planted" && std::ofstream(final) << "planted"; });
  ASSERT_TRUE(planter.acted());
  auto gp = Manager::Start(dir, 2, {"-check"});
  writeRequest(dir / "req", atv("first"));
  EXPECT_TRUE(waitForFile(status, is(atv("first"))));
  // intpos.001 is still the user's, intpos.sts the manager's own now.
  writeRequest(dir / "req", atv("second"));
  EXPECT_TRUE(waitForFile(status, is(atv("second"))));
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[CHECK] id=first"), 0u) << gp->output();
  EXPECT_EQ(gp->countMessages("[CHECK] id=second ATV chegou com intpos.sts"), 1u);
  EXPECT_EQ(gp->countMessages("intpos.001 de uma resposta anterior"), 0u);
}

// A request or response directory other users may write is told at start,
// after the banner: another user can delay or drop the requests there, or
// remove, replace or forge the replies before the client reads them.
TEST(Untrusted, SharedExchangeDirectoryIsWarnedAbout) {
  if (windowsStyle()) GTEST_SKIP() << "POSIX permission bits";
  const struct {
    mode_t mode;
    const char* shown;  // "" for no warning
  } modes[] = {
      {0755, ""},     {0700, ""},     {0750, ""},      {0775, "0775"},
      {0757, "0757"}, {0777, "0777"}, {01777, "1777"}, {01770, "1770"},
  };
  const struct {
    const char* sub;
    const char* name;
    const char* told;  // after "(modo M) "
  } dirs[] = {
      {"req", "REQ",
       "aceita escrita de outros usuários: qualquer um deles pode atrasar ou descartar requisições "
       "ali; use um REQ em que só o usuário do ponto de venda possa escrever"},
      {"resp", "RESP",
       "aceita escrita de outros usuários: qualquer um deles pode apagar ou trocar respostas antes "
       "que o cliente as leia, ou deixar ali arquivos que o cliente lê como do gerenciador; use um "
       "RESP em que só os usuários do gerenciador e do ponto de venda possam escrever"},
  };
  for (const auto& d : dirs) {
    for (const auto& c : modes) {
      TempDir dir;
      fs::create_directories(dir / d.sub);
      ASSERT_EQ(::chmod((dir / d.sub).c_str(), c.mode), 0);
      auto gp = Manager::Start(dir, 2);
      const auto messages = gp->messages();
      const std::string warning = std::string("[WARN] ") + d.name + " " + hostPath(dir / d.sub) +
                                  " (modo " + c.shown + ") " + d.told;
      const auto banner = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.rfind("  LOG : ", 0) == 0;
      });
      ASSERT_NE(banner, messages.end()) << gp->output();
      const auto told = std::find(messages.begin(), messages.end(), warning);
      if (std::string(c.shown).empty()) {
        EXPECT_EQ(gp->countMessages("[WARN]"), 0u) << d.sub << " " << c.mode << "\n"
                                                   << gp->output();
      } else {
        EXPECT_EQ(told - banner, 1) << d.sub << " " << c.mode << "\n" << gp->output();
        EXPECT_EQ(gp->countMessages("[WARN]"), 1u) << d.sub << " " << c.mode << "\n"
                                                   << gp->output();
      }
    }
  }
}

// A request written in place whose name another user's link takes while the
// manager reads it (between the client's writes) is dropped, and the log
// names its identifier where its line was whole when read.
TEST(Untrusted, RequestInPlaceLostToALinkIsNamed) {
  if (windowsStyle()) GTEST_SKIP() << "POSIX hard links";
  // Long, so that the manager holds it long enough for the link to land.
  std::string filler;
  for (int i = 0; i < 120; i++) filler += "700-000 = " + std::string(8000, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string start;
    const char* more;  // written every 100 ms, in place
    const char* told;
  };
  const Case cases[] = {
      {"id whole", "000-000 = CRT\r\n" + filler + "001-000 = inplace\r\n", "003-000 = 1500\r\n",
       "requisição incompleta id=inplace descartada"},
      {"id not yet", "000-000 = CRT\r\n" + filler + "001-000 = inpl", "a",
       "requisição incompleta descartada"},
  };
  // One try: whether the link landed, and then the log's line checked.
  const auto attempt = [](const Case& c) {
    TempDir dir;
    openToEveryone(dir);
    auto gp = Manager::Start(dir, 2);
    const std::string name = dir / "req/intpos.001";
    std::atomic<bool> done{false};
    std::ofstream out(name, std::ios::binary);
    out << c.start << std::flush;
    // The client goes on writing, with pauses the manager takes it in
    // (real time is the point), until the link has landed.
    std::thread client([&] {
      for (int i = 0; i < 40 && !done; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out << c.more << std::flush;
      }
    });
    const std::string own = dir / "req/own";
    const std::string req = dir / "req";
    const Attacker grabber([&] {
      if (!(std::ofstream(own) << "mine")) return false;
      // The name is free only while the manager holds the request: woken as
      // it takes it, the link is tried at once, and again.
      const int watch = ::inotify_init1(IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, req.c_str(), IN_MOVED_FROM) < 0) return false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      while (std::chrono::steady_clock::now() < until) {
        pollfd taken{watch, POLLIN, 0};
        if (::poll(&taken, 1, 100) == 1) {
          char events[4096];
          if (::read(watch, events, sizeof events) < 0) return false;
        }
        for (int i = 0; i < 10000; i++) {
          if (::link(own.c_str(), name.c_str()) == 0) return true;
        }
      }
      return false;
    });
    done = true;
    client.join();
    if (!grabber.acted()) return false;
    const std::string line = "[WARN] leitura " + hostPath(dir / "req") + "/intpos.001: " + c.told +
                             ", outro arquivo tomou o nome enquanto era lida";
    EXPECT_TRUE(gp->waitForMessage(line)) << gp->output();
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The race is the machine's to decide: on a loaded one the manager may
    // put every write back before the attacker runs.
    bool landed = false;
    for (int i = 0; i < 5 && !landed; i++) landed = attempt(c);
    EXPECT_TRUE(landed) << "the link never landed";
  }
}

// The journal removed while the manager runs is made again, and so is one
// replaced by a link, which is removed, never written through; one replaced
// by a file of another user is left alone, its lines going on to the file
// that was open. Each change is told once.
// `a` and `b` trade names in one step (both must exist).
testing::AssertionResult swapNames(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "swapping " << a << " and " << b << ": " << std::strerror(errno);
}

TEST(Untrusted, JournalRemovedOrReplacedWhileRunning) {
  if (windowsStyle()) GTEST_SKIP() << "on Windows the open journal cannot be removed or renamed";
  TempDir dir;
  const std::string journal = dir / "journal.jsonl";
  auto gp = Manager::Start(dir, 2, {"-check", "-journal", hostPath(journal)});
  const auto holds = [](const std::string& text) {
    return [text](const std::string& content) { return content.find(text) != std::string::npos; };
  };
  // A CNF of nothing: a finding, journaled as soon as its reply is placed.
  const auto unmatched = [&](const std::string& id) {
    writeRequest(dir / "req",
                 record({{"000-000", "CNF"}, {"001-000", id}, {"027-000", "1|R1|R1"}}));
    return waitForFile(dir / "resp/intpos.sts", holds(id)).has_value();
  };
  ASSERT_TRUE(unmatched("journaled1"));
  ASSERT_TRUE(waitForFile(journal, holds("journaled1")));

  fs::remove(journal);
  ASSERT_TRUE(unmatched("journaled2"));
  const auto again = waitForFile(journal, holds("journaled2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("journaled1"), std::string::npos);
  EXPECT_TRUE(gp->waitForMessage("[WARN] diário " + journal + " foi removido: criado de novo"));
  struct stat st {};
  EXPECT_EQ(::stat(journal.c_str(), &st) == 0 ? st.st_mode & 07777 : 0, 0644u);

  // Each replacement is made beside the journal first and then swapped with
  // it in one step: a write of the manager's between a move away and a move
  // in would find no journal, and make one.
  writeFileNow(dir / "target", "untouched\n");
  fs::create_symlink(dir / "target", dir / "link.tmp");
  ASSERT_TRUE(swapNames(dir / "link.tmp", journal));
  ASSERT_TRUE(unmatched("journaled3"));
  ASSERT_TRUE(waitForFile(journal, holds("journaled3")));
  EXPECT_FALSE(fs::is_symlink(journal));
  EXPECT_EQ(readFileOr(dir / "target"), "untouched\n");
  EXPECT_TRUE(gp->waitForMessage("[WARN] diário " + journal +
                                 " foi substituído por um link: link removido, criado de novo"));

  const std::string theirs = dir / "theirs.tmp";
  writeFileNow(theirs, "theirs\n");
  if (::chown(theirs.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "files cannot be given to another user here";
  }
  ASSERT_TRUE(swapNames(theirs, journal));  // the journal that was is theirs.tmp now
  ASSERT_TRUE(unmatched("journaled4"));
  ASSERT_TRUE(unmatched("journaled5"));
  ASSERT_TRUE(waitForFile(theirs, holds("journaled5")));
  EXPECT_EQ(readFileOr(journal), "theirs\n");
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages(" foi substituído por outra coisa (" + journal +
                              ": pertence a outro usuário (uid 65534))"),
            1u);
  EXPECT_EQ(gp->countMessages("[WARN] diário"), 3u);
}

}  // namespace
