#include "options.h"

#include <gtest/gtest.h>

namespace {

using Outcome = ParsedOptions::Outcome;

struct OptionCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string req, resp;
  int log;
  std::string error;
};

TEST(ParseOptions, Cases) {
  const std::string dr = "C:\\TEF_DIAL\\REQ", ds = "C:\\TEF_DIAL\\RESP";
  const OptionCase cases[] = {
      {{}, Outcome::kRun, dr, ds, 2, ""},
      {{"-req", "D:\\x"}, Outcome::kRun, "D:\\x", ds, 2, ""},
      {{"-req=D:\\x", "--resp=/r", "--log", "3"}, Outcome::kRun, "D:\\x", "/r", 3, ""},
      {{"-req="}, Outcome::kRun, "", ds, 2, ""},
      {{"-req", "-log"}, Outcome::kRun, "-log", ds, 2, ""},  // a value may look like an option
      {{"-log=-1"}, Outcome::kRun, dr, ds, -1, ""},
      {{"-log", "0", "rest", "-x"}, Outcome::kRun, dr, ds, 0, ""},  // stops at a non-option
      {{"-log", "0", "-", "-x"}, Outcome::kRun, dr, ds, 0, ""},
      {{"--", "-x"}, Outcome::kRun, dr, ds, 2, ""},
      {{"-h"}, Outcome::kHelp, dr, ds, 2, ""},
      {{"--help", "-x"}, Outcome::kHelp, dr, ds, 2, ""},
      {{"-help=1"}, Outcome::kHelp, dr, ds, 2, ""},
      {{"-x"}, Outcome::kBad, dr, ds, 2, "opção não definida: -x"},
      {{"-log", "abc"},
       Outcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"abc\" para a opção -log: não é um número inteiro"},
      {{"-log=2.5"},
       Outcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"2.5\" para a opção -log: não é um número inteiro"},
      {{"-log=99999999999"},
       Outcome::kBad,
       dr,
       ds,
       2,
       "valor inválido \"99999999999\" para a opção -log: não é um número inteiro"},
      {{"-resp"}, Outcome::kBad, dr, ds, 2, "a opção precisa de um valor: -resp"},
      {{"---req", "x"}, Outcome::kBad, dr, ds, 2, "sintaxe de opção inválida: ---req"},
      {{"-=x"}, Outcome::kBad, dr, ds, 2, "sintaxe de opção inválida: -=x"},
  };
  for (const OptionCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const ParsedOptions parsed = parseOptions(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << shown;
    EXPECT_EQ(parsed.error, c.error) << shown;
    if (c.outcome != Outcome::kRun) continue;
    EXPECT_EQ(parsed.options.req, c.req) << shown;
    EXPECT_EQ(parsed.options.resp, c.resp) << shown;
    EXPECT_EQ(parsed.options.log, c.log) << shown;
  }
}

TEST(ParseOptions, ListNamesEveryOption) {
  const std::string list = optionList();
  for (const char* text : {"-req string", "Diretório REQ do TEF Dial", "C:\\TEF_DIAL\\REQ",
                           "-resp string", "Diretório RESP do TEF Dial", "-log int",
                           "Nível de log: 0=off 1=err 2=info 3=debug", "(padrão 2)"}) {
    EXPECT_NE(list.find(text), std::string::npos) << text;
  }
}

}  // namespace
