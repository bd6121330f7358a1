/*
 * Feeds argument lists to parseOptions() and compares the outcome, the exact or partial error
 * text, and the resulting options. The tests are mostly tables: a loop parses the arguments of a
 * row and then compares the fields that matter for its outcome, since option values mean little
 * after a refusal. Two companions of the parser are checked alongside it: describeMode(), which
 * turns parsed options back into a short command-line text, and optionList(), the help text, which
 * is searched for fragments. No state is shared between tests, so they can run in any order.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace {

using ParseOutcome = ParsedOptions::Outcome;

// One row of the table below. The last two members have defaults, so a row may stop after the
// error text and still expect the three default operations and a speed of 1.
struct OptionCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string req, resp;
  int log;
  std::string error;
  std::vector<std::string> ops = {"ATV", "CNF", "CRT"};
  int speed = 1;
};

// Covers the syntax as well as the values: one or two dashes, a value after "=" or as the next
// argument, and a stop at "--", at a lone "-" or at the first non-option. Arguments are taken from
// left to right and the first decisive one wins: "-x -version" is an error about -x, while
// "--version -x" reports the version and does not reach -x.
TEST(ParseOptions, Cases) {
  // The directories expected when a row gives no -req or -resp. An empty value is not the same as
  // a missing option: "-req=" yields an empty string, not this default.
  const std::string dr = "C:\\TEF_DIAL\\REQ", ds = "C:\\TEF_DIAL\\RESP";
  // Number rows probe the edges: -log accepts -1, but 99999999999 does not fit an int and gets the
  // same message as "abc". -speed runs from 1 to 2147483647. For -ops, an empty item is an unknown
  // operation, so "ATV,,CNF" and "-ops=" are both refused, and the list keeps the order in which
  // it was typed, as "CRT,ADM,CNC" shows.
  const OptionCase cases[] = {
      {{}, ParseOutcome::kRun, dr, ds, 2, ""},
      {{"-req", "D:\\x"}, ParseOutcome::kRun, "D:\\x", ds, 2, ""},
      {{"-req=D:\\x", "--resp=/r", "--log", "3"}, ParseOutcome::kRun, "D:\\x", "/r", 3, ""},
      {{"-req="}, ParseOutcome::kRun, "", ds, 2, ""},
      {{"-req", "-log"}, ParseOutcome::kRun, "-log", ds, 2, ""},  // a value may look like an option
      {{"-log=-1"}, ParseOutcome::kRun, dr, ds, -1, ""},
      {{"-log", "0", "rest", "-x"}, ParseOutcome::kRun, dr, ds, 0, ""},  // stops at a non-option
      {{"-log", "0", "-", "-x"}, ParseOutcome::kRun, dr, ds, 0, ""},
      {{"--", "-x"}, ParseOutcome::kRun, dr, ds, 2, ""},
      {{"-h"}, ParseOutcome::kHelp, dr, ds, 2, ""},
      {{"--help", "-x"}, ParseOutcome::kHelp, dr, ds, 2, ""},
      {{"-help=1"}, ParseOutcome::kHelp, dr, ds, 2, ""},
      {{"-version"}, ParseOutcome::kVersion, dr, ds, 2, ""},
      {{"--version", "-x"}, ParseOutcome::kVersion, dr, ds, 2, ""},
      {{"-log", "3", "-version"}, ParseOutcome::kVersion, dr, ds, 2, ""},
      {{"-x", "-version"}, ParseOutcome::kBad, dr, ds, 2, "opção não definida: -x"},
      {{"-versions"}, ParseOutcome::kBad, dr, ds, 2, "opção não definida: -versions"},
      {{"-x"}, ParseOutcome::kBad, dr, ds, 2, "opção não definida: -x"},
      {{"-log", "abc"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"abc\" para a opção -log: não é um número inteiro"},
      {{"-log=2.5"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"2.5\" para a opção -log: não é um número inteiro"},
      {{"-log=99999999999"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"99999999999\" para a opção -log: não é um número inteiro"},
      {{"-resp"}, ParseOutcome::kBad, dr, ds, 2, "a opção precisa de um valor: -resp"},
      {{"---req", "x"}, ParseOutcome::kBad, dr, ds, 2, "sintaxe de opção inválida: ---req"},
      {{"-=x"}, ParseOutcome::kBad, dr, ds, 2, "sintaxe de opção inválida: -=x"},
      {{"-ops", "all"},
       ParseOutcome::kRun,
       dr,
       ds,
       2,
       "",
       {"ATV", "CNF", "CRT", "NCN", "CNC", "ADM", "CHQ"}},
      {{"--ops=NCN"}, ParseOutcome::kRun, dr, ds, 2, "", {"NCN"}},
      {{"-ops", "CRT,ADM,CNC", "-speed=100"},
       ParseOutcome::kRun,
       dr,
       ds,
       2,
       "",
       {"CRT", "ADM", "CNC"},
       100},
      {{"-speed", "1"}, ParseOutcome::kRun, dr, ds, 2, ""},
      {{"-speed", "2147483647"},
       ParseOutcome::kRun,
       dr,
       ds,
       2,
       "",
       {"ATV", "CNF", "CRT"},
       2147483647},
      {{"-ops", "ATV,XYZ"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"ATV,XYZ\" para a opção -ops: operação desconhecida \"XYZ\" (conhecidas: "
       "ATV,CNF,CRT,NCN,CNC,ADM,CHQ ou all)"},
      {{"-ops", "atv"},  // names are upper case, as in the requests
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"atv\" para a opção -ops: operação desconhecida \"atv\" (conhecidas: "
       "ATV,CNF,CRT,NCN,CNC,ADM,CHQ ou all)"},
      {{"-ops", "ATV,,CNF"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"ATV,,CNF\" para a opção -ops: operação desconhecida \"\" (conhecidas: "
       "ATV,CNF,CRT,NCN,CNC,ADM,CHQ ou all)"},
      {{"-ops="},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"\" para a opção -ops: operação desconhecida \"\" (conhecidas: "
       "ATV,CNF,CRT,NCN,CNC,ADM,CHQ ou all)"},
      {{"-ops", "ALL"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"ALL\" para a opção -ops: operação desconhecida \"ALL\" (conhecidas: "
       "ATV,CNF,CRT,NCN,CNC,ADM,CHQ ou all)"},
      {{"-ops"}, ParseOutcome::kBad, dr, ds, 2, "a opção precisa de um valor: -ops"},
      {{"-speed", "0"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"0\" para a opção -speed: menor que 1"},
      {{"-speed=-5"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"-5\" para a opção -speed: menor que 1"},
      {{"-speed", "fast"},
       ParseOutcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"fast\" para a opção -speed: não é um número inteiro"},
  };
  for (const OptionCase& c : cases) {
    // The arguments joined by spaces, shown on failure to tell which row of the table broke.
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const ParsedOptions parsed = parseOptions(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << shown;
    EXPECT_EQ(parsed.error, c.error) << shown;
    // The option values written in help, version and error rows are fillers that go uncompared.
    // "-log 3 -version" lists a log of 2 for that reason, so do not read those rows as a promise
    // that options are reset.
    if (c.outcome != ParseOutcome::kRun) continue;
    EXPECT_EQ(parsed.options.req, c.req) << shown;
    EXPECT_EQ(parsed.options.resp, c.resp) << shown;
    EXPECT_EQ(parsed.options.log, c.log) << shown;
    EXPECT_EQ(parsed.options.ops, c.ops) << shown;
    EXPECT_EQ(parsed.options.speed, c.speed) << shown;
  }
}

// The switches take no separate value; -real gives what it gathers wherever
// the option itself is not given.
TEST(ParseOptions, Switches) {
  // What -real and "-ops all" select, in this exact order. The vectors are compared element by
  // element, so a change in the parser's order fails here even if the set is the same.
  const std::vector<std::string> all = {"ATV", "CNF", "CRT", "NCN", "CNC", "ADM", "CHQ"};
  const std::vector<std::string> fewer = {"ATV", "CNF", "CRT"};
  // An explicit option beats -real whichever comes first: "-real -receipts=false" and
  // "-receipts=false -real" both leave receipts off while amounts stays on. A switch takes its
  // value only after "=", so in "-amounts true" the word is the first non-option and ends parsing;
  // the switch is on because it was named, not because of that word. Accepted spellings are
  // exactly true and false: both 1 and an empty value are refused.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> ops;
    bool amounts, receipts;
    std::string error;
  } cases[] = {
      {{}, fewer, false, false, ""},
      {{"-amounts"}, fewer, true, false, ""},
      {{"--receipts", "-log", "3"}, fewer, false, true, ""},
      {{"-amounts=true", "-receipts=false"}, fewer, true, false, ""},
      {{"-real"}, all, true, true, ""},
      {{"-real=false"}, fewer, false, false, ""},
      {{"-real", "-receipts=false"}, all, true, false, ""},
      {{"-receipts=false", "-real"}, all, true, false, ""},  // order does not matter
      {{"-ops", "ATV,CRT", "-real"}, {"ATV", "CRT"}, true, true, ""},
      {{"-real", "-amounts=false", "-ops=CRT"}, {"CRT"}, false, true, ""},
      {{"-amounts", "true"}, fewer, true, false, ""},  // "true" ends the options
      {{"-amounts=1"},
       fewer,
       false,
       false,
       "valor inválido \"1\" para a opção -amounts: use true ou false"},
      {{"-real="},
       fewer,
       false,
       false,
       "valor inválido \"\" para a opção -real: use true ou false"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const ParsedOptions parsed = parseOptions(c.args);
    EXPECT_EQ(parsed.error, c.error) << shown;
    // A row with an error text must be a refusal, and its remaining columns are fillers, so the
    // loop moves on before comparing them.
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.outcome, ParseOutcome::kBad) << shown;
      continue;
    }
    EXPECT_EQ(parsed.outcome, ParseOutcome::kRun) << shown;
    EXPECT_EQ(parsed.options.ops, c.ops) << shown;
    EXPECT_EQ(parsed.options.amounts, c.amounts) << shown;
    EXPECT_EQ(parsed.options.receipts, c.receipts) << shown;
  }
}

// -kinds is a switch of its own that -real gathers.
TEST(ParseOptions, KindsIsGatheredByReal) {
  // The rows separate three sources of the value: the switch itself, -real, and neither.
  // "-real=false -kinds" stays true, because turning -real off does not turn off a switch that was
  // named. "-amounts" alone leaves kinds false, so one gathered switch does not pull in another.
  const struct {
    std::vector<std::string> args;
    bool kinds;
  } cases[] = {
      {{}, false},
      {{"-kinds"}, true},
      {{"-amounts"}, false},
      {{"-real"}, true},
      {{"-real", "-kinds=false"}, false},
      {{"-kinds=false", "-real"}, false},
      {{"-real=false", "-kinds"}, true},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    // An ASSERT returns from the whole test, so a row refused by the parser also stops the rows
    // after it; the printed error tells why.
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.kinds, c.kinds) << testing::PrintToString(c.args);
  }
  // The line feed right after the name shows that the help lists a switch with no value type,
  // unlike entries such as "-req string".
  EXPECT_NE(optionList().find("-kinds\n"), std::string::npos);
  EXPECT_NE(optionList().find("-ops all -amounts -receipts -check -kinds"), std::string::npos);
}

// -any-case and -liveness are switches of their own that -real gathers.
TEST(ParseOptions, AnyCaseAndLivenessAreGatheredByReal) {
  // The mode column shows how -real is condensed: when it is on, what it gathers is left out, and
  // a gathered switch that was turned off appears as "=false". The text follows a fixed order and
  // not the typed one, so "-liveness=false -real" gives "-real -liveness=false". Choosing the
  // certification plan has the same effect as -real on both switches and on the mode text.
  const struct {
    std::vector<std::string> args;
    bool anyCase, liveness;
    std::string mode;
  } cases[] = {
      {{}, false, false, ""},
      {{"-any-case"}, true, false, "-any-case"},
      {{"--liveness"}, false, true, "-liveness"},
      {{"-real"}, true, true, "-real"},
      {{"-real", "-any-case=false"}, false, true, "-real -any-case=false"},
      {{"-liveness=false", "-real"}, true, false, "-real -liveness=false"},
      {{"-plan", "certification"}, true, true, "-real"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.anyCase, c.anyCase) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.options.liveness, c.liveness) << testing::PrintToString(c.args);
    EXPECT_EQ(describeMode(parsed.options), c.mode) << testing::PrintToString(c.args);
  }
  // Any spelling beyond true and false is an error here too, and the message names the option with
  // a single dash.
  EXPECT_EQ(parseOptions({"-any-case=yes"}).error,
            "valor inválido \"yes\" para a opção -any-case: use true ou false");
  const std::string list = optionList();
  EXPECT_NE(list.find("-any-case\n"), std::string::npos);
  EXPECT_NE(list.find("-liveness\n"), std::string::npos);
  // Searches for fragments and not the whole help, so rewording elsewhere in the text does not
  // break this test, but renaming or reordering these switches does.
  EXPECT_NE(list.find("ativo.001 (000-000 = TEF)"), std::string::npos);
  EXPECT_NE(list.find("-kinds -any-case -liveness"), std::string::npos);
}

// -reply-names: two plain file names, none of the manager's own, different
// even with letter case folded.
TEST(ParseOptions, ReplyNames) {
  // An empty error marks an accepted row, whose names must come back with their letter case
  // intact. In the other rows the names are fillers and the error is just a fragment of the
  // message. Comparisons against reserved names ignore case: "Intpos.Temp" and "ATIVO.001" are
  // refused although typed differently, and so is "intpos.temp.1f", which extends the temporary
  // name. The two names are compared with each other the same way, since "IntPos.001,intpos.001"
  // would be one file on a file system that ignores case.
  const struct {
    std::vector<std::string> args;
    std::string status, final, error;
  } cases[] = {
      {{}, "intpos.sts", "intpos.001", ""},
      {{"-reply-names", "IntPos.Sts,IntPos.001"}, "IntPos.Sts", "IntPos.001", ""},
      {{"--reply-names=IntPos.STS,intpos.001"}, "IntPos.STS", "intpos.001", ""},
      {{"-reply-names", "intpos.sts,intpos.001"}, "intpos.sts", "intpos.001", ""},
      {{"-reply-names", "IntPos.Sts"},
       "",
       "",
       "valor inválido \"IntPos.Sts\" para a opção -reply-names: use STATUS,FINAL, dois nomes "
       "separados por vírgula"},
      {{"-reply-names", "a,b,c"}, "", "", "use STATUS,FINAL"},
      {{"-reply-names", ",IntPos.001"}, "", "", ": nome vazio"},
      {{"-reply-names", "IntPos.Sts,"}, "", "", ": nome vazio"},
      {{"-reply-names", "x/y,IntPos.001"}, "", "", "\"x/y\" não é um nome simples de arquivo"},
      {{"-reply-names", "IntPos.Sts,a\\b"}, "", "", "\"a\\b\" não é um nome simples de arquivo"},
      {{"-reply-names", ".,IntPos.001"}, "", "", "\".\" não é um nome simples de arquivo"},
      {{"-reply-names", "IntPos.Sts,.."}, "", "", "\"..\" não é um nome simples de arquivo"},
      {{"-reply-names", "IntPos.Sts,Intpos.Temp"},
       "",
       "",
       "\"Intpos.Temp\" é o nome temporário das respostas"},
      {{"-reply-names", "intpos.temp.1f,IntPos.001"}, "", "", "é o nome temporário das respostas"},
      {{"-reply-names", "ATIVO.001,IntPos.001"}, "", "", "é o arquivo de vida do gerenciador"},
      {{"-reply-names", "a\nb,IntPos.001"}, "", "", "tem caracteres de controle"},
      {{"-reply-names", "IntPos.001,intpos.001"}, "", "", ": os dois nomes são o mesmo arquivo"},
      {{"-reply-names", "X,X"}, "", "", ": os dois nomes são o mesmo arquivo"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    const std::string shown = testing::PrintToString(c.args);
    if (c.error.empty()) {
      // Stops the test when an accepted row is refused, as the names compared next would tell
      // nothing.
      ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << shown << parsed.error;
      EXPECT_EQ(parsed.options.statusName, c.status) << shown;
      EXPECT_EQ(parsed.options.finalName, c.final) << shown;
      continue;
    }
    EXPECT_EQ(parsed.outcome, ParseOutcome::kBad) << shown;
    // rfind() with position 0 can match just at the start, so this checks that the message begins
    // with the common prefix. The next check then looks for the row's own fragment anywhere after
    // it, which spares the table from repeating each full message.
    EXPECT_EQ(parsed.error.rfind("valor inválido \"", 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
  EXPECT_EQ(describeMode(parseOptions({"-reply-names", "IntPos.Sts,IntPos.001"}).options),
            "-reply-names IntPos.Sts,IntPos.001");
  // Giving the default names explicitly is not a difference, so the mode stays empty. The
  // comparison is by value, not by whether the option was typed; in the check above, a change of
  // letter case alone is enough to be named.
  EXPECT_EQ(describeMode(parseOptions({"-reply-names", "intpos.sts,intpos.001"}).options), "");
  EXPECT_NE(optionList().find("-reply-names string"), std::string::npos);
}

// The mode as the start's [MODO] line says it: -real, then what differs from
// what it (or a plain manager) would do.
TEST(ParseOptions, ModeSaysWhatDiffersFromAPlainManager) {
  // Options that do not alter the manager's replies, here -log and -journal, do not show up in the
  // mode. With -real the baseline moves: "-ops ATV,CNF,CRT" equals the plain default, yet it is
  // named because -real would have chosen all seven. Without -real the operations are written out,
  // so "-ops all" reads back as the full list.
  const struct {
    std::vector<std::string> args;
    const char* mode;
  } cases[] = {
      {{}, ""},
      {{"-log", "3", "-journal", "j.jsonl"}, ""},
      {{"-real"}, "-real"},
      {{"-real", "-speed", "100"}, "-real -speed 100"},
      {{"-real", "-receipts=false"}, "-real -receipts=false"},
      {{"-real", "-ops", "ATV,CNF,CRT"}, "-real -ops ATV,CNF,CRT"},
      {{"-amounts", "-check"}, "-amounts -check"},
      {{"-ops", "all", "-kinds"}, "-ops ATV,CNF,CRT,NCN,CNC,ADM,CHQ -kinds"},
      {{"-real=false", "-receipts"}, "-receipts"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    // The mode is described just for options that parsed; a refused row would otherwise compare a
    // text built from half-read values.
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    EXPECT_EQ(describeMode(parsed.options), c.mode) << testing::PrintToString(c.args);
  }
}

// -debounce: 0 (read as it appears) to a minute; 50 when not given.
TEST(ParseOptions, Debounce) {
  // Both ends of the range are accepted, 0 and 60000, and their neighbours -1 and 60001 are
  // refused. A number with a unit, "5ms", is not read as 5: the whole value must be an integer,
  // and it then gets the other message. The debounce of a refused row is a filler.
  const struct {
    std::vector<std::string> args;
    int debounce;       // with kRun
    const char* error;  // "" for kRun
  } cases[] = {
      {{}, 50, ""},
      {{"-debounce", "0"}, 0, ""},
      {{"-debounce=60000"}, 60000, ""},
      {{"-debounce", "-1"}, 0, "valor inválido \"-1\" para a opção -debounce: fora de 0 a 60000"},
      {{"-debounce=60001"},
       0,
       "valor inválido \"60001\" para a opção -debounce: fora de 0 a 60000"},
      {{"-debounce", "5ms"},
       0,
       "valor inválido \"5ms\" para a opção -debounce: não é um número inteiro"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    // The error column is a char pointer, so it is wrapped in a string to test for emptiness by
    // content and not by address.
    if (std::string(c.error).empty()) {
      ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
      EXPECT_EQ(parsed.options.debounce, c.debounce) << testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(parsed.outcome, ParseOutcome::kBad) << testing::PrintToString(c.args);
      EXPECT_EQ(parsed.error, c.error);
    }
  }
  // A debounce of 0 is a real setting that differs from the default 50, so it is named. The order
  // is fixed: -speed comes first although it was typed last.
  EXPECT_EQ(describeMode(parseOptions({"-debounce", "0", "-speed", "1000"}).options),
            "-speed 1000 -debounce 0");
}

// -stale: 1 s to an hour; 7 (a client's wait for its status) when not given.
TEST(ParseOptions, Stale) {
  // Here 0 is outside the range, unlike for -debounce: the smallest value is 1 and the largest
  // 3600, both accepted. As with the other numbers, "7s" fails for its form and not for its range,
  // so the two messages tell the user different things.
  const struct {
    std::vector<std::string> args;
    int stale;          // with kRun
    const char* error;  // "" for kRun
  } cases[] = {
      {{}, 7, ""},
      {{"-stale", "1"}, 1, ""},
      {{"-stale=3600"}, 3600, ""},
      {{"-stale", "0"}, 0, "valor inválido \"0\" para a opção -stale: fora de 1 a 3600"},
      {{"-stale", "3601"}, 0, "valor inválido \"3601\" para a opção -stale: fora de 1 a 3600"},
      {{"-stale", "7s"}, 0, "valor inválido \"7s\" para a opção -stale: não é um número inteiro"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    if (std::string(c.error).empty()) {
      ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
      // Checked in the unit of the option, seconds, without conversion: "-stale=3600" must be
      // stored as 3600.
      EXPECT_EQ(parsed.options.stale, c.stale) << testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(parsed.outcome, ParseOutcome::kBad) << testing::PrintToString(c.args);
      EXPECT_EQ(parsed.error, c.error);
    }
  }
  // -real leads the text even when it was typed last. The next line gives the default value 7
  // explicitly, and the mode stays empty because nothing differs.
  EXPECT_EQ(describeMode(parseOptions({"-stale", "20", "-real"}).options), "-real -stale 20");
  EXPECT_EQ(describeMode(parseOptions({"-stale", "7"}).options), "");
}

TEST(ParseOptions, ListNamesEveryOption) {
  // The list is built once and searched for fragments: name with value type, description, and
  // default. A fragment ending in a line feed marks a switch, which has no type after its name.
  // The version fragment also fixes the layout, with the description on the next line after four
  // spaces and a tab.
  const std::string list = optionList();
  for (const char* text : {"-req string",
                           "Diretório REQ do TEF Dial",
                           "C:\\TEF_DIAL\\REQ",
                           "-resp string",
                           "Diretório RESP do TEF Dial",
                           "-log int",
                           "Nível de log: 0=off 1=err 2=info 3=debug",
                           "(padrão 2)",
                           "-ops string",
                           "all (ATV,CNF,CRT,NCN,CNC,ADM,CHQ)",
                           "(padrão \"ATV,CNF,CRT\")",
                           "-speed int",
                           "Divide as esperas da maquininha simulada",
                           "0 e 1 escrevem as mesmas linhas",
                           "-version\n    \tMostra a versão",
                           "-amounts\n",
                           "51 negada",
                           "-receipts\n",
                           "comprovante",
                           "-real\n",
                           "-ops all -amounts -receipts -check",
                           "-check\n",
                           "-journal string"}) {
    // EXPECT and not ASSERT, so one run reports all the fragments that are absent, each printed
    // beside its failure.
    EXPECT_NE(list.find(text), std::string::npos) << text;
  }
}

TEST(ParseOptions, ArgumentsAfterTheOptionsAreKeptToBeNamed) {
  // Parsing ends at "run/REQ", and what follows is kept raw: "-resp" lands in the list without an
  // error about its absent value. "--" is consumed as the end marker, so it does not appear in the
  // list, and on its own it leaves the list empty.
  EXPECT_EQ(parseOptions({"-log", "3", "run/REQ", "-resp"}).ignored,
            (std::vector<std::string>{"run/REQ", "-resp"}));
  EXPECT_EQ(parseOptions({"--", "-log", "3"}).ignored, (std::vector<std::string>{"-log", "3"}));
  EXPECT_TRUE(parseOptions({"-log", "3"}).ignored.empty());
  EXPECT_TRUE(parseOptions({"-log", "3", "--"}).ignored.empty());
}

}  // namespace

// -verify judges a journal instead of serving; -junit goes only with it.
TEST(ParseOptions, VerifyAndJunit) {
  // A row also fixes which rule wins. -junit without -verify is refused for the combination, while
  // an empty file name is refused for its value, as opposed to "-req=", which is accepted. -verify
  // may come after -junit and -real, so the combination is judged on the complete command line and
  // not as the options are read. -h still gives help after a valid -verify.
  const struct {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string verify, junit, error;
  } cases[] = {
      {{"-verify", "j.jsonl"}, ParseOutcome::kVerify, "j.jsonl", "", ""},
      {{"-verify=j.jsonl", "--junit", "r.xml"}, ParseOutcome::kVerify, "j.jsonl", "r.xml", ""},
      {{"-junit=r.xml", "-real", "-verify", "j"}, ParseOutcome::kVerify, "j", "r.xml", ""},
      {{"-junit", "r.xml"}, ParseOutcome::kBad, "", "", "a opção -junit só vale com -verify"},
      {{"-verify"}, ParseOutcome::kBad, "", "", "a opção precisa de um valor: -verify"},
      {{"-verify="},
       ParseOutcome::kBad,
       "",
       "",
       "valor inválido \"\" para a opção -verify: diga o arquivo do diário"},
      {{"-verify", "j", "-junit="},
       ParseOutcome::kBad,
       "",
       "",
       "valor inválido \"\" para a opção -junit: diga o arquivo do relatório"},
      {{"-verify", "j", "-h"}, ParseOutcome::kHelp, "j", "", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.args);
    const ParsedOptions parsed = parseOptions(c.args);
    // The outcome is asserted first because the later checks depend on it; its message carries the
    // parser's error, which explains an unexpected refusal.
    ASSERT_EQ(parsed.outcome, c.outcome) << shown << " " << parsed.error;
    EXPECT_EQ(parsed.error, c.error) << shown;
    // File names are compared for the verify outcome alone. The help row names "j" in its column,
    // but that value is not checked.
    if (c.outcome != ParseOutcome::kVerify) continue;
    EXPECT_EQ(parsed.options.verify, c.verify) << shown;
    EXPECT_EQ(parsed.options.junit, c.junit) << shown;
  }
  const std::string list = optionList();
  // Both options take a value, so the help must show them with the string type.
  EXPECT_NE(list.find("-verify string"), std::string::npos);
  EXPECT_NE(list.find("-junit string"), std::string::npos);
}

// The manager's own behaviours: -inactive, -status-delay MS (0 to a minute)
// and -message TEXT (Windows-1252, one line, up to 1000 characters). -real
// gathers none of them: they are what a certifier tests, not what a real
// manager does.
TEST(ParseOptions, ManagerBehaviours) {
  // Exactly the longest message allowed; the same text with one more letter is used below as the
  // first refused length.
  const std::string longest(1000, 'x');
  const std::string eighty =
      "Venda registrada no caixa 3. Confira o valor no cupom e guarde a via do cliente.";
  // Guards the test's own data: the text is plain ASCII, so its size in bytes is its number of
  // characters, and an edit that changes the length is caught here and not in a puzzling row
  // later.
  ASSERT_EQ(eighty.size(), 80u);
  // The start shared by the messages about a bad value. Rows append the offending value as it was
  // given, so the errors hold raw line breaks and raw non-UTF-8 bytes, with no escaping at this
  // level.
  const std::string bad = "valor inválido \"";
  // The message rows separate three refusals: length over 1000, characters that Windows-1252
  // lacks, and a CR or LF. The accepted text with accents and a long dash is kept in UTF-8 in the
  // options; the Windows-1252 rule limits which characters may appear. Bytes that are not valid
  // UTF-8 are refused with the same message as a character outside the set. An empty message is
  // accepted and equals not giving the option.
  const struct {
    std::vector<std::string> args;
    bool inactive;        // with kRun
    int statusDelay;      // with kRun
    std::string message;  // with kRun
    std::string error;    // "" for kRun
  } cases[] = {
      {{}, false, 0, "", ""},
      {{"-real"}, false, 0, "", ""},
      {{"-inactive"}, true, 0, "", ""},
      {{"-real", "--inactive=true"}, true, 0, "", ""},
      {{"-inactive=false"}, false, 0, "", ""},
      {{"-status-delay", "5000"}, false, 5000, "", ""},
      {{"--status-delay=0"}, false, 0, "", ""},
      {{"-status-delay=60000"}, false, 60000, "", ""},
      {{"-message", eighty}, false, 0, eighty, ""},
      // The dash and the accents are Windows-1252's.
      {{"-message=Operação concluída — obrigado"}, false, 0, "Operação concluída — obrigado", ""},
      {{"-message", longest}, false, 0, longest, ""},
      {{"-message="}, false, 0, "", ""},
      {{"-message", "-inactive"}, false, 0, "-inactive", ""},  // a value may look like an option
      {{"-inactive=1"}, false, 0, "", bad + "1\" para a opção -inactive: use true ou false"},
      {{"-status-delay", "-1"},
       false,
       0,
       "",
       bad + "-1\" para a opção -status-delay: fora de 0 a 60000"},
      {{"-status-delay=60001"},
       false,
       0,
       "",
       bad + "60001\" para a opção -status-delay: fora de 0 a 60000"},
      {{"-status-delay", "5s"},
       false,
       0,
       "",
       bad + "5s\" para a opção -status-delay: não é um número inteiro"},
      {{"-status-delay"}, false, 0, "", "a opção precisa de um valor: -status-delay"},
      {{"-message", longest + "y"},
       false,
       0,
       "",
       bad + longest + "y\" para a opção -message: mais de 1000 caracteres"},
      {{"-message", "Obrigado \u2713"},
       false,
       0,
       "",
       bad + "Obrigado \u2713\" para a opção -message: tem caracteres fora do Windows-1252"},
      {{"-message", "Opera\xe7\xe3o"},  // Latin-1 bytes, not UTF-8
       false,
       0,
       "",
       bad + "Opera\xe7\xe3o\" para a opção -message: tem caracteres fora do Windows-1252"},
      {{"-message", "um\r\ndois"},
       false,
       0,
       "",
       bad + "um\r\ndois\" para a opção -message: tem quebra de linha (CR ou LF)"},
      {{"-message", "um\ndois"},
       false,
       0,
       "",
       bad + "um\ndois\" para a opção -message: tem quebra de linha (CR ou LF)"},
      {{"-message"}, false, 0, "", "a opção precisa de um valor: -message"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error, c.error) << shown;
    // Refused rows end here; their behaviour columns hold fillers such as false and 0.
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.outcome, ParseOutcome::kBad) << shown;
      continue;
    }
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << shown;
    EXPECT_EQ(parsed.options.inactive, c.inactive) << shown;
    EXPECT_EQ(parsed.options.statusDelay, c.statusDelay) << shown;
    EXPECT_EQ(parsed.options.message, c.message) << shown;
  }
  // The mode line names each, as the command line would.
  EXPECT_EQ(
      describeMode(parseOptions({"-real", "-inactive", "-status-delay", "5000", "-message", "Fim."})
                       .options),
      "-real -inactive -status-delay 5000 -message \"Fim.\"");
  // Besides the names, the help must state facts a user relies on: the log tag of an inactive
  // manager, that -speed does not divide the status delay, and the limit on the message.
  for (const char* text : {"-inactive\n", "-status-delay int", "-message string", "[INATIVO]",
                           "-speed não o divide", "1000 caracteres do Windows-1252"}) {
    EXPECT_NE(optionList().find(text), std::string::npos) << text;
  }
}

// -web ADDR: a port alone is the loopback's; -interactive is a switch that
// needs it. -real
// gathers neither: they change how the manager is driven, not what it does.
TEST(ParseOptions, WebAndInteractive) {
  const struct {
    std::vector<std::string> args;
    const char* web;  // with kRun
    bool interactive;
    const char* error;  // "" for kRun
  } cases[] = {
      {{}, "", false, ""},
      {{"-web", "8080"}, "127.0.0.1:8080", false, ""},
      {{"-web=0"}, "127.0.0.1:0", false, ""},
      {{"-web", "0.0.0.0:65535"}, "0.0.0.0:65535", false, ""},
      {{"-web", "[::1]:8080"}, "[::1]:8080", false, ""},
      {{"-real", "-web", "8080"}, "127.0.0.1:8080", false, ""},
      {{"-interactive", "-web", "8080"}, "127.0.0.1:8080", true, ""},
      {{"-real", "-interactive=false"}, "", false, ""},
      // Nothing but the page could choose: every sale would wait out the limit.
      {{"-interactive"}, "", false, "a opção -interactive só vale com -web"},
      {{"-web", "65536"},
       "",
       false,
       "valor inválido \"65536\" para a opção -web: use PORTA ou IP:PORTA, a porta de 0 a 65535"},
      {{"-web", "host:"},
       "",
       false,
       "valor inválido \"host:\" para a opção -web: use PORTA ou IP:PORTA, a porta de 0 a 65535"},
      {{"-web", ":80"},
       "",
       false,
       "valor inválido \":80\" para a opção -web: use PORTA ou IP:PORTA, a porta de 0 a 65535"},
      {{"-web", "-8080"},
       "",
       false,
       "valor inválido \"-8080\" para a opção -web: use PORTA ou IP:PORTA, a porta de 0 a 65535"},
      {{"-web"}, "", false, "a opção precisa de um valor: -web"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error, c.error) << shown;
    // The error is a C string here, so its first character tells whether the row expects success.
    // The loop checks the error text for refused rows but not their outcome.
    if (*c.error != '\0') continue;
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << shown;
    // A bare port must already be completed to a full address in the options, so code reading this
    // field can treat both forms alike.
    EXPECT_EQ(parsed.options.web, c.web) << shown;
    EXPECT_EQ(parsed.options.interactive, c.interactive) << shown;
  }
  // The mode line names -interactive; the page has a line of its own.
  EXPECT_EQ(describeMode(parseOptions({"-real", "-interactive", "-web", "1"}).options),
            "-real -interactive");
  // The second fragment shows -interactive listed as a switch; the last one requires the help to
  // mention a wait of 300 seconds.
  for (const char* text : {"-web string", "-interactive\n", "300 s"}) {
    EXPECT_NE(optionList().find(text), std::string::npos) << text;
  }
}
