// ATV and CNF answered in the status file, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "e2e_harness.h"

namespace {

// Each test starts its own manager on a fresh temporary directory, writes a request into req and
// compares what appears in resp and in the log. The parameterised cases pin the exact reply bytes
// for one request each, while the later tests cover requests that get no reply, replies that
// follow one another and replies removed as soon as they appear. Log text is matched as UTF-8,
// whereas requests and replies are Windows-1252, so accented text is spelled differently on the
// two sides.
struct ReplyCase {
  const char* name;
  std::string request;
  std::string reply;  // the exact bytes of intpos.sts
  const char* logged;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name on failure instead
// of a dump of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(StatusReplies, AreExact) {
  const ReplyCase& c = GetParam();
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  writeRequest(dir / "req", c.request);
  ASSERT_TRUE(gp->waitForMessage(c.logged));
  const auto reply = waitForFile(dir / "resp/intpos.sts");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, c.reply);
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
  EXPECT_FALSE(fileExists(dir / "req/intpos.001"));
}

// Replies are spelled out as literal bytes, so a mistake in record() cannot hide in both sides of
// the comparison. A field absent from the request comes back empty, and a CNF echoes 027-000 while
// 010-000 and 012-000 reach only the log.
INSTANTIATE_TEST_SUITE_P(
    E2E, StatusReplies,
    testing::Values(
        ReplyCase{"Atv", record({{"000-000", "ATV"}, {"001-000", "123"}}),
                  "000-000 = ATV\r\n001-000 = 123\r\n999-999 = 0\r\n", "[ATV] id=123"},
        ReplyCase{"AtvWithoutId", record({{"000-000", "ATV"}}),
                  "000-000 = ATV\r\n001-000 = \r\n999-999 = 0\r\n", "[ATV] id="},
        // Read in Windows-1252, echoed back in it.
        ReplyCase{"AtvAccented", "000-000 = ATV\r\n001-000 = Jo\xe3o\r\n",
                  "000-000 = ATV\r\n001-000 = Jo\xe3o\r\n999-999 = 0\r\n", "[ATV] id=João"},
        ReplyCase{
            "Cnf",
            record({{"000-000", "CNF"},
                    {"001-000", "77"},
                    {"010-000", "STONE"},
                    {"012-000", "39563000000001"},
                    {"027-000", "1234|R00042|R00042"}}),
            "000-000 = CNF\r\n001-000 = 77\r\n027-000 = 1234|R00042|R00042\r\n999-999 = 0\r\n",
            "[CNF] id=77 rede=STONE nsu=39563000000001 dados=1234|R00042|R00042"},
        ReplyCase{"CnfWithoutFields", record({{"000-000", "CNF"}, {"001-000", "78"}}),
                  "000-000 = CNF\r\n001-000 = 78\r\n027-000 = \r\n999-999 = 0\r\n",
                  "[CNF] id=78 rede= nsu= dados="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replies, UnknownOperationsAreQuotedInWarnings) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  // Each pair holds the operation in UTF-8 and its quoted form in the log. Lowercase "atv" is
  // unknown because operation names are case-sensitive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"atv", "\"atv\""},
      {"a\"b\\c\td", "\"a\\\"b\\\\c\\td\""},
      {"x\x1b"
       "y\xc3\xa7",
       "\"x\\x1by\xc3\xa7\""},  // ESC escaped, "ç" kept
  };
  for (const auto& c : cases) {
    // Requests are in Windows-1252: "ç" is written as 0xE7.
    std::string op = c.first;
    // The two UTF-8 bytes become one: in the last case they start at index 3, and the operation
    // shrinks from five bytes to four.
    const size_t cedilla = op.find("\xc3\xa7");
    if (cedilla != std::string::npos) op.replace(cedilla, 2, "\xe7");
    writeRequest(dir / "req", record({{"000-000", op}}));
    EXPECT_TRUE(gp->waitForMessage("[WARN] Operação desconhecida: " + c.second)) << c.second;
  }
  EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));
}

TEST(Replies, UnencodableIdentifierIsLoggedAndNotAnswered) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  // Windows-1252 assigns no character to 0x81, so the identifier cannot be encoded again for the
  // reply.
  writeRequest(dir / "req", "000-000 = ATV\r\n001-000 = a\x81z\r\n999-999 = 0\r\n");
  EXPECT_TRUE(gp->waitForMessage("[ATV] encode: encoding: rune not supported by encoding."));
  writeRequest(dir / "req", record({{"000-000", "CNF"}, {"001-000", "b\x81"}}));
  EXPECT_TRUE(gp->waitForMessage("[CNF] encode: encoding: rune not supported by encoding."));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
}

TEST(Replies, ConsecutiveRepliesReplaceTheStatusFile) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  for (const char* id : {"first", "second", "third"}) {
    writeRequest(dir / "req", record({{"000-000", "ATV"}, {"001-000", id}}));
    // The previous reply may still be in place, so the wait must match the identifier or it could
    // return "first" while "second" is pending.
    const auto reply = waitForFile(dir / "resp/intpos.sts", hasField("001-000", id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, record({{"000-000", "ATV"}, {"001-000", id}}));
  }
}

// A client that deletes each reply the moment it lands still got it: the
// manager reports no failure to place it. (Wine's rename, under gp.exe, once
// did.)
TEST(Replies, TakenTheMomentTheyLandAreNotReportedFailed) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  const std::string status = dir / "resp/intpos.sts";
  std::atomic<bool> stop{false};
  std::atomic<long> taken{0};
  std::thread client([&] {
    while (!stop) {
      if (::unlink(status.c_str()) == 0) taken++;
    }
  });
  // A failure ends the loop instead of asserting there, since returning with the thread still
  // joinable would terminate the process.
  bool answered = true;
  for (int i = 0; i < 50 && answered; i++) {
    // The final dot keeps "taken1." from matching the log line of "taken10.".
    const std::string id = "taken" + std::to_string(i) + ".";
    writeRequest(dir / "req", atv(id));
    // The log is the signal here, as the file may vanish before it could be seen.
    answered = gp->waitForMessage("[ATV] id=" + id).has_value();
  }
  stop = true;
  client.join();
  ASSERT_TRUE(answered);
  // At least one reply must really have been taken, or the test would prove nothing.
  EXPECT_GT(taken, 0);
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[ATV] escrita"), 0u);
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
}

}  // namespace
