// The manager's own behaviours on the real binary, as a client meets them:
// -inactive (no reply at all), -status-delay (a late status, then the
// terminal's own time) and -message (the operator's message in every final
// response).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

// Sets the last change of `path` to `seconds` ago.
void changedSecondsAgo(const std::string& path, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// When `path` was last written.
std::chrono::nanoseconds lastWritten(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// Whether `texts` are found in `text` in this order.
testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& texts) {
  size_t from = 0;
  for (const std::string& part : texts) {
    const size_t at = text.find(part, from);
    if (at == std::string::npos) {
      return testing::AssertionFailure() << "no " << part << " after byte " << from << " of\n"
                                         << text;
    }
    from = at + part.size();
  }
  return testing::AssertionSuccess();
}

// A client meets a manager that is not there: its requests stay in REQ, and
// nothing ever comes. The journal tells each one left unanswered and each one
// its client removed; one left standing past a client's wait is a finding.
TEST(Behaviours, InactiveLeavesRequestsStandingUnanswered) {
  TempDir dir;
  std::filesystem::create_directory(dir / "req");
  // Given up on by its client a minute before the start, and never removed.
  writeFileNow(dir / "req/intpos.001", crt("old"));
  changedSecondsAgo(dir / "req/intpos.001", 60);
  const std::string journal = dir / "journal.jsonl";
  auto gp = Manager::Start(dir, 2, {"-inactive", "-check", "-journal", hostPath(journal)});
  EXPECT_TRUE(gp->waitForMessage("[MODO] -check -inactive"));
  EXPECT_TRUE(gp->waitForMessage("[INATIVO] CRT id=old não atendida: o gerenciador está inativo"));
  const auto finding = gp->waitForMessage("[CHECK] id=old CRT sem status continua em REQ ");
  ASSERT_TRUE(finding) << gp->output();
  EXPECT_NE(finding->find(" s depois da última alteração: quando o status (intpos.sts) não vem no "
                          "tempo de espera, apague a requisição e avise o operador que o "
                          "gerenciador não está ativo"),
            std::string::npos)
      << *finding;
  EXPECT_EQ(readFileOr(dir / "req/intpos.001"), crt("old"));

  // Its client removes it, at last, and sends another.
  std::filesystem::remove(dir / "req/intpos.001");
  EXPECT_TRUE(gp->waitForMessage("[INATIVO] CRT id=old retirada de REQ pelo cliente"));
  writeRequest(dir / "req", atv("fresh"));
  EXPECT_TRUE(gp->waitForMessage("[INATIVO] ATV id=fresh não atendida"));
  EXPECT_EQ(readFileOr(dir / "req/intpos.001"), atv("fresh"));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.001"));
  EXPECT_EQ(gp->countMessages("[CHECK]"), 1u) << gp->output();

  const auto events = waitForFile(journal, [](const std::string& text) {
    return text.find("\"id\":\"fresh\"") != std::string::npos;
  });
  ASSERT_TRUE(events);
  EXPECT_TRUE(inOrder(*events, {"\"event\":\"ignored\",\"op\":\"CRT\",\"id\":\"old\"",
                                "\"event\":\"check\",\"finding\":\"left_request\",\"id\":\"old\"",
                                "\"event\":\"withdrawn\",\"op\":\"CRT\",\"id\":\"old\"",
                                "\"event\":\"ignored\",\"op\":\"ATV\",\"id\":\"fresh\""}));
}

// The status comes the delay after the request, and the terminal's time
// (350 ms at -speed 10) runs from the status on: the final response never
// comes before its status. -speed does not shorten the delay.
TEST(Behaviours, StatusDelayIsWaitedOutThenTheSaleRuns) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-status-delay", "1500", "-speed", "10"});
  EXPECT_TRUE(gp->waitForMessage("[MODO] -speed 10 -status-delay 1500"));
  const auto sent = std::chrono::steady_clock::now();
  writeRequest(dir / "req", crt("late"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("late"))));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("001-000", "late")));
  EXPECT_GE(lastWritten(dir / "resp/intpos.001") - lastWritten(dir / "resp/intpos.sts"),
            std::chrono::milliseconds(300));
  EXPECT_TRUE(gp->waitForMessage("[CRT] id=late APROVADA"));
}

// The certifier's operator message, 80 characters with accents, in the
// approval (after the receipt's lines, before 040-000) and in place of a
// denial's; the log says what the client got.
TEST(Behaviours, OperatorMessageInEveryFinalResponse) {
  const std::string message =
      "Venda concluída: entregue a via do cliente e confira o CPF na nota, por favor!!!";
  const std::string inCodePage =
      "Venda conclu\xed"
      "da: entregue a via do cliente e confira o CPF na nota, por favor!!!";
  ASSERT_EQ(inCodePage.size(), 80u);
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-real", "-speed", "100", "-message", message});
  writeRequest(dir / "req", crt("40001", "1000"));
  const auto approval = waitForFile(dir / "resp/intpos.001", hasField("001-000", "40001"));
  ASSERT_TRUE(approval);
  const auto fields = recordFields(*approval);
  size_t at = 0;
  while (at < fields.size() && fields[at].first != "030-000") at++;
  ASSERT_LT(at + 1, fields.size()) << *approval;
  EXPECT_EQ(fields[at].second, inCodePage);
  EXPECT_EQ(fields[at - 1].first.compare(0, 4, "029-"), 0) << fields[at - 1].first;
  EXPECT_EQ(fields[at + 1].first, "040-000");
  EXPECT_TRUE(gp->waitForMessage(" aut=R67294 tipo=20 parcelas=1 mensagem: " + message));

  std::filesystem::remove(dir / "resp/intpos.sts");
  std::filesystem::remove(dir / "resp/intpos.001");
  writeRequest(dir / "req", crt("NEGA_40002", "1000"));
  // The customer's message (-real) stays the terminal's own.
  EXPECT_TRUE(waitForFile(
      dir / "resp/intpos.001",
      is(endResponse("NEGA_40002", "1000", "20", inCodePage, "Transa\xe7\xe3o negada."))));
  EXPECT_TRUE(gp->waitForMessage("[CRT] id=NEGA_40002 FIM: " + message));
}

}  // namespace
