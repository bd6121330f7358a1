// The verdict on a journal: each operation's last state, what is left
// pending, the findings with the operation they name, and the exit status.
#include "ledger/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ledger/journal.h"
#include "scratch.h"

namespace {

// Journal lines as -journal writes them.
std::string line(const std::string& event, int n, const std::string& op, const std::string& id,
                 const std::string& more = "") {
  std::string text = R"({"time":"2026-12-15T14:05:09.123456","event":")" + event + "\"";
  if (n != 0) text += ",\"n\":" + std::to_string(n) + R"(,"op":")" + op + R"(","id":")" + id + "\"";
  return text + more + "}\n";
}
std::string sale(int n, const std::string& id, const std::string& amount) {
  return line("request", n, "CRT", id, R"(,"amount":")" + amount + "\"") +
         line("end", n, "CRT", id,
              R"(,"outcome":"approved","state":"pending","nsu":"3956300000000)" +
                  std::to_string(n) + R"(","aut":"R1","data":"1|R1|R1")");
}
std::string decided(const char* event, int n, const std::string& id) {
  return line(event, n, "CRT", id, std::string(R"(,"state":")") + event + "\"");
}
std::string check(const std::string& id, const std::string& message) {
  return line("check", 0, "", "",
              R"(,"finding":"unconfirmed","id":")" + id + R"(","message":")" + message + "\"");
}

class VerifyTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ::chmod(dir_.string().c_str(), 0755);  // a journal in a directory others may change is refused
  }

  // Writes `journal` (unless null) and verifies it, the lines written kept.
  int verify(const char* journal, const std::string& junit = "") {
    if (journal != nullptr) {
      put("j.jsonl", journal);
      ::chmod(path("j.jsonl").c_str(), 0644);
    }
    out_.clear();
    warnings_.clear();
    return verifyJournal(
        path("j.jsonl"), junit, [this](const std::string& text) { out_.push_back(text); },
        [this](const std::string& text) { warnings_.push_back(text); });
  }
  bool printed(const std::string& text) const {
    return std::find(out_.begin(), out_.end(), text) != out_.end();
  }

  std::vector<std::string> out_, warnings_;
};

const std::string kClean =
    // a sale confirmed, one cancelled by a CNC that was confirmed, one denied,
    // one undone, an ADM done, and a sale whose cancellation was undone
    sale(1, "1001", "1500") + decided("confirmed", 1, "1001") + sale(2, "1002", "2500") +
    decided("confirmed", 2, "1002") +
    line("request", 3, "CNC", "1003", R"(,"amount":"2500","cancels":"39563000000002")") +
    line("end", 3, "CNC", "1003", R"(,"outcome":"approved","state":"pending","nsu":"9")") +
    line("cancelled", 2, "CRT", "1002", R"(,"state":"cancelled","by_id":"1003","by_n":"3")") +
    line("confirmed", 3, "CNC", "1003", R"(,"state":"confirmed")") +
    line("request", 4, "CRT", "1004", R"(,"amount":"5051")") +
    line("end", 4, "CRT", "1004", R"(,"outcome":"denied","state":"failed")") +
    sale(5, "1005", "700") + decided("undone", 5, "1005") + line("request", 6, "ADM", "1006") +
    line("end", 6, "ADM", "1006", R"(,"outcome":"done","state":"done")") + sale(7, "1007", "800") +
    decided("confirmed", 7, "1007") +
    line("request", 8, "CNC", "1008", R"(,"amount":"800","cancels":"39563000000007")") +
    line("end", 8, "CNC", "1008", R"(,"outcome":"approved","state":"pending","nsu":"10")") +
    line("cancelled", 7, "CRT", "1007", R"(,"state":"cancelled","by_id":"1008","by_n":"8")") +
    decided("undone", 8, "1008") +
    line("cancel_undone", 7, "CRT", "1007", R"(,"state":"confirmed")") +
    line("request", 9, "CRT", "1009", R"(,"amount":"1254")") +
    line("end", 9, "CRT", "1009", R"(,"outcome":"no_answer","state":"unanswered")");

TEST_F(VerifyTest, Journals) {
  const struct {
    const char* name;
    std::string journal;
    int status;
    std::vector<std::string> lines;  // printed, among others
    std::string warning;             // the first, or ""
  } cases[] = {
      {"clean",
       kClean,
       kVerifyClean,
       {"Diário " + path("j.jsonl") + ": 9 operações", "[RESUMO] aprovadas: 6",
        "[RESUMO] confirmadas: 3", "[RESUMO] desfeitas: 2", "[RESUMO] canceladas: 1",
        "[RESUMO] pendentes: 0", "[RESUMO] negadas ou falhas: 1", "[RESUMO] sem resposta: 1",
        "[RESUMO] administrativas concluídas: 1", "[RESUMO] achados [CHECK]: 0", "Resultado: OK"},
       ""},
      {"a finding, named by the latest operation of its id; one of no operation",
       sale(1, "1001", "1500") + decided("undone", 1, "1001") + sale(2, "1001", "900") +
           decided("confirmed", 2, "1001") + check("1001", "sem CNF") + check("x", "outra"),
       kVerifyFailed,
       {"[RESUMO] achados [CHECK]: 2", "[CHECK] CRT id=1001 valor=900: sem CNF",
        "[CHECK] id=x: outra", "Resultado: FALHOU"},
       ""},
      {"one pending",
       sale(1, "1001", "1500") + decided("confirmed", 1, "1001") + sale(2, "1002", "300"),
       kVerifyFailed,
       {"[RESUMO] pendentes: 1",
        "[PENDENTE] CRT id=1002 valor=300: aprovada sem CNF nem NCN até o fim do diário",
        "Resultado: FALHOU"},
       ""},
      {"a pending operation kept when the journal was moved aside",
       line("kept", 4, "CRT", "9", R"(,"state":"pending","amount":"10","nsu":"1")") +
           line("numbers", 0, "", "", R"(,"last":"4","draws":"1")"),
       kVerifyFailed,
       {"[RESUMO] aprovadas: 1",
        "[PENDENTE] CRT id=9 valor=10: aprovada sem CNF nem NCN até o "
        "fim do diário"},
       ""},
      {"empty",
       "",
       kVerifyClean,
       {"Diário " + path("j.jsonl") + ": 0 operações", "Resultado: OK"},
       ""},
      {"a last line cut off, skipped",
       sale(1, "1001", "1500") + decided("confirmed", 1, "1001") + R"({"time":"2026-12-15T1)",
       kVerifyClean,
       {"[RESUMO] confirmadas: 1", "Resultado: OK"},
       "[WARN] diário " + path("j.jsonl") + ": linha 4 ilegível, ignorada"},
      {"a line that cannot be read: the verdict cannot vouch for the journal",
       sale(1, "1001", "1500") + "not json\n" + decided("confirmed", 1, "1001"),
       kVerifyFailed,
       {"[RESUMO] confirmadas: 1", "[ILEGÍVEL] linha 3: não é um evento do diário",
        "Resultado: FALHOU"},
       ""},
      {"a pending approval whose request line cannot be read",
       R"({"time":"2026-12-15T14:05:09.123456","event":"request","n":1,"op":"CRT")"
       "\n" +
           line("end", 1, "CRT", "1001",
                R"(,"outcome":"approved","state":"pending","nsu":"1","aut":"R1")"),
       kVerifyFailed,
       {"[ILEGÍVEL] linha 1: não é um evento do diário", "Resultado: FALHOU"},
       ""},
      {"a line too long, the last one too",
       sale(1, "1001", "1500") + decided("confirmed", 1, "1001") +
           std::string(kMaxJournalLine, ' ') + "x",
       kVerifyFailed,
       {"[ILEGÍVEL] linha 4: 65537 bytes, mais que 65536", "Resultado: FALHOU"},
       ""},
      {"an operation number past the bound",
       R"({"time":"2026-12-15T14:05:09.123456","event":"request","n":1000000000000001})"
       "\n",
       kVerifyFailed,
       {"[ILEGÍVEL] linha 1: número de operação 1000000000000001, maior que 1000000000000000"},
       ""},
      {"an operation still running when the journal ends",
       line("request", 1, "CRT", "1001", R"(,"amount":"100")"),
       kVerifyClean,
       {"[RESUMO] sem resposta: 1", "Resultado: OK"},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.journal.c_str()), c.status) << c.name;
    for (const std::string& text : c.lines) {
      EXPECT_TRUE(printed(text)) << c.name << ": " << text << "\n" << testing::PrintToString(out_);
    }
    EXPECT_EQ(warnings_.empty() ? "" : warnings_.front(), c.warning) << c.name;
  }
}

// The whole journal is read, whatever its size: a finding on its first line
// fails the verdict of a journal longer than what a start reads back.
TEST_F(VerifyTest, ReadsTheWholeJournal) {
  std::string journal = check("x", "CNF sem venda");
  while (journal.size() <= kJournalReadBack) journal += std::string(1023, ' ') + "\n";
  journal += sale(1, "1001", "1500") + decided("confirmed", 1, "1001");
  EXPECT_EQ(verify(journal.c_str()), kVerifyFailed);
  EXPECT_TRUE(printed("[CHECK] id=x: CNF sem venda")) << testing::PrintToString(out_);
  EXPECT_TRUE(printed("Resultado: FALHOU"));
  EXPECT_TRUE(warnings_.empty()) << testing::PrintToString(warnings_);
}

TEST_F(VerifyTest, UnreadableJournals) {
  EXPECT_EQ(verify(nullptr), kVerifyUnreadable);
  EXPECT_EQ(warnings_,
            std::vector<std::string>{"Erro ao ler o diário: " + path("j.jsonl") + ": não existe"});
  EXPECT_FALSE(std::filesystem::exists(path("j.jsonl")));  // nothing created

  std::filesystem::create_directory(path("j.jsonl"));
  EXPECT_EQ(verify(nullptr), kVerifyUnreadable);
  ASSERT_EQ(warnings_.size(), 1U);
  // Why is the system's to say: "não é um arquivo comum" here, "Access denied" on Windows.
  EXPECT_EQ(warnings_[0].rfind("Erro ao ler o diário: ", 0), 0U) << warnings_[0];
  std::filesystem::remove(path("j.jsonl"));

  put("other.jsonl", kClean);
  ::chmod(path("other.jsonl").c_str(), 0644);
  std::error_code linked;
  std::filesystem::create_symlink(path("other.jsonl"), path("j.jsonl"), linked);
  if (linked) GTEST_SKIP() << "no symbolic links here (Wine): " << linked.message();
  EXPECT_EQ(verify(nullptr), kVerifyUnreadable);
  ASSERT_EQ(warnings_.size(), 1U);
  EXPECT_NE(warnings_[0].find("link simbólico"), std::string::npos) << warnings_[0];
  EXPECT_TRUE(out_.empty());
}

// A verdict only reads: a journal kept as a read-only artifact, in a
// directory others may change, is read as any other (one of another user's
// too: see the platform's tests).
TEST_F(VerifyTest, ReadsAJournalItMayNotWrite) {
  put("j.jsonl", kClean);
  ::chmod(path("j.jsonl").c_str(), 0444);
  ::chmod(dir_.string().c_str(), 0777);
  EXPECT_EQ(verify(nullptr), kVerifyClean) << testing::PrintToString(warnings_);
  EXPECT_TRUE(printed("[RESUMO] confirmadas: 3")) << testing::PrintToString(out_);
  EXPECT_TRUE(warnings_.empty()) << testing::PrintToString(warnings_);
  ::chmod(path("j.jsonl").c_str(), 0644);  // Windows removes no read-only file
}

TEST_F(VerifyTest, JunitReport) {
  const std::string journal = sale(1, R"(a<b&\"c'\u0001)", "1500") + sale(2, "1002", "300") +
                              decided("confirmed", 2, "1002") + check("1002", R"(x < y & \"z\")");
  EXPECT_EQ(verify(journal.c_str(), path("r.xml")), kVerifyFailed);
  const std::string xml = read("r.xml");
  for (const char* text : {
           R"(<testsuite name="tolvenk-gp" tests="2" failures="2")",
           R"(<failure message="pendente: aprovada sem CNF nem NCN até o fim do diário">)",
           R"(<testcase name="CRT id=1002 valor=300" classname="CRT">)",
           R"(<failure message="x &lt; y &amp; &quot;z&quot;">)",
       }) {
    EXPECT_NE(xml.find(text), std::string::npos) << text << "\n" << xml;
  }
  const std::string markupName =
      "<testcase name=\"CRT id=a&lt;b&amp;&quot;c&apos;\xEF\xBF\xBD valor=1500\" "
      "classname=\"CRT\">";
  EXPECT_NE(xml.find(markupName), std::string::npos) << xml;
  EXPECT_FALSE(std::filesystem::exists(path("r.xml.tmp")));

  // A clean journal: test cases without failures, the report replaced whole.
  EXPECT_EQ(verify(kClean.c_str(), path("r.xml")), kVerifyClean);
  EXPECT_NE(read("r.xml").find(R"(tests="9" failures="0")"), std::string::npos) << read("r.xml");
  EXPECT_EQ(read("r.xml").find("<failure"), std::string::npos);

  // A line that cannot be read is an error of its own.
  EXPECT_EQ(verify((kClean + "{\n").c_str(), path("r.xml")), kVerifyFailed);
  EXPECT_NE(read("r.xml").find(R"(tests="10" failures="0" errors="1")"), std::string::npos)
      << read("r.xml");
  EXPECT_NE(read("r.xml").find("<testcase name=\"linha 28\" classname=\"ILEGÍVEL\">\n      <error "
                               "message=\"linha 28: não é um evento do diário\">"),
            std::string::npos)
      << read("r.xml");

  // A report that cannot be written is no verdict.
  EXPECT_EQ(verify(kClean.c_str(), path("no/such/dir/r.xml")), kVerifyUnreadable);
}

TEST(XmlEscape, ReplacesWhatXmlForbids) {
  EXPECT_EQ(xmlEscape("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
  EXPECT_EQ(xmlEscape(std::string("\x00\x1f\x7f", 3)), "\xEF\xBF\xBD\xEF\xBF\xBD\x7f");
  EXPECT_EQ(xmlEscape("\t\n\r"), "&#9;&#10;&#13;");
  EXPECT_EQ(xmlEscape("ação \xff"), "ação \xEF\xBF\xBD");        // not UTF-8
  EXPECT_EQ(xmlEscape("\xEF\xBF\xBE"), "\xEF\xBF\xBD");          // U+FFFE
  EXPECT_EQ(xmlEscape("\xF0\x9F\x92\xB3"), "\xF0\x9F\x92\xB3");  // U+1F4B3 stays
}

}  // namespace
