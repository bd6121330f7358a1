// The verdict on a journal: each operation's last state, what is left
// pending, the findings with the operation they name, and the exit status.
#include "ledger/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ledger/journal.h"
#include "ledger/ledger.h"
#include "scratch.h"

namespace {

// Journal lines as -journal writes them.
std::string line(const std::string& event, int n, const std::string& op, const std::string& id,
                 const std::string& more = "") {
  // The values go into the JSON as they are, so a caller passes quotes, backslashes and control
  // characters already escaped. With `n` 0 the line has no n, op or id at all, and whatever it
  // needs comes in `more`.
  std::string text = R"({"time":"2026-12-15T14:05:09.123456","event":")" + event + "\"";
  if (n != 0) text += ",\"n\":" + std::to_string(n) + R"(,"op":")" + op + R"(","id":")" + id + "\"";
  return text + more + "}\n";
}
// Two journal lines that leave the operation pending until a decided() line follows. The nsu is a
// fixed run of digits with `n` appended: sale 2 gets 39563000000002, the very number the CNC in
// kClean gives in "cancels". Changing the digits here means changing them there too.
std::string sale(int n, const std::string& id, const std::string& amount) {
  return line("request", n, "CRT", id, R"(,"amount":")" + amount + "\"") +
         line("end", n, "CRT", id,
              R"(,"outcome":"approved","state":"pending","nsu":"3956300000000)" +
                  std::to_string(n) + R"(","aut":"R1","data":"1|R1|R1")");
}
// For these events the state bears the event's own name, so one word fills both fields.
std::string decided(const char* event, int n, const std::string& id) {
  return line(event, n, "CRT", id, std::string(R"(,"state":")") + event + "\"");
}
// Passes `n` 0 so that line() leaves out the operation's fields; the finding then carries only its
// own id, and the verdict has to work out which operation, if any, it names.
std::string finding(const std::string& kind, const std::string& id, const std::string& message) {
  return line("check", 0, "", "",
              R"(,"finding":")" + kind + R"(","id":")" + id + R"(","message":")" + message + "\"");
}
// The kind does not show in the printed summary, but the report uses it to name the test case of a
// finding without an operation: "unconfirmed id=1001 (linha ...)".
std::string check(const std::string& id, const std::string& message) {
  return finding("unconfirmed", id, message);
}

// A confirmed sale, then the client's CNFs: one sent while the replies to the
// one before were still in RESP, for the sale already confirmed, and one with
// made-up data. Its findings name no operation.
const std::string kReplyLeft =
    "CNF chegou com intpos.sts de uma resposta anterior ainda em RESP: leia cada resposta e "
    "apague-a antes de enviar a próxima requisição";
// The quotes in this text become entities in the report, which is why JunitReport looks for it
// through xmlEscape() and not as it stands.
const std::string kUnmatched =
    "CNF com 027-000 '9|R9|R9' e 012-000 '1' não corresponde a nenhuma transação aprovada: envie "
    "no CNF os 010-000, 012-000 e 027-000 da resposta final aprovada";
const std::string kClientsCnfs =
    sale(1, "1001", "1500") +
    line("confirmed", 1, "CRT", "1001", R"(,"state":"confirmed","by":"CNF","request_id":"1002")") +
    finding("reply_left", "1003", kReplyLeft) +
    finding("decided_twice", "1003",
            "CNF para a CRT id=1001, que já está confirmada: envie um só CNF ou NCN por "
            "transação, logo depois da aprovação") +
    finding("unmatched", "1004", kUnmatched);

// Each test writes a journal into its scratch directory, runs the verdict on it and looks at the
// status, the lines printed, the warnings and, where asked for, the report.
class VerifyTest : public ScratchTest {
 protected:
  // The base class goes first: it sets dir_ and creates the directory whose mode is changed next.
  void SetUp() override {
    ScratchTest::SetUp();
    ::chmod(dir_.string().c_str(), 0755);  // a journal in a directory others may change is refused
  }

  // Writes `journal` (unless null) and verifies it, the lines written kept.
  int verify(const char* journal, const std::string& junit = "") {
    // A null journal leaves the path as the test prepared it: absent, a directory, a link, or a
    // file with a mode of its own.
    if (journal != nullptr) {
      put("j.jsonl", journal);
      ::chmod(path("j.jsonl").c_str(), 0644);
    }
    // Some tests verify several times, so the lines of an earlier run must not satisfy the checks
    // on a later one.
    out_.clear();
    warnings_.clear();
    return verifyJournal(
        path("j.jsonl"), junit, [this](const std::string& text) { out_.push_back(text); },
        [this](const std::string& text) { warnings_.push_back(text); });
  }
  // Compares whole lines, not parts of them: "[RESUMO] confirmadas: 1" is not met by a line that
  // ends in 10.
  bool printed(const std::string& text) const {
    return std::find(out_.begin(), out_.end(), text) != out_.end();
  }

  // What the last verify() handed to its two callbacks, in order: the verdict's lines and the
  // warnings.
  std::vector<std::string> out_, warnings_;
};

// Nine operations over 27 lines. Approved are 1, 2, 3, 5, 7 and 8, six in all, whatever became of
// them later. By last state, 1, 3 and 7 are confirmed, 5 and 8 undone, 2 cancelled, 4 failed, 6
// done and 9 unanswered. The tests count on these numbers, and JunitReport on the 27 lines as
// well.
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

// Pairs of cases mark the borders of the verdict. A last line cut off gives a warning and still
// passes, while an unreadable line in the middle, or one a byte over the limit even at the end,
// fails. A pending approval fails with or without its request, but an operation still running only
// counts as unanswered. A finding names the latest operation of its id, except one written just
// before its own request: "deixada" goes to the sale of 200, neither to the earlier 100 nor to the
// later 300.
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
       {"[ILEGÍVEL] linha 1: não é um evento do diário",
        "[PENDENTE] CRT id=1001: aprovada sem CNF nem NCN até o fim do diário",
        "Resultado: FALHOU"},
       ""},
      {"an approval whose request the journal does not hold is pending all the same",
       line("end", 5, "CRT", "1005", R"(,"outcome":"approved","state":"pending","nsu":"5")"),
       kVerifyFailed,
       {"Diário " + path("j.jsonl") + ": 1 operações", "[RESUMO] aprovadas: 1",
        "[PENDENTE] CRT id=1005: aprovada sem CNF nem NCN até o fim do diário",
        "Resultado: FALHOU"},
       ""},
      {"an operation the journal holds no request of, ended, is counted",
       decided("confirmed", 7, "1007"),
       kVerifyClean,
       {"Diário " + path("j.jsonl") + ": 1 operações", "[RESUMO] confirmadas: 1", "Resultado: OK"},
       ""},
      {"the findings of a client's CNFs, that name no operation",
       kClientsCnfs,
       kVerifyFailed,
       {"[RESUMO] confirmadas: 1", "[RESUMO] achados [CHECK]: 3", "[CHECK] id=1003: " + kReplyLeft,
        "[CHECK] id=1004: " + kUnmatched, "Resultado: FALHOU"},
       ""},
      {"findings journaled as their request arrived, before it, name it",
       sale(1, "1001", "100") + decided("confirmed", 1, "1001") +
           finding("reply_left", "1001", "deixada") +
           line("numbers", 0, "", "", R"(,"last":"1","draws":"1")") + sale(2, "1001", "200") +
           decided("confirmed", 2, "1001") + sale(3, "1001", "300") +
           decided("confirmed", 3, "1001"),
       kVerifyFailed,
       {"[CHECK] CRT id=1001 valor=200: deixada"},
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
  // The cases share one directory and one file name, each journal replacing the one before, so
  // path("j.jsonl") in the expected lines holds for them all.
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.journal.c_str()), c.status) << c.name;
    for (const std::string& text : c.lines) {
      EXPECT_TRUE(printed(text)) << c.name << ": " << text << "\n" << testing::PrintToString(out_);
    }
    // An empty `warning` demands that there be none; otherwise only the first is compared.
    EXPECT_EQ(warnings_.empty() ? "" : warnings_.front(), c.warning) << c.name;
  }
}

// The whole journal is read, whatever its size: a finding on its first line
// fails the verdict of a journal longer than what a start reads back.
TEST_F(VerifyTest, ReadsTheWholeJournal) {
  // The finding stands on the first line, before 1024-byte filler lines that go on until the
  // journal is longer than kJournalReadBack. Reading only the tail would miss it.
  std::string journal = check("x", "CNF sem venda");
  while (journal.size() <= kJournalReadBack) journal += std::string(1023, ' ') + "\n";
  journal += sale(1, "1001", "1500") + decided("confirmed", 1, "1001");
  EXPECT_EQ(verify(journal.c_str()), kVerifyFailed);
  // This line proves the beginning was read; the failed status alone would not say what caused it.
  EXPECT_TRUE(printed("[CHECK] id=x: CNF sem venda")) << testing::PrintToString(out_);
  EXPECT_TRUE(printed("Resultado: FALHOU"));
  EXPECT_TRUE(warnings_.empty()) << testing::PrintToString(warnings_);
}

// Three paths that give no journal to judge: nothing there, a directory, a symbolic link. Each
// must return kVerifyUnreadable, which keeps "could not read" apart from "read, and failed".
TEST_F(VerifyTest, UnreadableJournals) {
  EXPECT_EQ(verify(nullptr), kVerifyUnreadable);
  EXPECT_EQ(warnings_,
            std::vector<std::string>{"Erro ao ler o diário: " + path("j.jsonl") + ": não existe"});
  EXPECT_FALSE(std::filesystem::exists(path("j.jsonl")));  // nothing created

  // A directory takes the journal's name, so the path exists but cannot be read as a file. It is
  // removed afterwards to free the name for the link.
  std::filesystem::create_directory(path("j.jsonl"));
  EXPECT_EQ(verify(nullptr), kVerifyUnreadable);
  ASSERT_EQ(warnings_.size(), 1U);
  // Why is the system's to say: "não é um arquivo comum" here, "Access denied" on Windows.
  EXPECT_EQ(warnings_[0].rfind("Erro ao ler o diário: ", 0), 0U) << warnings_[0];
  std::filesystem::remove(path("j.jsonl"));

  // The link's target is a journal that passes elsewhere, with the usual mode, so the refusal can
  // only come from the link itself.
  put("other.jsonl", kClean);
  ::chmod(path("other.jsonl").c_str(), 0644);
  // With an error code the call reports failure instead of throwing, and a system without links
  // skips the rest of the test rather than failing it.
  std::error_code linked;
  std::filesystem::create_symlink(path("other.jsonl"), path("j.jsonl"), linked);
  if (linked) GTEST_SKIP() << "no symbolic links here (Wine): " << linked.message();
  EXPECT_EQ(verify(nullptr), kVerifyUnreadable);
  ASSERT_EQ(warnings_.size(), 1U);
  EXPECT_NE(warnings_[0].find("link simbólico"), std::string::npos) << warnings_[0];
  // verify() clears the lines each time, so this speaks of the link alone: no summary is printed
  // for a journal that was not read.
  EXPECT_TRUE(out_.empty());
}

// A verdict only reads: a journal kept as a read-only artifact, in a
// directory others may change, is read as any other (one of another user's
// too: see the platform's tests).
TEST_F(VerifyTest, ReadsAJournalItMayNotWrite) {
  // Written here and not through verify(), which would set the mode back to 0644 and undo what is
  // being tested.
  put("j.jsonl", kClean);
  ::chmod(path("j.jsonl").c_str(), 0444);
  ::chmod(dir_.string().c_str(), 0777);
  EXPECT_EQ(verify(nullptr), kVerifyClean) << testing::PrintToString(warnings_);
  EXPECT_TRUE(printed("[RESUMO] confirmadas: 3")) << testing::PrintToString(out_);
  EXPECT_TRUE(warnings_.empty()) << testing::PrintToString(warnings_);
  ::chmod(path("j.jsonl").c_str(), 0644);  // Windows removes no read-only file
}

TEST_F(VerifyTest, JunitReport) {
  // The raw strings hold JSON escapes, so the id read back is a<b&"c' followed by the control
  // character U+0001. Sale 1 is left pending and sale 2 is confirmed but has a finding, hence two
  // test cases and two failures.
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
  // The same id after escaping: the markup characters become entities, and U+0001, which XML
  // cannot hold even as a reference, becomes U+FFFD, the bytes EF BF BD.
  const std::string markupName =
      "<testcase name=\"CRT id=a&lt;b&amp;&quot;c&apos;\xEF\xBF\xBD valor=1500\" "
      "classname=\"CRT\">";
  EXPECT_NE(xml.find(markupName), std::string::npos) << xml;
  // No temporary file may be left beside a finished report.
  EXPECT_FALSE(std::filesystem::exists(path("r.xml.tmp")));

  // A clean journal: test cases without failures, the report replaced whole.
  EXPECT_EQ(verify(kClean.c_str(), path("r.xml")), kVerifyClean);
  EXPECT_NE(read("r.xml").find(R"(tests="9" failures="0")"), std::string::npos) << read("r.xml");
  EXPECT_EQ(read("r.xml").find("<failure"), std::string::npos);

  // A line that cannot be read is an error of its own.
  EXPECT_EQ(verify((kClean + "{\n").c_str(), path("r.xml")), kVerifyFailed);
  // The nine operations and the unreadable line make ten test cases. The line counts under errors,
  // not failures, so a reader of the report can tell a bad journal from a bad sale.
  EXPECT_NE(read("r.xml").find(R"(tests="10" failures="0" errors="1")"), std::string::npos)
      << read("r.xml");
  EXPECT_NE(read("r.xml").find("<testcase name=\"linha 28\" classname=\"ILEGÍVEL\">\n      <error "
                               "message=\"linha 28: não é um evento do diário\">"),
            std::string::npos)
      << read("r.xml");

  // Findings that name no operation: a test case each, named after its kind,
  // identifier and line.
  EXPECT_EQ(verify(kClientsCnfs.c_str(), path("r.xml")), kVerifyFailed);
  // One operation and three findings give four test cases. The sale itself passes, as a closed
  // element without a failure, though the text of the decided_twice finding mentions it: the id
  // field, not the message, ties a finding to an operation.
  const std::string cnfs = read("r.xml");
  for (const char* text : {
           R"(<testsuite name="tolvenk-gp" tests="4" failures="3" errors="0")",
           R"(<testcase name="CRT id=1001 valor=1500" classname="CRT"/>)",
           R"x(<testcase name="reply_left id=1003 (linha 4)" classname="CHECK">)x",
           R"x(<testcase name="decided_twice id=1003 (linha 5)" classname="CHECK">)x",
           R"x(<testcase name="unmatched id=1004 (linha 6)" classname="CHECK">)x",
       }) {
    EXPECT_NE(cnfs.find(text), std::string::npos) << text << "\n" << cnfs;
  }
  // Starts at the test case's name so that the message is checked within its own element and not
  // just somewhere in the report.
  EXPECT_NE(cnfs.find("(linha 6)\" classname=\"CHECK\">\n      <failure message=\"" +
                      xmlEscape(kUnmatched) + "\">"),
            std::string::npos)
      << cnfs;

  // A report that cannot be written is no verdict.
  EXPECT_EQ(verify(kClean.c_str(), path("no/such/dir/r.xml")), kVerifyUnreadable);
}

// A long journal is settled as it is read, but what a later event may still
// change is held: a CNC cancels a sale of the ledger's last operations, a
// finding names one. A finding naming an operation older than those names
// none: it has a test case of its own.
TEST_F(VerifyTest, HoldsWhatTheLedgerMayStillChange) {
  // Twenty more than the ledger keeps: operations 1 to 20 have been pushed out by the end, and 21
  // is the oldest still held. That makes 21 the tightest case for a late change, and 1 a plain
  // case of one too old.
  const int sales = static_cast<int>(Ledger::kMaxEntries) + 20;
  std::string journal;
  for (int n = 1; n <= sales; n++) {
    journal += sale(n, std::to_string(1000 + n), "100") +
               decided("confirmed", n, std::to_string(1000 + n));
  }
  journal += line("cancelled", 21, "CRT", "1021", R"(,"state":"cancelled")") +
             check("1001", "antiga") + check("1021", "recente");
  EXPECT_EQ(verify(journal.c_str(), path("r.xml")), kVerifyFailed);
  // Operation 21 has moved from confirmed to cancelled, so one count drops by one and the other is
  // 1. The finding on 1001 prints without type or amount because its sale is no longer held.
  for (const std::string& text : {
           "Diário " + path("j.jsonl") + ": " + std::to_string(sales) + " operações",
           "[RESUMO] confirmadas: " + std::to_string(sales - 1),
           std::string("[RESUMO] canceladas: 1"),
           std::string("[CHECK] id=1001: antiga"),
           std::string("[CHECK] CRT id=1021 valor=100: recente"),
       }) {
    EXPECT_TRUE(printed(text)) << text << "\n" << testing::PrintToString(out_);
  }
  // One test case for each sale and one for the finding that names none. Both findings are
  // failures: one on its own, the other inside sale 21.
  const std::string xml = read("r.xml");
  EXPECT_NE(xml.find("tests=\"" + std::to_string(sales + 1) + "\" failures=\"2\""),
            std::string::npos);
  EXPECT_NE(xml.find("<testcase name=\"CRT id=1021 valor=100\" classname=\"CRT\">\n      <failure "
                     "message=\"recente\">"),
            std::string::npos);
  EXPECT_NE(xml.find("<testcase name=\"unconfirmed id=1001 (linha " +
                     std::to_string(3 * sales + 2) + ")\" classname=\"CHECK\">"),
            std::string::npos);
}

// The summary lists so many lines of a kind, and counts the rest; the verdict
// and the report have them all.
TEST_F(VerifyTest, ListsSoManyAndCountsTheRest) {
  std::string journal;
  // Ids count from 0, so x(kVerifyListed - 1) is the last one listed and x(kVerifyListed) the
  // first left out; both sides of the limit are checked below.
  for (size_t i = 0; i < kVerifyListed + 5; i++) journal += check("x" + std::to_string(i), "m");
  for (size_t i = 0; i < kVerifyListed + 3; i++) journal += "x\n";
  EXPECT_EQ(verify(journal.c_str(), path("r.xml")), kVerifyFailed);
  for (const std::string& text : {
           "[RESUMO] achados [CHECK]: " + std::to_string(kVerifyListed + 5),
           "[CHECK] id=x" + std::to_string(kVerifyListed - 1) + ": m",
           std::string("[CHECK] mais 5 achados, não listados"),
           std::string("[ILEGÍVEL] mais 3 linhas ilegíveis, não listadas"),
       }) {
    EXPECT_TRUE(printed(text)) << text;
  }
  EXPECT_FALSE(printed("[CHECK] id=x" + std::to_string(kVerifyListed) + ": m"));
  // The heading, nine [RESUMO] lines, kVerifyListed lines of each of the two kinds, a "mais" line
  // for each, and the result.
  EXPECT_EQ(out_.size(), 1 + 9 + 2 * kVerifyListed + 2 + 1);
  // The limit is the summary's alone: the report has all kVerifyListed + 5 findings and
  // kVerifyListed + 3 unreadable lines, 2 * kVerifyListed + 8 test cases together.
  EXPECT_NE(read("r.xml").find("tests=\"" + std::to_string(2 * kVerifyListed + 8) +
                               "\" failures=\"" + std::to_string(kVerifyListed + 5) +
                               "\" errors=\"" + std::to_string(kVerifyListed + 3) + "\""),
            std::string::npos);
}

// Why `xml` is not well-formed, as far as the report goes ("" when it is):
// elements nested and closed, attribute values quoted, no "<" in text or
// values and every "&" an entity XML knows.
std::string malformed(const std::string& xml) {
  // Whether one of these entities begins at `at`. The list holds just the forms the report may
  // use, so any other reference counts as a bare "&".
  const auto entityAt = [&xml](size_t at) {
    for (const char* entity :
         {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#9;", "&#10;", "&#13;"}) {
      if (xml.compare(at, std::strlen(entity), entity) == 0) return true;
    }
    return false;
  };
  const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (xml.compare(0, prolog.size(), prolog) != 0) return "no prolog";
  // The names of the elements open at this point, innermost last. For <a><b/></a>, "a" is pushed,
  // "b" leaves the stack alone, and </a> finds "a" on top and pops it; an empty stack at the end
  // means all were closed.
  std::vector<std::string> open;
  bool rooted = false;
  // Has no step of its own: text moves `i` by one character, a tag moves it past its end.
  for (size_t i = prolog.size(); i < xml.size();) {
    if (xml[i] == '&' && !entityAt(i)) return "a bare & at " + std::to_string(i);
    if (xml[i] == '>') return "a bare > at " + std::to_string(i);
    if (xml[i] != '<') {
      // Between the prolog and the root, and after the root, only line breaks and spaces may
      // stand.
      if (open.empty() && xml[i] != '\n' && xml[i] != ' ') return "text outside the root";
      i++;
      continue;
    }
    const bool closing = xml.compare(i, 2, "</") == 0;
    size_t at = i + (closing ? 2 : 1);
    const size_t nameEnd = xml.find_first_of(" />", at);
    if (nameEnd == std::string::npos || nameEnd == at) return "a tag without a name";
    const std::string name = xml.substr(at, nameEnd - at);
    at = nameEnd;
    // One attribute a turn: from the space before it to its closing quote, leaving `at` just
    // behind that quote, where either another space or the tag's end must follow.
    while (at < xml.size() && xml[at] == ' ') {
      const size_t equals = xml.find("=\"", at);
      if (equals == std::string::npos) return "an attribute without a value in " + name;
      const size_t end = xml.find('"', equals + 2);
      if (end == std::string::npos) return "an attribute not closed in " + name;
      // Quotes cannot occur here, since the first one found ended the value; what is left to rule
      // out is "<" and a bare "&".
      for (size_t c = equals + 2; c < end; c++) {
        if (xml[c] == '<' || (xml[c] == '&' && !entityAt(c))) return "markup in " + name;
      }
      at = end + 1;
    }
    const bool empty = xml.compare(at, 2, "/>") == 0;
    if (!empty && xml.compare(at, 1, ">") != 0) return "a tag not closed: " + name;
    i = at + (empty ? 2 : 1);
    if (closing) {
      // A closing tag must match the innermost open element, which catches crossed pairs such as
      // <a><b></a></b>.
      if (open.empty() || open.back() != name) return "</" + name + "> out of place";
      open.pop_back();
    } else if (!empty) {
      if (open.empty() && rooted) return "a second root";
      rooted = true;
      open.push_back(name);
    }
  }
  return open.empty() ? "" : "<" + open.back() + "> not closed";
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
  return count;
}

// The number in the report's `name="..."` attribute.
long attribute(const std::string& xml, const std::string& name) {
  const size_t at = xml.find(" " + name + "=\"");
  return at == std::string::npos ? -1
                                 : std::strtol(xml.c_str() + at + name.size() + 3, nullptr, 10);
}

// For any journal: the report fails exactly when the verdict does, it is well
// formed, it counts what it holds, and every finding's text is in it. Journals
// of random events, numbers, identifiers (of operations, of CNFs, unknown),
// states and kinds, with lines that are not events and last lines cut short.
TEST_F(VerifyTest, ReportAgreesWithTheVerdictOnAnyJournal) {
  // A fixed seed repeats the same draws at each run, so a failing round can be met again.
  std::mt19937 random(20261215);
  // Returns a copy, not a reference, which matters where the choices are a temporary vector.
  // Arrays are taken by reference, so std::size() still knows their length.
  const auto pick = [&random](const auto& among) { return among[random() % std::size(among)]; };
  const char* const events[] = {"request",   "ack",           "end",  "confirmed", "undone",
                                "cancelled", "cancel_undone", "kept", "numbers",   "other"};
  const char* const states[] = {"running", "pending",    "confirmed", "undone", "cancelled",
                                "failed",  "unanswered", "done",      "",       "bogus"};
  // The last id is written with JSON escapes and reads back as markup, both quotes and a control
  // character, to try the report's escaping on names too.
  const char* const ids[] = {"1001", "1002", "1003", "cnf-1", "ncn-2", "", R"(<&\"'>\u0007)"};
  const char* const kinds[] = {
      "unmatched", "decided_twice", "reply_left", "written_in_place", "unconfirmed", "amount", ""};
  const char* const ops[] = {"CRT", "CNC", "ADM"};
  int failed = 0;
  for (int round = 0; round < 300; round++) {
    std::string journal;
    std::vector<std::string> messages;  // of the findings that can be read
    const int lines = static_cast<int>(random() % 10);
    for (int i = 0; i < lines; i++) {
      const unsigned roll = random() % 100;
      // Of a hundred rolls, 5 give a line that is no event, 10 a finding and the other 85 an event
      // with random fields.
      if (roll < 5) {
        journal += pick(std::vector<std::string>{"not json\n", "{}\n",
                                                 R"({"event":1})"
                                                 "\n",
                                                 R"({"event":"end","n":-1})"
                                                 "\n"});
        continue;
      }
      if (roll < 15) {
        const std::string message = "m" + std::to_string(i) + R"( <b> & \"x\")";
        journal += finding(pick(kinds), pick(ids), message);
        // The same message as the report must show it: JSON escapes read, then XML ones put in.
        // The number `i` keeps the messages of one round apart.
        messages.push_back("m" + std::to_string(i) + " &lt;b&gt; &amp; &quot;x&quot;");
        continue;
      }
      const std::string state = pick(states);
      std::string more = state.empty() ? "" : R"(,"state":")" + state + "\"";
      if (random() % 3 == 0) more += R"(,"outcome":"approved","nsu":"1")";
      if (random() % 2 == 0) more += R"(,"amount":"100")";
      // Numbers run from 0 to 5, few enough that events often meet on one operation, and 0 makes a
      // line without one. The order in which arguments are evaluated is not fixed, so another
      // compiler may build other journals from the same seed.
      journal += line(pick(events), static_cast<int>(random() % 6), pick(ops), pick(ids), more);
    }
    // About one journal in eight ends in the middle of a line, without a line break, as after an
    // interrupted write.
    if (random() % 8 == 0) journal += R"({"event":"end","n":1,"op":"CR)";
    const int status = verify(journal.c_str(), path("r.xml"));
    const std::string xml = read("r.xml");
    std::string shown = "round " + std::to_string(round) + "\n";
    shown += journal + "\n";
    shown += xml;
    // Stops the test at once: with any other status there is no verdict to compare the report
    // with.
    ASSERT_TRUE(status == kVerifyClean || status == kVerifyFailed) << shown;
    failed += status == kVerifyFailed;
    const long failures = attribute(xml, "failures"), errors = attribute(xml, "errors");
    // Must hold both ways: a failed verdict needs a failure or an error in the report, and a clean
    // one may have neither.
    EXPECT_EQ(failures + errors > 0, status == kVerifyFailed) << shown;
    EXPECT_TRUE(printed(status == kVerifyFailed ? "Resultado: FALHOU" : "Resultado: OK")) << shown;
    EXPECT_EQ(malformed(xml), "") << shown;
    // The report's totals are checked against the elements it really holds. The space in
    // "<testcase " keeps the count to opening tags, which carry attributes.
    EXPECT_EQ(attribute(xml, "tests"), static_cast<long>(occurrences(xml, "<testcase "))) << shown;
    EXPECT_EQ(failures, static_cast<long>(occurrences(xml, "<failure "))) << shown;
    EXPECT_EQ(errors, static_cast<long>(occurrences(xml, "<error "))) << shown;
    for (const std::string& message : messages) {
      EXPECT_NE(xml.find(message), std::string::npos) << message << "\n" << shown;
    }
    // The EXPECT checks let the round finish; leaving here shows one bad journal in full instead
    // of up to 300.
    if (HasFailure()) break;
  }
  // Both verdicts were met, often.
  EXPECT_GT(failed, 75);
  // Between a quarter and three quarters of the 300 rounds must fail. Should a change to the
  // generator make nearly all journals fail, or nearly none, the agreement above would be tested
  // on one side only.
  EXPECT_LT(failed, 225);
}

TEST(XmlEscape, ReplacesWhatXmlForbids) {
  EXPECT_EQ(xmlEscape("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end. Each control character is replaced by U+FFFD, but 0x7F is allowed in XML and stays.
  EXPECT_EQ(xmlEscape(std::string("\x00\x1f\x7f", 3)), "\xEF\xBF\xBD\xEF\xBF\xBD\x7f");
  // XML allows these three, but a parser turns them into spaces when they stand raw in an
  // attribute value; as references they survive.
  EXPECT_EQ(xmlEscape("\t\n\r"), "&#9;&#10;&#13;");
  EXPECT_EQ(xmlEscape("ação \xff"), "ação \xEF\xBF\xBD");        // not UTF-8
  // Well-formed UTF-8, yet not a character XML allows, so checking the encoding alone would let it
  // through.
  EXPECT_EQ(xmlEscape("\xEF\xBF\xBE"), "\xEF\xBF\xBD");          // U+FFFE
  EXPECT_EQ(xmlEscape("\xF0\x9F\x92\xB3"), "\xF0\x9F\x92\xB3");  // U+1F4B3 stays
}

}  // namespace
