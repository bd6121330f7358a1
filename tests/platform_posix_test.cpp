// The POSIX side of the platform layer, where the end-to-end tests cannot
// reach: a request put back after a failed read, and a stale private name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

class Scratch : public ScratchTest {};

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
