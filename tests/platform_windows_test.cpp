// The Windows side of the platform layer: file names and paths, the file
// operations on non-ASCII names, and the directory notifier.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/notifier.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 15s;  // generous: Wine and a loaded machine are slow

// Under Wine, whose ntdll says so.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct NameCase {
  const char* a;
  const char* b;
  bool same;
};

TEST(SameFileName, FoldsAsciiLetterCaseOnly) {
  const NameCase cases[] = {
      {"intpos.001", "intpos.001", true},
      {"IntPos.001", "intpos.001", true},
      {"intpos.001", "INTPOS.001", true},
      {"intpos.001", "intpos.002", false},
      {"intpos.001", "intpos.001 ", false},
      {"a[", "a{", false},  // 0x20 apart, but not letters
      {"a@", "a`", false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(sameFileName(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(sameFileName(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(Paths, BackslashJoinsAndEitherSlashSplits) {
  EXPECT_EQ(joinPath("C:\\TEF_DIAL\\REQ", "intpos.001"), "C:\\TEF_DIAL\\REQ\\intpos.001");
  EXPECT_EQ(joinPath("C:\\TEF_DIAL\\REQ\\", "intpos.001"), "C:\\TEF_DIAL\\REQ\\intpos.001");
  EXPECT_EQ(joinPath("C:/x/", "intpos.001"), "C:/x/intpos.001");
  EXPECT_EQ(baseName("C:\\TEF_DIAL\\REQ\\IntPos.001"), "IntPos.001");
  EXPECT_EQ(baseName("C:/x/intpos.001"), "intpos.001");
  EXPECT_EQ(baseName("intpos.001"), "intpos.001");
}

// A fresh directory under the temporary directory, with a non-ASCII name,
// removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            fs::u8path("gp-ação-" + std::to_string(::GetCurrentProcessId()) + "-" +
                       std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // `name` inside, as UTF-8 for the functions under test.
  std::string operator/(const std::string& name) const {
    return (path_ / fs::u8path(name)).u8string();
  }
  std::string utf8() const { return path_.u8string(); }

 private:
  fs::path path_;
};

void put(const std::string& utf8Path, const std::string& content) {
  std::ofstream(fs::u8path(utf8Path), std::ios::binary) << content;
}

std::string readAll(const std::string& utf8Path) {
  std::ifstream in(fs::u8path(utf8Path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(FileSystem, NonAsciiNamesAllTheWay) {
  ScratchDir dir;
  const std::string deep = dir / "Pagamentos\\Transação\\req";
  ASSERT_TRUE(makeDirs(deep).ok());
  EXPECT_TRUE(fs::is_directory(fs::u8path(deep)));
  EXPECT_TRUE(makeDirs(deep).ok()) << "an existing directory is fine";

  const std::string file = joinPath(deep, "posição.txt");
  bool created = false;
  ASSERT_TRUE(createNewFile(file, "conteúdo", &created).ok());
  std::string data;
  ASSERT_TRUE(readFile(file, 100, &data).ok());
  EXPECT_EQ(data, "conteúdo");
  ASSERT_TRUE(readFile(file, 3, &data).ok());
  EXPECT_EQ(data, "con");
  const Error notADirectory = makeDirs(file);
  EXPECT_FALSE(notADirectory.ok());
  EXPECT_NE(notADirectory.message().find(file), std::string::npos) << notADirectory.message();
  ASSERT_TRUE(removeFile(file).ok());
  EXPECT_FALSE(fs::exists(fs::u8path(file)));
}

TEST(FileSystem, MissingFileOrDirectoryIsNotFound) {
  ScratchDir dir;
  std::string data;
  const Error missingFile = readFile(dir / "intpos.001", 100, &data);
  EXPECT_TRUE(missingFile.isNotFound()) << missingFile.message();
  const Error missingDir = readFile(dir / "no\\intpos.001", 100, &data);
  EXPECT_TRUE(missingDir.isNotFound()) << missingDir.message();
  EXPECT_TRUE(removeFile(dir / "intpos.001").isNotFound());
  // The system's text, on one line.
  EXPECT_EQ(missingFile.message().find('\n'), std::string::npos) << missingFile.message();
  EXPECT_EQ(missingFile.message().rfind("open " + (dir / "intpos.001") + ": ", 0), 0u)
      << missingFile.message();
}

// Opens `path` as the C runtime opens files: shared for reading and writing,
// not for deletion, which is what a replacement needs.
HANDLE openAsReader(const std::string& path) {
  return ::CreateFileW(fs::u8path(path).wstring().c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(FileSystem, RenameOntoATargetHeldByAReaderIsInUseUntilItCloses) {
  ScratchDir dir;
  const std::string from = dir / "intpos.temp";
  const std::string to = dir / "intpos.001";
  put(from, "new");
  put(to, "old");
  const HANDLE reader = openAsReader(to);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // One try, at once: the caller decides when to try again.
  const Error held = renameReplace(from, to);
  EXPECT_TRUE(held.isInUse()) << held.message();
  EXPECT_EQ(readAll(to), "old");
  EXPECT_EQ(readAll(from), "new");
  ::CloseHandle(reader);
  const Error err = renameReplace(from, to);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readAll(to), "new");
  EXPECT_FALSE(fs::exists(fs::u8path(from)));
}

TEST(FileSystem, RenameFailuresThatWaitingCannotMendAreNotInUse) {
  ScratchDir dir;
  const std::string from = dir / "intpos.temp";
  put(from, "new");
  ASSERT_TRUE(makeDirs(dir / "a directory").ok());
  const std::string readOnly = dir / "read-only";
  put(readOnly, "old");
  ASSERT_TRUE(
      ::SetFileAttributesW(fs::u8path(readOnly).wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  struct Case {
    std::string from;
    std::string to;
    Error::Code code;
  };
  const Case cases[] = {
      {from, dir / "a directory", Error::Code::kOther},
      {from, readOnly, Error::Code::kOther},
      {dir / "missing", dir / "intpos.001", Error::Code::kNotFound},
  };
  for (const Case& c : cases) {
    // Wine replaces a read-only file.
    if (c.to == readOnly && underWine()) continue;
    const Error err = renameReplace(c.from, c.to);
    EXPECT_EQ(err.code(), c.code) << c.to << ": " << err.message();
  }
  ::SetFileAttributesW(fs::u8path(readOnly).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(FileSystem, ReadRefusesWhatIsNotARegularFileWithoutWaiting) {
  ScratchDir dir;
  ASSERT_TRUE(makeDirs(dir / "intpos.001").ok());
  // A pipe with nothing written: reading it would wait for ever.
  const std::string pipe = "\\\\.\\pipe\\gp-test-" + std::to_string(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(fs::u8path(pipe).wstring().c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  for (const std::string& path : {dir / "intpos.001", std::string("NUL"), pipe}) {
    auto read = std::async(std::launch::async, [path] {
      std::string data;
      return readFile(path, 100, &data);
    });
    if (read.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << path << " still being read";
      ::CloseHandle(server);  // fails a read stuck on the pipe
      server = INVALID_HANDLE_VALUE;
    }
    const Error err = read.get();
    EXPECT_FALSE(err.ok()) << path;
    EXPECT_FALSE(err.isNotFound()) << err.message();
    EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  }
  if (server != INVALID_HANDLE_VALUE) ::CloseHandle(server);
}

TEST(FileSystem, CreateNewMakesAFileOnlyWhereNothingStands) {
  ScratchDir dir;
  put(dir / "existing", "old");
  ASSERT_TRUE(makeDirs(dir / "directory").ok());
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {dir / "new", true},
      {dir / "existing", false},
      {dir / "directory", false},
      {dir / "missing\\new", false},
  };
  for (const Case& c : cases) {
    bool created = true;
    const Error err = createNewFile(c.path, "reply", &created);
    EXPECT_EQ(err.ok(), c.ok) << c.path << ": " << err.message();
    EXPECT_EQ(created, c.ok) << c.path;
  }
  EXPECT_EQ(readAll(dir / "new"), "reply");
  EXPECT_EQ(readAll(dir / "existing"), "old");
}

TEST(FileSystem, TakeMovesOnlyAFileThatNoClientHolds) {
  ScratchDir dir;
  const std::string request = dir / "intpos.001";
  const std::string taken = dir / ".intpos.001.gp";
  put(taken, "an earlier one, left over");
  put(request, "request");
  const HANDLE client = openAsReader(request);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  const Error held = takeFile(request, taken);
  EXPECT_TRUE(held.isInUse()) << held.message();
  ::CloseHandle(client);
  ASSERT_TRUE(takeFile(request, taken).ok());
  EXPECT_EQ(readAll(taken), "request");
  EXPECT_FALSE(fs::exists(fs::u8path(request)));
  EXPECT_TRUE(takeFile(request, taken).isNotFound());

  // Put back only where no newer request has come.
  put(request, "newer");
  EXPECT_FALSE(renameNoReplace(taken, request).ok());
  EXPECT_EQ(readAll(request), "newer");
  ASSERT_TRUE(removeFile(request).ok());
  ASSERT_TRUE(renameNoReplace(taken, request).ok());
  EXPECT_EQ(readAll(request), "request");
  ASSERT_TRUE(removeFile(request).ok());

  // A directory there is not taken but moved aside, and said so: the name
  // is free for the next client's request.
  std::vector<std::string> reported;
  reportClearedSquatters([&](const std::string& text) { reported.push_back(text); });
  ASSERT_TRUE(makeDirs(request + "\\inside").ok());
  const Error directory = takeFile(request, taken);
  reportClearedSquatters(nullptr);
  EXPECT_TRUE(directory.isNotFound()) << directory.message();
  EXPECT_FALSE(fs::exists(fs::u8path(request)));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind(request +
                                  " é um diretório, não um arquivo regular: posto de lado "
                                  "como " +
                                  request + ".aside.",
                              0),
            0u)
      << reported[0];
}

TEST(FileSystem, SameDirectoryHoweverItIsSpelt) {
  ScratchDir dir;
  ASSERT_TRUE(makeDirs(dir / "req").ok());
  ASSERT_TRUE(makeDirs(dir / "resp").ok());
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {dir / "req", dir / "req", true},    {dir / "req", dir / "REQ", true},
      {dir / "req", dir / "req\\.", true}, {dir / "req", dir / "resp\\..\\req", true},
      {dir / "req", dir / "resp", false},
  };
  for (const Case& c : cases) {
    bool same = !c.same;
    const Error err = sameDirectory(c.a, c.b, &same);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(same, c.same) << c.a << " / " << c.b;
  }
  bool same = false;
  EXPECT_FALSE(sameDirectory(dir / "req", dir / "missing", &same).ok());
}

// How long each Next() of a Watch may wait: nothing means for ever.
using Span = std::optional<std::chrono::milliseconds>;

// A notifier run by a thread of its own, as the watch loop runs it; the test
// waits on what it collects. With a span, each Next() waits that long at most,
// and the timeouts are dropped.
class Watch {
 public:
  explicit Watch(const std::string& dir, Span span = std::nullopt) {
    const Error created = Notifier::Create(&notifier_);
    if (!created.ok()) throw std::runtime_error(created.message());
    std::promise<Error> added;
    auto addedFuture = added.get_future();
    // Add and Next on the one thread: the system ends a read with the thread
    // that started it.
    thread_ = std::thread([this, dir, span, added = std::move(added)]() mutable {
      const Error err = notifier_->Add(dir);
      added.set_value(err);
      if (!err.ok()) return;
      for (;;) {
        Notice notice =
            notifier_->Next(span ? std::chrono::steady_clock::now() + *span : Notifier::kNever);
        if (notice.type == Notice::Type::kTimeout) continue;
        std::lock_guard<std::mutex> lock(mu_);
        const bool last = notice.type == Notice::Type::kEventsClosed;
        notices_.push_back(std::move(notice));
        changed_.notify_all();
        if (last) return;
      }
    });
    const Error err = addedFuture.get();
    if (!err.ok()) {
      thread_.join();
      throw std::runtime_error(err.message());
    }
  }
  ~Watch() {
    notifier_->Close();
    thread_.join();
  }

  void close() { notifier_->Close(); }

  // The first notice not yet taken that `match` accepts, taking it and every
  // notice before it; nothing when none comes within kWait.
  std::optional<Notice> waitFor(const std::function<bool(const Notice&)>& match) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Notice> found;
    changed_.wait_for(lock, kWait, [&] {
      while (!notices_.empty()) {
        Notice notice = std::move(notices_.front());
        notices_.pop_front();
        taken_.push_back(notice);
        if (match(notice)) {
          found = std::move(notice);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Every notice taken so far.
  std::vector<Notice> taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return taken_;
  }

 private:
  std::unique_ptr<Notifier> notifier_;
  std::thread thread_;
  std::mutex mu_;  // guards notices_ and taken_
  std::condition_variable changed_;
  std::deque<Notice> notices_;
  std::vector<Notice> taken_;
};

std::function<bool(const Notice&)> event(const std::string& path, unsigned kind) {
  return [path, kind](const Notice& n) {
    return n.type == Notice::Type::kEvent && n.path == path && (n.kinds & kind) != 0;
  };
}

bool isType(const Notice& n, Notice::Type type) {
  return n.type == type;
}

// A directory held as the manager holds its two: nobody renames or removes
// it, while clients still create, rename and remove the files in it, and the
// notifier watches it whether it opened the directory first or second. The
// hold lasts for the process's life, so the directory stays behind, empty.
TEST(FileSystem, HeldDirectoryStaysWhereItIsWhileItsFilesComeAndGo) {
  ScratchDir parent;
  const std::string dir = parent / "resp";
  ASSERT_TRUE(makeDirs(dir).ok());
  Watch first(dir);
  const Error held = holdDirectory(dir);
  ASSERT_TRUE(held.ok()) << held.message();
  Watch second(dir);

  const std::wstring wide = fs::u8path(dir).wstring();
  EXPECT_FALSE(::MoveFileExW(wide.c_str(), (wide + L".old").c_str(), 0));
  EXPECT_FALSE(::RemoveDirectoryW(wide.c_str())) << "an empty directory";
  EXPECT_TRUE(fs::is_directory(fs::u8path(dir)));
  if (!underWine()) {
    // Wine keeps no such rule for the directories above an open one.
    const std::wstring above = fs::u8path(parent.utf8()).wstring();
    EXPECT_FALSE(::MoveFileExW(above.c_str(), (above + L".old").c_str(), 0));
  }

  // A client, through handles of its own.
  const std::wstring temp = fs::u8path(dir + "\\intpos.tmp").wstring();
  const std::wstring request = fs::u8path(dir + "\\intpos.001").wstring();
  const HANDLE client = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  ::CloseHandle(client);
  EXPECT_TRUE(::MoveFileExW(temp.c_str(), request.c_str(), 0)) << ::GetLastError();
  for (Watch* watch : {&first, &second}) {
    EXPECT_TRUE(watch->waitFor(event(dir + "\\intpos.001", kCreated)));
  }
  EXPECT_TRUE(::DeleteFileW(request.c_str())) << ::GetLastError();

  // The manager, by the names it was given.
  bool created = false;
  ASSERT_TRUE(createNewFile(dir + "\\intpos.temp", "reply", &created).ok());
  ASSERT_TRUE(renameReplace(dir + "\\intpos.temp", dir + "\\intpos.sts").ok());
  std::string data;
  ASSERT_TRUE(readFile(dir + "\\intpos.sts", 100, &data).ok());
  EXPECT_EQ(data, "reply");
  EXPECT_TRUE(removeFile(dir + "\\intpos.sts").ok());
  EXPECT_TRUE(fs::is_empty(fs::u8path(dir)));
}

TEST(DirectoryNotifier, ReportsEachKindUnderTheFullPath) {
  // Waiting for ever, and in short spans, where the timer and the reads take
  // turns waking the watch.
  for (const Span span : {Span(), Span(5ms)}) {
    SCOPED_TRACE(span ? "5 ms spans" : "no deadline");
    ScratchDir dir;
    Watch watch(dir.utf8(), span);
    const std::string first = dir / "ação.tmp";
    const std::string second = dir / "IntPos.001";
    const auto native = [](const std::string& p) { return fs::u8path(p); };

    std::ofstream(native(first), std::ios::binary) << "x";
    EXPECT_TRUE(watch.waitFor(event(first, kCreated)));
    {
      std::ofstream out(native(first), std::ios::binary | std::ios::app);
      out << std::string(4096, 'y');
    }
    EXPECT_TRUE(watch.waitFor(event(first, kWritten)));
    fs::rename(native(first), native(second));
    EXPECT_TRUE(watch.waitFor(event(first, kMovedAway)));
    EXPECT_TRUE(watch.waitFor(event(second, kCreated)));
    fs::remove(native(second));
    EXPECT_TRUE(watch.waitFor(event(second, kRemoved)));
  }
}

TEST(DirectoryNotifier, LeavesSubdirectoriesOut) {
  ScratchDir dir;
  fs::create_directory(fs::u8path(dir / "sub"));
  Watch watch(dir.utf8());
  std::ofstream(fs::u8path(dir / "sub\\intpos.001")) << "x";
  std::ofstream(fs::u8path(dir / "marker")) << "x";
  ASSERT_TRUE(watch.waitFor(event(dir / "marker", kCreated)));
  for (const Notice& n : watch.taken()) EXPECT_NE(n.path, dir / "sub\\intpos.001");
}

TEST(DirectoryNotifier, CloseWakesTheWaitingThread) {
  for (const Span span : {Span(), Span(std::chrono::hours(1))}) {
    SCOPED_TRACE(span ? "an hour's deadline" : "no deadline");
    ScratchDir dir;
    Watch watch(dir.utf8(), span);
    // Once this arrives the watch thread goes back to waiting in Next().
    std::ofstream(fs::u8path(dir / "a")) << "x";
    ASSERT_TRUE(watch.waitFor(event(dir / "a", kCreated)));
    watch.close();
    EXPECT_TRUE(
        watch.waitFor([](const Notice& n) { return isType(n, Notice::Type::kEventsClosed); }));
  }
}

// A notifier watching `dir`, for a test that calls Next() on its own thread.
std::unique_ptr<Notifier> watching(const std::string& dir) {
  std::unique_ptr<Notifier> notifier;
  const Error created = Notifier::Create(&notifier);
  EXPECT_TRUE(created.ok()) << created.message();
  if (!created.ok()) return nullptr;
  const Error added = notifier->Add(dir);
  EXPECT_TRUE(added.ok()) << added.message();
  return added.ok() ? std::move(notifier) : nullptr;
}

TEST(DirectoryNotifier, PastDeadlineReturnsWhatIsWaitingOrTimesOutAtOnce) {
  ScratchDir dir;
  const auto notifier = watching(dir.utf8());
  ASSERT_TRUE(notifier);
  const auto now = std::chrono::steady_clock::now();
  for (const Notifier::Time past : {now, now - 1s, Notifier::Time::min()}) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(notifier->Next(past).type, Notice::Type::kTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "waited";
  }
  // A change that the system has reported comes out of a call that does not
  // wait; until it has, such calls time out.
  const std::string file = dir / "intpos.001";
  std::ofstream(fs::u8path(file)) << "x";
  const auto giveUp = std::chrono::steady_clock::now() + kWait;
  Notice notice = Notice::Timeout();
  while (notice.type == Notice::Type::kTimeout && std::chrono::steady_clock::now() < giveUp) {
    notice = notifier->Next(Notifier::Time::min());
  }
  EXPECT_TRUE(event(file, kCreated)(notice)) << static_cast<int>(notice.type) << " " << notice.path;
}

TEST(DirectoryNotifier, DeadlineTimesOutNoEarlierThanItIs) {
  ScratchDir dir;
  const auto notifier = watching(dir.utf8());
  ASSERT_TRUE(notifier);
  for (const auto span : {1ms, 50ms}) {
    const auto start = std::chrono::steady_clock::now();
    const Notice notice = notifier->Next(start + span);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(notice.type, Notice::Type::kTimeout) << span.count() << " ms";
    EXPECT_GE(took, span);
    EXPECT_LT(took, 2s) << span.count() << " ms";  // loose: Wine and a busy machine
  }
}

TEST(DirectoryNotifier, MoreChangesThanTheBufferHoldsAreAnOverflow) {
  ScratchDir dir;
  std::unique_ptr<Notifier> notifier;
  ASSERT_TRUE(Notifier::Create(&notifier).ok());
  // Several times the 64 KiB of change records that the buffer holds pile up
  // before anyone reads them; then the marker, which ends the loop should no
  // overflow be reported.
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    const Error added = notifier->Add(dir.utf8());
    if (!added.ok()) return added.message();
    const std::string name(100, 'n');
    for (int i = 0; i < 1000; i++) std::ofstream(fs::u8path(dir / (name + std::to_string(i))));
    std::ofstream(fs::u8path(dir / "marker"));
    for (;;) {
      const Notice n = notifier->Next(Notifier::kNever);
      if (n.type == Notice::Type::kError) return n.overflow ? "overflow" : n.error.message();
      if (n.type == Notice::Type::kEventsClosed) return "closed";
      if (n.path == dir / "marker") return "marker";
    }
  });
  // A thousand files take Wine on a busy machine well beyond kWait.
  if (outcome.wait_for(4 * kWait) != std::future_status::ready) notifier->Close();
  EXPECT_EQ(outcome.get(), "overflow");
}

TEST(DirectoryNotifier, RemovedDirectoryIsAnErrorThenTheEnd) {
  // Wine only marks a directory that is open elsewhere for deletion, without
  // completing the read on it or telling its parent, until the last handle
  // closes. (Removed from the Linux side, Wine tells the parent: the
  // end-to-end tests show that case.)
  if (underWine()) GTEST_SKIP() << "Wine does not report the removal of a directory held open";
  ScratchDir parent;
  const std::string dir = parent / "req";
  fs::create_directory(fs::u8path(dir));
  std::ofstream(fs::u8path(dir + "\\intpos.001")) << "x";
  Watch watch(dir);
  fs::remove_all(fs::u8path(dir));
  const auto error = watch.waitFor([](const Notice& n) { return isType(n, Notice::Type::kError); });
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->overflow);
  EXPECT_EQ(error->error.message(), "diretório " + dir + " removido, movido ou desmontado");
  EXPECT_TRUE(
      watch.waitFor([](const Notice& n) { return isType(n, Notice::Type::kEventsClosed); }));
}

TEST(DirectoryNotifier, RenamedDirectoryIsAnErrorThenTheEnd) {
  ScratchDir parent;
  const std::string dir = parent / "req";
  fs::create_directory(fs::u8path(dir));
  Watch watch(dir);
  fs::rename(fs::u8path(dir), fs::u8path(parent / "req.old"));
  const auto error = watch.waitFor([](const Notice& n) { return isType(n, Notice::Type::kError); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error.message(), "diretório " + dir + " removido, movido ou desmontado");
  EXPECT_TRUE(
      watch.waitFor([](const Notice& n) { return isType(n, Notice::Type::kEventsClosed); }));
}

}  // namespace
