// Clients that spell the exchange's names otherwise (-any-case,
// -reply-names), the liveness file (-liveness), and what a manager that reads
// a request tells of it: its malformed lines (-check) and an amount it cannot
// read (-amounts, -kinds).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e_client.h"
#include "e2e_harness.h"
#include "records.h"

namespace {

// The request, written under a temporary name and renamed to `name`.
void requestSpeltAs(const std::string& reqDir, const std::string& name,
                    const std::string& content) {
  writeFileNow(reqDir + "/spelt.tmp", content);
  std::filesystem::rename(reqDir + "/spelt.tmp", reqDir + "/" + name);
}

// The inode of what stands at `path`, 0 for nothing.
ino_t inodeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const char kLivenessRecord[] = "000-000 = TEF\r\n999-999 = 0\r\n";

// Two spellings present at once are taken one after the other, in the order
// they came; the names that are no request's stay as they are.
TEST(Names, TwoSpellingsAtOnceAreTakenInTheOrderTheyCame) {
  if (windowsStyle()) GTEST_SKIP() << "Windows folds the case by itself";
  TempDir dir;
  // Still for 1 s before it is read: the second comes while the first waits.
  auto gp = Manager::Start(dir, 3, {"-any-case", "-debounce", "1000"});
  writeFileNow(dir / "req/IntPos.tmp", atv("tmp"));
  writeFileNow(dir / "req/intpos.002", atv("002"));
  requestSpeltAs(dir / "req", "INTPOS.001", atv("first"));
  requestSpeltAs(dir / "req", "IntPos.001", atv("second"));
  ASSERT_TRUE(gp->waitForMessage("[DEBUG] REQ op=ATV id=second")) << gp->output();
  ASSERT_TRUE(gp->barrier(dir));
  std::vector<std::string> taken;
  for (const std::string& message : gp->messages()) {
    if (message.rfind("[DEBUG] REQ op=ATV id=", 0) == 0) taken.push_back(message.substr(22));
  }
  ASSERT_GE(taken.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(taken.begin(), taken.begin() + 2),
            (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(fileExists(dir / "req/INTPOS.001"));
  EXPECT_FALSE(fileExists(dir / "req/IntPos.001"));
  EXPECT_EQ(readFileOr(dir / "req/IntPos.tmp"), atv("tmp"));
  EXPECT_EQ(readFileOr(dir / "req/intpos.002"), atv("002"));
  EXPECT_EQ(gp->countMessages("id=tmp"), 0u);
  EXPECT_EQ(gp->countMessages("id=002"), 0u);
  EXPECT_EQ(gp->countMessages("[WARN]"), 0u);
}

// A spelling already in REQ at start is found there, as intpos.001 is.
TEST(Names, SpellingFoundAtStartIsTaken) {
  if (windowsStyle()) GTEST_SKIP() << "Windows folds the case by itself";
  TempDir dir;
  std::filesystem::create_directories(dir / "req");
  requestSpeltAs(dir / "req", "IntPos.001", atv("before"));
  auto gp = Manager::Start(dir, 3, {"-any-case"});
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("before")))) << gp->output();
  EXPECT_FALSE(fileExists(dir / "req/IntPos.001"));
}

// Without -any-case a Linux manager reads intpos.001 alone, as before.
TEST(Names, OtherSpellingsStandWithoutAnyCase) {
  if (windowsStyle()) GTEST_SKIP() << "Windows folds the case by itself";
  const struct {
    std::vector<std::string> options;
    bool taken;
  } cases[] = {
      {{}, false},
      {{"-real", "-any-case=false"}, false},
      {{"-real"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    TempDir dir;
    auto gp = Manager::Start(dir, 3, c.options);
    requestSpeltAs(dir / "req", "IntPos.001", atv("spelt"));
    if (c.taken) {
      ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv("spelt"))));
    }
    ASSERT_TRUE(gp->barrier(dir));
    EXPECT_EQ(fileExists(dir / "req/IntPos.001"), !c.taken);
    EXPECT_EQ(gp->countMessages("[DEBUG] REQ op=ATV id=spelt"), c.taken ? 1u : 0u);
  }
}

// The replies under the names the client reads; the ledger's "reply left"
// looks at those names.
TEST(Names, RepliesUnderTheClientsNames) {
  TempDir dir;
  auto gp =
      Manager::Start(dir, 2, {"-check", "-speed", "100", "-reply-names", "IntPos.Sts,IntPos.001"});
  writeRequest(dir / "req", crt("NEGA_sale"));
  ASSERT_TRUE(waitForFile(dir / "resp/IntPos.001", hasField("001-000", "NEGA_sale")))
      << gp->output();
  EXPECT_EQ(readFileOr(dir / "resp/IntPos.Sts"), ack("NEGA_sale"));
  if (!windowsStyle()) {
    EXPECT_FALSE(fileExists(dir / "resp/intpos.sts"));
    EXPECT_FALSE(fileExists(dir / "resp/intpos.001"));
  }
  // Both left where the client should have removed them.
  writeRequest(dir / "req", atv("next"));
  ASSERT_TRUE(waitForFile(dir / "resp/IntPos.Sts", is(atv("next"))));
  // The ledger's findings follow the request's handling, and so may come
  // after its reply: the last of them says that all are in.
  ASSERT_TRUE(gp->waitForMessage("[CHECK] id=next ATV chegou com IntPos.001"));
  EXPECT_EQ(gp->countMessages("[CHECK] id=next ATV chegou com IntPos.Sts de uma resposta "
                              "anterior ainda em RESP"),
            1u);
  EXPECT_EQ(gp->countMessages("[CHECK] id=next ATV chegou com IntPos.001 de uma resposta "
                              "anterior ainda em RESP"),
            1u);
  EXPECT_EQ(gp->countMessages("intpos."), 0u);
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
}

// A name that cannot be a reply's ends the start with status 2, before
// anything is created.
TEST(Names, ReplyNamesThatCannotBeAreRefused) {
  const struct {
    const char* value;
    const char* why;
  } cases[] = {
      {"IntPos.Sts", "use STATUS,FINAL, dois nomes separados por vírgula"},
      {"a/b,IntPos.001", "\"a/b\" não é um nome simples de arquivo"},
      {"..,IntPos.001", "\"..\" não é um nome simples de arquivo"},
      {"IntPos.Sts,INTPOS.TEMP", "\"INTPOS.TEMP\" é o nome temporário das respostas"},
      {"IntPos.001,intpos.001", "os dois nomes são o mesmo arquivo"},
      {",IntPos.001", "nome vazio"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Manager gp(
        {"-req", hostPath(dir / "req"), "-resp", hostPath(dir / "resp"), "-reply-names", c.value});
    EXPECT_EQ(gp.waitExit(), 2) << c.value;
    EXPECT_NE(gp.output().find(std::string("valor inválido \"") + c.value +
                               "\" para a opção -reply-names: " + c.why),
              std::string::npos)
        << gp.output();
    EXPECT_FALSE(std::filesystem::exists(dir / "resp")) << c.value;
  }
}

// ativo.001 stands in RESP while the manager serves, and only then: removed
// at its stop, left by a kill, and replaced at the next start.
TEST(Names, LivenessFileLivesWhileTheManagerServes) {
  const struct {
    std::vector<std::string> options;
    bool kept;
  } cases[] = {
      {{"-liveness"}, true},
      {{"-real"}, true},
      {{"-real", "-liveness=false"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    TempDir dir;
    const std::string live = dir / "resp/ativo.001";
    {
      auto gp = Manager::Start(dir, 2, c.options);
      // Written before the manager says it watches.
      EXPECT_EQ(readFileOr(live, "none"), c.kept ? kLivenessRecord : "none");
      ASSERT_TRUE(gp->barrier(dir));
      EXPECT_EQ(readFileOr(live, "none"), c.kept ? kLivenessRecord : "none");
      if (windowsStyle()) continue;  // Wine does not turn SIGTERM into a console event
      ASSERT_EQ(::kill(gp->pid(), SIGTERM), 0);
      EXPECT_EQ(gp->waitExit(), 0);
      EXPECT_FALSE(fileExists(live));
    }
    if (!c.kept || windowsStyle()) continue;
    ino_t killed = 0;
    {
      auto gp = Manager::Start(dir, 2, c.options);
      killed = inodeAt(live);
      ASSERT_NE(killed, 0u);
      ASSERT_EQ(::kill(gp->pid(), SIGKILL), 0);
      gp->waitExit();
    }
    // Left by the kill; someone writes in it meanwhile.
    ASSERT_EQ(readFileOr(live), kLivenessRecord);
    writeFileNow(live, "stale");
    ASSERT_EQ(inodeAt(live), killed);
    auto gp = Manager::Start(dir, 2, c.options);
    EXPECT_EQ(readFileOr(live), kLivenessRecord);
    EXPECT_NE(inodeAt(live), killed);
    EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
  }
}

// ativo.001 is absent while the manager plays inactive, from the command
// line or a plan's step, and placed again when it serves again; a plan's end
// removes it, as a stop does.
TEST(Names, LivenessFileIsAbsentWhileInactive) {
  TempDir dir;
  const std::string live = dir / "resp/ativo.001";
  {
    auto gp = Manager::Start(dir, 2, {"-liveness", "-inactive"});
    EXPECT_FALSE(fileExists(live));
    writeRequest(dir / "req", atv("still"));
    ASSERT_TRUE(gp->waitForMessage("[INATIVO] ATV id=still")) << gp->output();
    EXPECT_FALSE(fileExists(live));
    EXPECT_TRUE(fileExists(dir / "req/intpos.001"));
    std::filesystem::remove(dir / "req/intpos.001");
  }
  writeFileNow(dir / "plan.json", R"({"steps": [
      {"title": "Um", "instruction": "ADM 1", "expect": [{"send": "ADM"}, {"end": "done"}]},
      {"title": "Dois", "instruction": "ADM sem gerenciador", "manager": {"inactive": true},
       "expect": [{"withdraw": "ADM"}]},
      {"title": "Três", "instruction": "ADM 3", "expect": [{"send": "ADM"}, {"end": "done"}]}]})");
  auto gp = Manager::Start(dir, 2,
                           {"-liveness", "-plan", hostPath(dir / "plan.json"), "-report",
                            hostPath(dir / "out"), "-speed", "1000", "-debounce", "0"});
  const auto adm = [&dir](const std::string& id) {
    Client client(dir);
    EXPECT_EQ(client.send(record({{"000-000", "ADM"}, {"001-000", id}})),
              record({{"000-000", "ADM"}, {"001-000", id}}));
    EXPECT_FALSE(client.final("ADM", id).empty());
  };
  ASSERT_TRUE(gp->waitForMessage("[PASSO 1/3]"));
  EXPECT_EQ(readFileOr(live, "none"), kLivenessRecord);
  adm("A1");
  ASSERT_TRUE(gp->waitForMessage("[PASSO 2/3]"));
  writeRequest(dir / "req", record({{"000-000", "ADM"}, {"001-000", "A2"}}));
  // Told once the loop follows the step's behaviour: the file went before.
  ASSERT_TRUE(gp->waitForMessage("[INATIVO] ADM id=A2")) << gp->output();
  EXPECT_FALSE(fileExists(live));
  std::filesystem::remove(dir / "req/intpos.001");
  ASSERT_TRUE(gp->waitForMessage("[PASSO 3/3]"));
  // Back before the client's next look; the step's end ends the plan and
  // takes the file away, so it is looked at before.
  EXPECT_TRUE(waitForFile(live, is(kLivenessRecord)));
  adm("A3");
  EXPECT_EQ(gp->waitExit(), 0) << gp->output();
  EXPECT_FALSE(fileExists(live));
  EXPECT_FALSE(fileExists(dir / "resp/intpos.temp"));
}

// Under -check a line not in the record's form is named; an end line so
// written is why the request waited 2 s.
TEST(Names, MalformedLinesAreNamed) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-check"});
  writeRequest(dir / "req", "000-000 = ATV\r\n001-000 = M\r\n003-000=1051\r\n999-999=0\r\n");
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", hasField("001-000", "M"))) << gp->output();
  ASSERT_TRUE(gp->barrier(dir));
  EXPECT_EQ(gp->countMessages(
                "[CHECK] id=M ATV com a linha \"003-000=1051\" fora da forma, ignorada: cada "
                "linha é NNN-NNN = VALOR"),
            1u)
      << gp->output();
  EXPECT_EQ(gp->countMessages(
                "[CHECK] id=M ATV com a linha \"999-999=0\" fora da forma, ignorada: a linha "
                "final é 999-999 = 0, com um espaço de cada lado do =; sem ela a requisição "
                "espera 2 s antes de ser lida"),
            1u)
      << gp->output();
  EXPECT_EQ(gp->countMessages("[CHECK] id=M "), 2u);
}

// A sale or cancellation with an amount the terminal cannot read ends as an
// impossible request where the manager reads amounts.
TEST(Names, UnreadableAmountIsRefused) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-real", "-speed", "100"});
  writeRequest(dir / "req", crt("comma", "10,00"));
  const auto final = waitForFile(dir / "resp/intpos.001", hasField("001-000", "comma"));
  ASSERT_TRUE(final) << gp->output();
  EXPECT_TRUE(hasField("009-000", "1")(*final)) << *final;
  // In Windows-1252, as every record.
  EXPECT_TRUE(hasField("030-000",
                       "Valor (003-000) ileg\xedvel: envie em centavos, s\xf3 algarismos (R$ "
                       "10,00 = 1000).")(*final))
      << *final;
  EXPECT_EQ(final->find("R$ ?"), std::string::npos);
  ASSERT_TRUE(gp->barrier(dir));
  // What the program did wrong is said as before.
  EXPECT_EQ(gp->countMessages("[CHECK] id=comma CRT com valor \"10,00\", que não é um número "
                              "inteiro de centavos"),
            1u);
}

}  // namespace
