// A fresh directory for each unit test, removed after it.
#ifndef GP_TESTS_SCRATCH_H_
#define GP_TESTS_SCRATCH_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The running test's own directory under the temporary one: `prefix`, the
// process and the test's name, a parameterized test's "Name/3" made one
// directory's name rather than a directory within another.
inline std::filesystem::path scratchDirFor(const std::string& prefix) {
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  return std::filesystem::temp_directory_path() /
         (prefix + std::to_string(::getpid()) + "-" + name);
}

class ScratchTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratchDirFor("gp-unit-");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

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

  std::filesystem::path dir_;
};

#endif  // GP_TESTS_SCRATCH_H_
