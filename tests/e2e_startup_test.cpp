// Start-up, options, log levels and request intake, on the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "e2e_harness.h"

namespace {

// Runs the manager as a separate process on temporary directories and judges it by its log lines,
// its reply files and its exit status. Most tests take the same path: start it, drop a request
// into req, wait for a reply in resp or a log line, then compare counts. Checks that something did
// not happen, or happened once, mostly come after a barrier, a further request that is answered,
// since without it they could pass merely because the manager had not got that far. Tests of a
// refused start build Manager directly and wait for its exit before reading the messages. Each
// test has its own TempDir, so no files pass between tests.
TEST(Startup, BannerThenWatching) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  const auto messages = gp->messages();
  // Fatal on purpose: with fewer lines the indexing below would read past the end of the vector.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], "Tolvenk GP v0.1.0 (mock)");
  EXPECT_EQ(messages[1], "  REQ : " + hostPath(dir / "req"));
  EXPECT_EQ(messages[2], "  RESP: " + hostPath(dir / "resp"));
  EXPECT_EQ(messages[3], "  LOG : 2");
  EXPECT_EQ(messages[4], "Monitorando " + hostPath(dir / "req"));
  // Date, time with microseconds, message.
  EXPECT_TRUE(matchesPattern(
      gp->output(), R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} Tolvenk)"));
}

// A manager that differs from a plain one says how, right after it watches:
// its mode and what its journal left pending.
TEST(Startup, ModeLineAfterWatching) {
  TempDir dir;
  const std::string journal = hostPath(dir / "journal.jsonl");
  {
    // The inner block ends this manager before the next one starts. Two cannot serve one request
    // directory, and the second must find the journal as the first left it.
    auto gp = Manager::Start(dir, 2, {"-real", "-speed", "100", "-journal", journal});
    // The mode line comes after "Monitorando", so a snapshot taken without this wait might hold
    // only five lines.
    ASSERT_TRUE(gp->waitForMessage("[MODO]"));
    const auto messages = gp->messages();
    ASSERT_GE(messages.size(), 6u);
    EXPECT_EQ(messages[5],
              "[MODO] -real -speed 100; diário " + journal + ": 0 operações pendentes");
    // No CNF follows this sale, which is what leaves it pending for the next manager to count.
    writeRequest(dir / "req", crt("70001", "1000"));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("001-000", "70001")));
    // The client may see the reply before the sale is in the journal. A further answered request
    // shows the manager has moved past the sale before it is ended.
    ASSERT_TRUE(gp->barrier(dir));
  }  // the sale left pending, as by a manager switched off
  auto gp = Manager::Start(dir, 2, {"-real", "-receipts=false", "-journal", journal});
  ASSERT_TRUE(gp->waitForMessage("[MODO]"));
  const auto messages = gp->messages();
  ASSERT_GE(messages.size(), 6u);
  // The line repeats just the options given to this run, so -speed is gone, and one pending
  // operation takes the singular where zero took the plural.
  EXPECT_EQ(messages[5],
            "[MODO] -real -receipts=false; diário " + journal + ": 1 operação pendente");
}

// Which lines each level adds, seen on one ATV and one CNF.
struct LevelCase {
  int level;
  bool info;   // "Monitorando", "[ATV] id="
  bool debug;  // "[DEBUG] REQ"
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// LevelCase. Without it a failing case is shown as raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << "level " << c.level;
}

class LogLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(LogLevels, WriteTheirLines) {
  const LevelCase c = GetParam();
  TempDir dir;
  auto gp = Manager::Start(dir, c.level);
  if (!c.info) {
    // Below level 2 nothing says when watching starts: repeat the request
    // until it is answered.
    ASSERT_TRUE(gp->waitForMessage("  LOG : "));
    bool answered = false;
    // At most 30 tries of one second each. A request written before watching starts may also be
    // answered later, so a1 can be processed more than once.
    for (int attempt = 0; attempt < 30 && !answered; attempt++) {
      writeRequest(dir / "req", record({{"000-000", "ATV"}, {"001-000", "a1"}}));
      answered = waitForFile(dir / "resp/intpos.sts", nullptr, 1s).has_value();
    }
    ASSERT_TRUE(answered);
  } else {
    writeRequest(dir / "req", record({{"000-000", "ATV"}, {"001-000", "a1"}}));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("001-000", "a1")));
  }
  // Sent once, after watching is known to work, so the counts of its lines can be exact.
  writeRequest(dir / "req", record({{"000-000", "CNF"}, {"001-000", "c1"}}));
  // Waited for at each level, 0 included: this line does not depend on the log level.
  ASSERT_TRUE(gp->waitForMessage("[CNF] id=c1 rede= nsu= dados="));
  // The file may still hold the reply to a1, so the identifier is checked and not just that the
  // file exists.
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("001-000", "c1")));

  EXPECT_EQ(gp->countMessages("Tolvenk GP v0.1.0 (mock)"), 1u);
  EXPECT_EQ(gp->countMessages("  LOG : " + std::to_string(c.level)), 1u);
  EXPECT_EQ(gp->countMessages("Monitorando "), c.info ? 1u : 0u);
  // Compared with zero and not with one, as the loop above may have had a1 answered several times.
  EXPECT_EQ(gp->countMessages("[ATV] id=a1") > 0, c.info);
  EXPECT_EQ(gp->countMessages("[DEBUG] REQ op=CNF id=c1"), c.debug ? 1u : 0u);
}

// Levels 0 and 1 expect the same lines, and 7 expects those of 3: a level above the highest is
// accepted, adds nothing, and is still shown as given in "  LOG : 7".
INSTANTIATE_TEST_SUITE_P(E2E, LogLevels,
                         testing::Values(LevelCase{0, false, false}, LevelCase{1, false, false},
                                         LevelCase{2, true, false}, LevelCase{3, true, true},
                                         LevelCase{7, true, true}),
                         [](const auto& info) {
                           return "Level" + std::to_string(info.param.level);
                         });

// Options that end the process before anything is created.
struct ExitCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // differ between cases.
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* says;  // in standard error
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class ExitCodes : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, EndBeforeTouchingDirectories) {
  const ExitCase& c = GetParam();
  TempDir dir;
  // Both directories are given first. Leaving them out also ends with status 2, which would hide
  // whether the case's own option was the cause.
  std::vector<std::string> args = {"-req", hostPath(dir / "req"), "-resp", hostPath(dir / "resp")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Manager gp(args);
  EXPECT_EQ(gp.waitExit(), c.status);
  EXPECT_NE(gp.output().find(c.says), std::string::npos) << gp.output();
  EXPECT_NE(gp.output().find("Diretório REQ do TEF Dial"), std::string::npos);  // the option list
  // The test never makes these directories, so finding one would mean the manager created it
  // before it had checked its options.
  EXPECT_FALSE(fileExists(dir / "req"));
  EXPECT_FALSE(fileExists(dir / "resp"));
}

// Asking for help ends with 0 and a bad option with 2. The numeric cases sit one past their limit:
// 60001 against 60000, and 1001 characters against 1000.
INSTANTIATE_TEST_SUITE_P(
    E2E, ExitCodes,
    testing::Values(ExitCase{"Help", {"-h"}, 0, "-log int"},
                    ExitCase{"LongHelp", {"--help"}, 0, "-log int"},
                    ExitCase{"UnknownOption", {"-x"}, 2, "opção não definida: -x"},
                    ExitCase{"LogNotInteger", {"-log", "abc"}, 2, "\"abc\""},
                    ExitCase{"MissingValue", {"-log"}, 2, "precisa de um valor: -log"},
                    ExitCase{"StatusDelayOverAMinute",
                             {"-status-delay", "60001"},
                             2,
                             "-status-delay: fora de 0 a 60000"},
                    ExitCase{"MessageOutsideTheCodePage",
                             {"-message", "Obrigado \u2713"},
                             2,
                             "-message: tem caracteres fora do Windows-1252"},
                    ExitCase{"MessageOfMoreThan1000Characters",
                             {"-message", std::string(1001, 'x')},
                             2,
                             "-message: mais de 1000 caracteres"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, RequestDirectoryThatIsAFileIsFatal) {
  TempDir dir;
  writeFileNow(dir / "req", "not a directory");
  Manager gp({"-req", hostPath(dir / "req"), "-resp", hostPath(dir / "resp")});
  EXPECT_EQ(gp.waitExit(), 1);
  const auto messages = gp.messages();
  // A single message means that no banner came before the error.
  ASSERT_EQ(messages.size(), 1u) << gp.output();
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with the prefix.
  EXPECT_EQ(messages[0].rfind("Erro ao criar REQ: ", 0), 0u) << messages[0];
  // Some cause must follow the prefix. Its wording is left open.
  EXPECT_GT(messages[0].size(), std::string("Erro ao criar REQ: ").size());
  // REQ is created before RESP, so a failure on the first leaves no trace of the second.
  EXPECT_FALSE(fileExists(dir / "resp"));
}

// A journal that cannot be written would lose the ledger: no banner, status 1.
TEST(Startup, UnwritableJournalIsFatal) {
  TempDir dir;
  // The first path lacks its parent; the second is a directory and cannot be opened as a file. The
  // test does not make req itself, so the second case counts on the manager creating its
  // directories before it opens the journal.
  for (const std::string& journal : {dir / "missing/journal.jsonl", dir / "req"}) {
    Manager gp({"-req", hostPath(dir / "req"), "-resp", hostPath(dir / "resp"), "-journal",
                hostPath(journal)});
    EXPECT_EQ(gp.waitExit(), 1);
    const auto messages = gp.messages();
    ASSERT_EQ(messages.size(), 1u) << gp.output();
    EXPECT_EQ(messages[0].rfind("Erro ao abrir o diário: ", 0), 0u) << messages[0];
  }
}

TEST(Startup, WithoutBothDirectoriesRefusedBeforeAnythingIsCreated) {
  if (windowsStyle()) GTEST_SKIP() << "the Windows build has its own test of the defaults";
  // The defaults are Windows paths; here they would be names in the working
  // directory. Each way of leaving one out is refused, and nothing is made.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-req", "r"}, {"-resp", "s"}, {"-log", "3", "-check"}};
  for (const auto& args : cases) {
    TempDir dir;
    // The second argument is the working directory, where the relative names "r" and "s" would
    // appear if they were created.
    Manager gp(args, dir.path());
    EXPECT_EQ(gp.waitExit(), 2) << gp.output();
    EXPECT_NE(gp.output().find("Informe os dois diretórios de troca, -req e -resp"),
              std::string::npos)
        << gp.output();
    EXPECT_EQ(gp.output().find("Tolvenk GP v"), std::string::npos) << gp.output();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << gp.output();
  }
}

TEST(Intake, RequestWrittenInPiecesIsProcessedOnce) {
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  const std::string content = record({{"000-000", "ATV"}, {"001-000", "pieces"}});
  {
    // Written in place, a few bytes at a time, well within 50 ms of each
    // other: the manager must wait for the end.
    std::FILE* f = std::fopen((dir / "req/intpos.001").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Eight bytes at a time; the minimum below shortens the last piece, so 20 bytes would go out
    // as 8, 8 and 4.
    for (size_t i = 0; i < content.size(); i += 8) {
      std::fwrite(content.data() + i, 1, std::min<size_t>(8, content.size() - i), f);
      // Without the flush, stdio would hold the pieces back and write the small record in one go
      // at fclose.
      std::fflush(f);
      std::this_thread::sleep_for(5ms);
    }
    std::fclose(f);
  }
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("001-000", "pieces")));
  // Lets a second processing of the same file show up before the count is taken.
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[DEBUG] REQ op=ATV id=pieces"), 1u);
  EXPECT_FALSE(fileExists(dir / "req/intpos.001"));
}

TEST(Intake, OnlyTheRequestNameIsRead) {
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  std::vector<std::string> others = {"intpos.002", "intpos.001.tmp", "sub/intpos.001"};
  // Names differing in case are the same file where case does not count.
  if (!windowsStyle()) others.push_back("INTPOS.001");
  std::filesystem::create_directory(dir / "req/sub");
  for (const std::string& name : others) {
    // Each file is a valid ATV with its own name as identifier, so one read by mistake would be
    // named in the log.
    writeFileNow(dir / ("req/" + name), record({{"000-000", "ATV"}, {"001-000", name}}));
  }
  ASSERT_TRUE(gp->barrier(dir));
  for (const std::string& name : others) {
    EXPECT_TRUE(fileExists(dir / ("req/" + name))) << name;
    EXPECT_EQ(gp->countMessages("id=" + name), 0u) << name;
  }
  // The one request logged is the barrier's.
  EXPECT_EQ(gp->countMessages("[DEBUG] REQ"), 1u);
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
}

TEST(Intake, RecordWithoutEndLineIsHandledWhole) {
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  // Line feeds alone, no 999-999 record and no line break at the end: the last field must still be
  // kept whole.
  writeRequest(dir / "req", "000-000 = CNF\n001-000 = open\n027-000 = last line");
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("027-000", "last line")));
  EXPECT_TRUE(gp->waitForMessage("[CNF] id=open rede= nsu= dados=last line"));
}

TEST(Intake, OverLongLineIsDroppedWithParseError) {
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  // The file as a whole is far below the 1048576 bytes a request may have, so it is the line's
  // length that is refused.
  writeRequest(dir / "req",
               "000-000 = ATV\r\n001-000 = " + std::string(70000, 'x') + "\r\n999-999 = 0\r\n");
  ASSERT_TRUE(gp->waitForMessage("[ERR] parse: "));
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[ATV] id=x"), 0u);
  EXPECT_EQ(gp->countMessages("[DEBUG] REQ"), 1u);  // the barrier's only
  EXPECT_FALSE(fileExists(dir / "req/intpos.001"));
}

TEST(Intake, UnknownOrMissingOperationIsWarned) {
  TempDir dir;
  auto gp = Manager::Start(dir, 3);
  // There is no 000-000 field, so the operation is logged as empty and the warning quotes an empty
  // string.
  writeRequest(dir / "req", record({{"001-000", "noop"}}));
  ASSERT_TRUE(gp->waitForMessage("[DEBUG] REQ op= id=noop"));
  EXPECT_TRUE(gp->waitForMessage("[WARN] Operação desconhecida: \"\""));
}

TEST(Intake, RequestDirectoryRemovedEndsTheProcess) {
  if (windowsStyle() && std::getenv("GP_E2E_SKIP_DIR_REMOVAL") != nullptr) {
    GTEST_SKIP() << "this notifier does not see its directory removed from outside";
  }
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  std::filesystem::remove_all(dir / "req");
  EXPECT_EQ(gp->waitExit(), 1);
  const auto messages = gp->messages();
  ASSERT_FALSE(messages.empty());
  // The fatal line says why.
  EXPECT_EQ(messages.back().rfind("canal de eventos fechado: ", 0), 0u) << gp->output();
  if (!windowsStyle()) {
    // The / of TempDir binds tighter than +, so the path is built first and then joined to the
    // text.
    EXPECT_EQ(messages.back(), "canal de eventos fechado: diretório " + dir / "req" + " removido");
  }
}

// A stop from outside while a sale runs on the terminal.
struct StopCase {
  // Serves both as the test's name and as the signal's name expected in the log.
  const char* name;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class Stops : public testing::TestWithParam<StopCase> {};

TEST_P(Stops, EndTheManagerInOrder) {
  const StopCase& c = GetParam();
  if (windowsStyle()) GTEST_SKIP() << "Wine does not turn these signals into console events";
  TempDir dir;
  auto gp = Manager::Start(dir, 2);
  writeRequest(dir / "req", crt("stopped"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("stopped"))));
  // The signal must find the sale running. Sent earlier, it could stop the manager before there
  // was anything to abandon.
  ASSERT_TRUE(gp->waitForMessage("[CRT] id=stopped valor="));
  ASSERT_EQ(::kill(gp->pid(), c.signal), 0);
  // A stop by signal is an orderly end, status 0, unlike the fatal errors, which give 1.
  EXPECT_EQ(gp->waitExit(), 0);
  const auto messages = gp->messages();
  ASSERT_GE(messages.size(), 2u) << gp->output();
  EXPECT_EQ(messages[messages.size() - 2],
            std::string("Encerrando: sinal ") + c.name + " recebido");
  EXPECT_EQ(messages.back(), "[CRT] id=stopped ABANDONADA: encerramento");
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.001"));
}

INSTANTIATE_TEST_SUITE_P(E2E, Stops,
                         testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT},
                                         StopCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a ledger the stop sums the run up, and the abandoned operation is
// journaled as left without an answer.
TEST(Stop, WritesTheSummaryAndJournalsTheAbandonedOperation) {
  if (windowsStyle()) GTEST_SKIP() << "Wine does not turn these signals into console events";
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-real", "-speed", "100", "-journal", dir / "journal.jsonl"});
  writeRequest(dir / "req", crt("NEGA_1", "1000"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("001-000", "NEGA_1")));
  // Takes the replies away as a client would. Left there, they would count as findings when the
  // next request arrives, and the summary expects exactly one.
  std::remove((dir / "resp/intpos.sts").c_str());
  std::remove((dir / "resp/intpos.001").c_str());
  // Held for 3 s at this speed; a zero amount: one finding.
  writeRequest(dir / "req", crt("TIMEOUT_stopped", "0"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("TIMEOUT_stopped"))));
  ASSERT_TRUE(gp->waitForMessage("[CHECK] id=TIMEOUT_stopped CRT com valor zero"));
  ASSERT_EQ(::kill(gp->pid(), SIGTERM), 0);
  EXPECT_EQ(gp->waitExit(), 0);
  const auto messages = gp->messages();
  ASSERT_GE(messages.size(), 9u) << gp->output();
  // The summary is the last nine lines. The size check above keeps end() - 9 inside the vector.
  const std::vector<std::string> summary(messages.end() - 9, messages.end());
  // NEGA_1 is the one denied, TIMEOUT_stopped the one without an answer, and its zero amount the
  // one finding. Nothing was approved, so the rest stay at 0.
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "[RESUMO] aprovadas: 0", "[RESUMO] confirmadas: 0",
                         "[RESUMO] desfeitas: 0", "[RESUMO] canceladas: 0", "[RESUMO] pendentes: 0",
                         "[RESUMO] negadas ou falhas: 1", "[RESUMO] sem resposta: 1",
                         "[RESUMO] administrativas concluídas: 0", "[RESUMO] achados [CHECK]: 1"}));
  EXPECT_EQ(gp->countMessages("[CRT] id=TIMEOUT_stopped ABANDONADA: encerramento"), 1u);
  const std::string journal = readFileOr(dir / "journal.jsonl");
  // Matches the three fields side by side, so the test also fixes their order in the journal line.
  EXPECT_NE(
      journal.find("\"id\":\"TIMEOUT_stopped\",\"state\":\"unanswered\",\"outcome\":\"no_answer\""),
      std::string::npos)
      << journal;
}

// A request that is in place before the manager watches: written before it
// started, or taken and left unread by a manager that was killed.
struct EarlyCase {
  const char* name;
  const char* at;  // in the request directory
};

void PrintTo(const EarlyCase& c, std::ostream* os) {
  *os << c.name;
}

class EarlyRequests : public testing::TestWithParam<EarlyCase> {};

TEST_P(EarlyRequests, AreAnswered) {
  const EarlyCase& c = GetParam();
  TempDir dir;
  // Made by the test because no manager has run yet to create it.
  std::filesystem::create_directory(dir / "req");
  writeFileNow(dir / (std::string("req/") + c.at), atv("early"));
  auto gp = Manager::Start(dir, 2);
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("early"))));
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages("[ATV] id=early"), 1u);
  EXPECT_FALSE(fileExists(dir / (std::string("req/") + c.at)));
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
}

// The second name is the one the manager moves a request to while it reads it.
INSTANTIATE_TEST_SUITE_P(E2E, EarlyRequests,
                         testing::Values(EarlyCase{"Written", "intpos.001"},
                                         EarlyCase{"LeftTaken", ".intpos.001.gp"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, SecondManagerOnTheRequestDirectoryIsRefused) {
  TempDir dir;
  auto first = Manager::Start(dir, 2);
  // By another name, and with replies elsewhere: still the same requests.
  std::filesystem::create_directory_symlink(dir / "req", dir / "link");
  // Neither path matches the first manager's as text, so only recognising the directory itself can
  // lead to the refusal.
  Manager second({"-req", hostPath(dir / "link"), "-resp", hostPath(dir / "other")});
  EXPECT_EQ(second.waitExit(), 1);
  const auto messages = second.messages();
  ASSERT_EQ(messages.size(), 1u) << second.output();  // no banner
  EXPECT_EQ(messages[0], "Outro gerenciador já atende REQ: " + hostPath(dir / "link"));
  // The refused start must not have disturbed the manager already serving.
  EXPECT_TRUE(first->barrier(dir));
}

// Sets or clears the immutable flag of `path`; false where that cannot be
// done (not root, or a file system without it).
bool setImmutable(const std::string& path, bool on) {
  // Read-only is enough for the flag calls, and a directory cannot be opened for writing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes when they are written
  // back.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A directory where no file can be created, even by root.
class UnusableDirectories : public testing::TestWithParam<const char*> {};

TEST_P(UnusableDirectories, EndTheManagerBeforeTheBanner) {
  // As a std::string, so that the comparison with "req" below compares text and not pointers.
  const std::string which = GetParam();
  TempDir dir;
  // Both exist beforehand, so creating them cannot be what fails: the error has to come from
  // trying to use one.
  std::filesystem::create_directory(dir / "req");
  std::filesystem::create_directory(dir / "resp");
  if (!setImmutable(dir / which, true)) GTEST_SKIP() << "cannot make a directory immutable here";
  Manager gp({"-req", hostPath(dir / "req"), "-resp", hostPath(dir / "resp")});
  const auto status = gp.waitExit();
  // Cleared before any check that could leave the test early, since an immutable directory would
  // keep TempDir from being removed.
  setImmutable(dir / which, false);
  EXPECT_EQ(status, 1);
  const auto messages = gp.messages();
  ASSERT_EQ(messages.size(), 1u) << gp.output();  // no banner
  const std::string prefix = which == "req" ? "Erro ao usar REQ: " : "Erro ao usar RESP: ";
  EXPECT_EQ(messages[0].rfind(prefix, 0), 0u) << messages[0];
  EXPECT_GT(messages[0].size(), prefix.size());
}

INSTANTIATE_TEST_SUITE_P(E2E, UnusableDirectories, testing::Values("req", "resp"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
