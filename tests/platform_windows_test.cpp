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

#include "platform/fs.h"
#include "platform/notifier.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 15s;  // generous: Wine and a loaded machine are slow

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
  ASSERT_TRUE(writeFile(file, "conteúdo").ok());
  std::string data;
  ASSERT_TRUE(readFile(file, &data).ok());
  EXPECT_EQ(data, "conteúdo");
  const Error notADirectory = makeDirs(file);
  EXPECT_FALSE(notADirectory.ok());
  EXPECT_NE(notADirectory.message().find(file), std::string::npos) << notADirectory.message();
  ASSERT_TRUE(removeFile(file).ok());
  EXPECT_FALSE(fs::exists(fs::u8path(file)));
}

TEST(FileSystem, MissingFileOrDirectoryIsNotFound) {
  ScratchDir dir;
  std::string data;
  const Error missingFile = readFile(dir / "intpos.001", &data);
  EXPECT_TRUE(missingFile.isNotFound()) << missingFile.message();
  const Error missingDir = readFile(dir / "no\\intpos.001", &data);
  EXPECT_TRUE(missingDir.isNotFound()) << missingDir.message();
  EXPECT_TRUE(removeFile(dir / "intpos.001").isNotFound());
  // The system's text, on one line.
  EXPECT_EQ(missingFile.message().find('\n'), std::string::npos) << missingFile.message();
  EXPECT_EQ(missingFile.message().rfind("open " + (dir / "intpos.001") + ": ", 0), 0u)
      << missingFile.message();
}

TEST(FileSystem, RenameWaitsForAReaderToCloseTheTarget) {
  ScratchDir dir;
  const std::string from = dir / "intpos.temp";
  const std::string to = dir / "intpos.001";
  ASSERT_TRUE(writeFile(from, "new").ok());
  ASSERT_TRUE(writeFile(to, "old").ok());
  // Open as the C runtime opens files: shared for reading and writing, not
  // for deletion, which is what a replacement needs.
  const HANDLE reader =
      ::CreateFileW(fs::u8path(to).wstring().c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto renamed = std::async(std::launch::async, [&] { return renameReplace(from, to); });
  // It cannot succeed while the reader holds the file, and must not give up
  // at once either.
  EXPECT_EQ(renamed.wait_for(200ms), std::future_status::timeout);
  ::CloseHandle(reader);
  const Error err = renamed.get();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readAll(to), "new");
  EXPECT_FALSE(fs::exists(fs::u8path(from)));
}

// A notifier run by a thread of its own, as the watch loop runs it; the test
// waits on what it collects.
class Watch {
 public:
  explicit Watch(const std::string& dir) {
    const Error created = Notifier::Create(&notifier_);
    if (!created.ok()) throw std::runtime_error(created.message());
    std::promise<Error> added;
    auto addedFuture = added.get_future();
    // Add and Next on the one thread: the system ends a read with the thread
    // that started it.
    thread_ = std::thread([this, dir, added = std::move(added)]() mutable {
      const Error err = notifier_->Add(dir);
      added.set_value(err);
      if (!err.ok()) return;
      for (;;) {
        Notice notice = notifier_->Next();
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

TEST(DirectoryNotifier, ReportsEachKindUnderTheFullPath) {
  ScratchDir dir;
  Watch watch(dir.utf8());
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
  ScratchDir dir;
  Watch watch(dir.utf8());
  // Once this arrives the watch thread goes back to waiting in Next().
  std::ofstream(fs::u8path(dir / "a")) << "x";
  ASSERT_TRUE(watch.waitFor(event(dir / "a", kCreated)));
  watch.close();
  EXPECT_TRUE(
      watch.waitFor([](const Notice& n) { return isType(n, Notice::Type::kEventsClosed); }));
}

TEST(DirectoryNotifier, MoreChangesThanTheBufferHoldsAreAnOverflow) {
  ScratchDir dir;
  std::unique_ptr<Notifier> notifier;
  ASSERT_TRUE(Notifier::Create(&notifier).ok());
  // Far more than 64 KiB of change records pile up before anyone reads them;
  // then the marker, which ends the loop should no overflow be reported.
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    const Error added = notifier->Add(dir.utf8());
    if (!added.ok()) return added.message();
    const std::string name(100, 'n');
    for (int i = 0; i < 2000; i++) std::ofstream(fs::u8path(dir / (name + std::to_string(i))));
    std::ofstream(fs::u8path(dir / "marker"));
    for (;;) {
      const Notice n = notifier->Next();
      if (n.type == Notice::Type::kError) return n.overflow ? "overflow" : n.error.message();
      if (n.type == Notice::Type::kEventsClosed) return "closed";
      if (n.path == dir / "marker") return "marker";
    }
  });
  if (outcome.wait_for(kWait) != std::future_status::ready) notifier->Close();
  EXPECT_EQ(outcome.get(), "overflow");
}

// Under Wine, whose ntdll says so.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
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
