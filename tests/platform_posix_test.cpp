// The POSIX side of the platform layer, where the end-to-end tests cannot
// reach: a request put back after a failed read, and a stale private name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;

class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("gp-posix-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(Scratch, TakeReplacesAStalePrivateNameAndPutBackNeverReplaces) {
  put(".intpos.001.gp", "an earlier one, left over");
  put("intpos.001", "request");
  ASSERT_TRUE(takeFile(path("intpos.001"), path(".intpos.001.gp")).ok());
  EXPECT_EQ(read(".intpos.001.gp"), "request");
  EXPECT_TRUE(takeFile(path("intpos.001"), path(".intpos.001.gp")).isNotFound());

  put("intpos.001", "newer");
  const Error refused = renameNoReplace(path(".intpos.001.gp"), path("intpos.001"));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(read("intpos.001"), "newer");
  fs::remove(path("intpos.001"));
  ASSERT_TRUE(renameNoReplace(path(".intpos.001.gp"), path("intpos.001")).ok());
  EXPECT_EQ(read("intpos.001"), "request");
  EXPECT_FALSE(fs::exists(path(".intpos.001.gp")));
}

}  // namespace
