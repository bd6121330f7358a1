// What only the Windows build does, on gp.exe under Wine: non-ASCII directory
// names, the default directories on drive C:, and replies that replace
// existing files; skipped on other builds. Request names that differ in
// letter case run on both: Windows folds them, Linux takes them under
// -any-case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "e2e_harness.h"

namespace {

#define SKIP_UNLESS_WINDOWS() \
  if (!windowsStyle()) GTEST_SKIP() << "only the Windows build under Wine"

// The request, written under a temporary name and renamed to `name`.
void writeRequestAs(const std::string& reqDir, const std::string& name,
                    const std::string& content) {
  writeFileNow(reqDir + "/intpos.tmp", content);
  std::filesystem::rename(reqDir + "/intpos.tmp", reqDir + "/" + name);
}

class RequestNameCase : public testing::TestWithParam<const char*> {};

TEST_P(RequestNameCase, IsTheRequestFile) {
  const std::string name = GetParam();
  TempDir dir;
  auto gp = Manager::Start(
      dir, 3, windowsStyle() ? std::vector<std::string>{} : std::vector<std::string>{"-any-case"});
  writeRequestAs(dir / "req", name, record({{"000-000", "ATV"}, {"001-000", name}}));
  const auto reply = waitForFile(dir / "resp/intpos.sts", hasField("001-000", name));
  ASSERT_TRUE(reply) << gp->output();
  EXPECT_EQ(*reply, record({{"000-000", "ATV"}, {"001-000", name}}));
  EXPECT_FALSE(fileExists(dir / ("req/" + name)));
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[DEBUG] REQ op=ATV id=" + name), 1u);
}

INSTANTIATE_TEST_SUITE_P(E2E, RequestNameCase,
                         testing::Values("IntPos.001", "INTPOS.001", "intPOS.001"));

TEST(Windows, NonAsciiDirectoriesAndLogLines) {
  SKIP_UNLESS_WINDOWS();
  TempDir dir;
  const std::string req = dir / "Pagamentos/Transação/req";
  const std::string resp = dir / "Pagamentos/Transação/resposta ç";
  Manager gp({"-req", hostPath(req), "-resp", hostPath(resp), "-log", "2"});
  ASSERT_TRUE(gp.waitForMessage("Monitorando " + hostPath(req))) << gp.output();
  EXPECT_EQ(gp.countMessages("  RESP: " + hostPath(resp)), 1u);
  // Created under these very names, not under a code page's guess at them.
  EXPECT_TRUE(std::filesystem::is_directory(resp));

  // The identifier "ação" in Windows-1252, as clients write it.
  writeRequestAs(req, "intpos.001", record({{"000-000", "ATV"}, {"001-000", "a\xe7\xe3o"}}));
  ASSERT_TRUE(waitForFile(resp + "/intpos.sts", hasField("001-000", "a\xe7\xe3o"))) << gp.output();
  EXPECT_TRUE(gp.waitForMessage("[ATV] id=ação")) << gp.output();
  // Into a pipe the log goes as UTF-8 bytes with LF line ends.
  EXPECT_EQ(gp.output().find('\r'), std::string::npos);
}

// Drive C: of the Wine prefix, as a Linux path.
std::string wineDriveC() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return std::string(prefix) + "/drive_c";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.wine/drive_c";
}

TEST(Windows, DefaultDirectoriesOnDriveC) {
  SKIP_UNLESS_WINDOWS();
  const std::filesystem::path top = wineDriveC() + "/TEF_DIAL";
  ASSERT_TRUE(std::filesystem::is_directory(wineDriveC())) << wineDriveC();
  // Left as found: removed afterwards only when this test made it.
  const bool existed = std::filesystem::exists(top);
  struct Cleanup {
    std::filesystem::path path;
    bool keep;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) std::filesystem::remove_all(path, ignored);
    }
  } cleanup{top, existed};

  Manager gp({});
  ASSERT_TRUE(gp.waitForMessage("Monitorando C:\\TEF_DIAL\\REQ")) << gp.output();
  EXPECT_EQ(gp.countMessages("  REQ : C:\\TEF_DIAL\\REQ"), 1u);
  EXPECT_EQ(gp.countMessages("  RESP: C:\\TEF_DIAL\\RESP"), 1u);
  EXPECT_EQ(gp.countMessages("  LOG : 2"), 1u);
  writeRequestAs((top / "REQ").string(), "intpos.001",
                 record({{"000-000", "ATV"}, {"001-000", "defaults"}}));
  EXPECT_TRUE(waitForFile((top / "RESP/intpos.sts").string(), hasField("001-000", "defaults")))
      << gp.output();
}

TEST(Windows, RepliesReplaceExistingFiles) {
  SKIP_UNLESS_WINDOWS();
  TempDir dir;
  // Left by an earlier run: a status file, a final response and a temporary
  // file, all longer than the new replies.
  std::filesystem::create_directories(dir / "resp");
  const std::string old(4096, 'x');
  for (const char* name : {"intpos.sts", "intpos.001", "intpos.temp"}) {
    writeFileNow(dir / (std::string("resp/") + name), old);
  }
  auto gp = Manager::Start(dir, 2);
  writeRequestAs(dir / "req", "intpos.001",
                 record({{"000-000", "CRT"}, {"001-000", "DESCONECTADA_1"}, {"003-000", "100"}}));
  const auto acknowledged =
      waitForFile(dir / "resp/intpos.sts", hasField("001-000", "DESCONECTADA_1"));
  ASSERT_TRUE(acknowledged) << gp->output();
  EXPECT_EQ(*acknowledged, record({{"000-000", "CRT"}, {"001-000", "DESCONECTADA_1"}}));
  const auto end = waitForFile(dir / "resp/intpos.001", hasField("001-000", "DESCONECTADA_1"));
  ASSERT_TRUE(end) << gp->output();
  EXPECT_EQ(end->find('x'), std::string::npos);
  ASSERT_TRUE(gp->waitForMessage("[CRT] id=DESCONECTADA_1 FIM: Maquininha desconectada."));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[CRT] escrita"), 0u) << gp->output();
}

}  // namespace
