// Reply placing on real directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "exchange/exchange.h"
#include "fake_clock.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

class WriteAtomic : public ScratchTest {};

TEST_F(WriteAtomic, ReplacesTheFinalFileAndLeavesNoTemporary) {
  put("intpos.sts", "old content that is longer than the new");
  ASSERT_TRUE(writeAtomic(dir_.string(), "new", "intpos.sts").ok());
  EXPECT_EQ(read("intpos.sts"), "new");
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
  struct stat st {};
  ASSERT_EQ(::stat(path("intpos.sts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);  // as far as the umask lets
}

TEST_F(WriteAtomic, ReusesAStaleTemporaryFile) {
  put("intpos.temp", "left over from a failure, long enough to show through");
  ASSERT_TRUE(writeAtomic(dir_.string(), "fresh", "intpos.001").ok());
  EXPECT_EQ(read("intpos.001"), "fresh");
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
}

TEST_F(WriteAtomic, EmptyDataGivesAnEmptyFile) {
  ASSERT_TRUE(writeAtomic(dir_.string(), "", "intpos.sts").ok());
  EXPECT_TRUE(fs::exists(path("intpos.sts")));
  EXPECT_EQ(fs::file_size(path("intpos.sts")), 0u);
}

TEST_F(WriteAtomic, MissingDirectoryFailsAtCreation) {
  const Error err = writeAtomic(path("missing"), "x", "intpos.sts");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("criar temp: ", 0), 0u) << err.message();
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ("criar temp: " + err.cause()->message(), err.message());
}

// A directory cannot be replaced by a rename: one a user put at the reply's
// name is moved aside, files and all, so that it fails no reply.
TEST_F(WriteAtomic, DirectoryAtTheNameIsMovedAside) {
  fs::create_directories(path("intpos.sts/inside"));
  ASSERT_TRUE(writeAtomic(dir_.string(), "x", "intpos.sts").ok());
  EXPECT_EQ(read("intpos.sts"), "x");
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("intpos.sts.aside.", 0) == 0 && fs::exists(entry.path() / "inside")) aside++;
  }
  EXPECT_EQ(aside, 1u);
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
}

TEST_F(WriteAtomic, FailedRenameNamesTheShortNameAndCleansUp) {
  FakeClock clock;
  std::vector<std::string> failures;
  ReplyQueue queue(dir_.string(), clock, [](const std::string&, const std::string&) {
    return Error::New("rename: refused");
  });
  queue.Place("x", "intpos.sts", [&](const Error& err) { failures.push_back(err.message()); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("rename → intpos.sts: ", 0), 0u) << failures[0];
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
}

// A client that holds intpos.sts open, as Windows sees it: its rename is
// refused as in use until `heldUntil`.
struct HeldTarget {
  const FakeClock* clock;
  MonoTime heldUntil;
  int tries = 0;
  Error operator()(const std::string& from, const std::string& to) {
    if (fs::path(to).filename() == "intpos.sts" && clock->now < heldUntil) {
      tries++;
      return Error::New("rename: in use", Error::Code::kInUse);
    }
    fs::rename(from, to);
    return Error();
  }
};

TEST_F(WriteAtomic, ReplyHeldOpenWaitsAndLaterRepliesQueueBehindIt) {
  FakeClock clock;
  HeldTarget held{&clock, clock.now + std::chrono::milliseconds(300)};
  std::vector<std::string> failures;
  ReplyQueue queue(dir_.string(), clock, std::ref(held));
  const auto onFailure = [&](const Error& err) { failures.push_back(err.message()); };
  put("intpos.sts", "old");
  queue.Place("status 1", "intpos.sts", onFailure);
  queue.Place("final", "intpos.001", onFailure);
  queue.Place("status 2", "intpos.sts", onFailure);
  // Nothing moved yet: the first reply waits in the temporary file, and the
  // ones behind it wait their turn even where their own name is free.
  EXPECT_EQ(read("intpos.sts"), "old");
  EXPECT_EQ(read("intpos.temp"), "status 1");
  EXPECT_FALSE(fs::exists(path("intpos.001")));
  // The loop wakes at each deadline until the client lets go.
  while (queue.Deadline() != MonoTime::max()) {
    ASSERT_GT(queue.Deadline(), clock.now);
    clock.now = queue.Deadline();
    queue.Tick();
  }
  EXPECT_GE(clock.now, held.heldUntil);
  EXPECT_LT(clock.now, held.heldUntil + std::chrono::milliseconds(20));
  EXPECT_LT(held.tries, 40);  // backs off rather than spinning
  EXPECT_EQ(read("intpos.sts"), "status 2");
  EXPECT_EQ(read("intpos.001"), "final");
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
  EXPECT_TRUE(failures.empty());
}

TEST_F(WriteAtomic, ReplyHeldOpenFor2sFailsAndTheNextOneGoesOn) {
  FakeClock clock;
  HeldTarget held{&clock, MonoTime::max()};
  std::vector<std::string> failures;
  ReplyQueue queue(dir_.string(), clock, std::ref(held));
  const auto onFailure = [&](const Error& err) { failures.push_back(err.message()); };
  const MonoTime start = clock.now;
  queue.Place("status", "intpos.sts", onFailure);
  queue.Place("final", "intpos.001", onFailure);
  while (queue.Deadline() != MonoTime::max()) {
    clock.now = queue.Deadline();
    queue.Tick();
  }
  EXPECT_GE(clock.now - start, ReplyQueue::kRetryLimit);
  EXPECT_LT(clock.now - start, ReplyQueue::kRetryLimit + std::chrono::milliseconds(20));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "rename → intpos.sts: rename: in use");
  EXPECT_FALSE(fs::exists(path("intpos.sts")));
  EXPECT_EQ(read("intpos.001"), "final");
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
}

// A reply given a time waits for it, and holds back those given after it,
// whatever their own time; each placed one is told as it lands.
TEST_F(WriteAtomic, ReplyWithATimeHoldsBackThoseBehindIt) {
  FakeClock clock;
  const MonoTime start = clock.now;
  std::vector<std::string> failures;
  std::vector<std::string> placed;  // "<ms> <name> <content>", as each lands
  ReplyQueue queue(dir_.string(), clock);
  const auto onFailure = [&](const Error& err) { failures.push_back(err.message()); };
  const auto landed = [&](const std::string& name) {
    return [&, name] {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now - start).count();
      placed.push_back(std::to_string(ms) + " " + name + " " + read(name));
    };
  };
  using std::chrono::milliseconds;
  queue.Place("late status", "intpos.sts", onFailure, start + milliseconds(500),
              landed("intpos.sts"));
  queue.Place("final", "intpos.001", onFailure, MonoTime::min(), landed("intpos.001"));
  queue.Place("sooner status", "intpos.sts", onFailure, start + milliseconds(100),
              landed("intpos.sts"));
  EXPECT_TRUE(placed.empty());
  EXPECT_FALSE(fs::exists(path("intpos.temp")));  // nothing staged before its time
  EXPECT_EQ(queue.Deadline(), start + milliseconds(500));
  clock.now = start + milliseconds(499);
  queue.Tick();
  EXPECT_TRUE(placed.empty());
  while (queue.Deadline() != MonoTime::max()) {
    clock.now = queue.Deadline();
    queue.Tick();
  }
  EXPECT_EQ(placed, (std::vector<std::string>{"500 intpos.sts late status", "500 intpos.001 final",
                                              "500 intpos.sts sooner status"}));
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
}

// A reply without a time, given to an empty queue, is placed at once.
TEST_F(WriteAtomic, ReplyWithoutATimeIsPlacedAtOnce) {
  FakeClock clock;
  ReplyQueue queue(dir_.string(), clock);
  bool placed = false;
  queue.Place(
      "status", "intpos.sts", [](const Error&) {}, MonoTime::min(), [&] { placed = true; });
  EXPECT_TRUE(placed);
  EXPECT_EQ(read("intpos.sts"), "status");
  EXPECT_EQ(queue.Deadline(), MonoTime::max());
}

}  // namespace
