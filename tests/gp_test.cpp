// writeAtomic on real directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gp.h"

namespace {

namespace fs = std::filesystem;

class WriteAtomic : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("gp-unit-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(WriteAtomic, ReplacesTheFinalFileAndLeavesNoTemporary) {
  write("intpos.sts", "old content that is longer than the new");
  ASSERT_TRUE(writeAtomic(dir_.string(), "new", "intpos.sts").ok());
  EXPECT_EQ(read("intpos.sts"), "new");
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
  struct stat st {};
  ASSERT_EQ(::stat(path("intpos.sts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);  // as far as the umask lets
}

TEST_F(WriteAtomic, ReusesAStaleTemporaryFile) {
  write("intpos.temp", "left over from a failure, long enough to show through");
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

TEST_F(WriteAtomic, FailedRenameNamesTheShortNameAndCleansUp) {
  fs::create_directory(path("intpos.sts"));
  fs::create_directory(path("intpos.sts/inside"));  // a non-empty directory cannot be replaced
  const Error err = writeAtomic(dir_.string(), "x", "intpos.sts");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("rename → intpos.sts: ", 0), 0u) << err.message();
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
}

TEST_F(WriteAtomic, ConcurrentWritersNeverMixReplies) {
  // Each writer's reply is a whole record of its own letter; a reader must
  // only ever see one of them, whole.
  constexpr int kWriters = 4, kWrites = 300;
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      const std::string reply(1000 + w * 100, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; i++) {
        if (!writeAtomic(dir_.string(), reply, i % 2 ? "intpos.sts" : "intpos.001").ok())
          failed = true;
      }
    });
  }
  std::atomic<bool> done{false};
  int torn = 0;
  std::thread reader([&] {
    while (!done) {
      for (const char* name : {"intpos.sts", "intpos.001"}) {
        const std::string content = read(name);
        if (content.empty()) continue;  // not there yet
        const size_t expected = 1000 + (content[0] - 'a') * 100;
        if (content.size() != expected ||
            content.find_first_not_of(content[0]) != std::string::npos)
          torn++;
      }
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(fs::exists(path("intpos.temp")));
}

}  // namespace
