/*
 * Turns the command line into an Options value, or into an outcome such as help, version or a bad
 * option with its message. One constant table, kOptions, serves both parsing and the printed list:
 * parseOptions looks each name up there, then stores the value through a chain of name tests. What
 * depends on several options at once is settled after the loop, since they may come in any order.
 * The two problem functions return a reason, or "" when the text will do. describeMode goes the
 * other way, from an Options value back to command-line words.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "exchange/codepage.h"
#include "exchange/exchange.h"

namespace {

// One row of the option list. The kind also steers parsing: isSwitch compares it with "bool", and
// any other text means that the option needs a value.
struct OptionInfo {
  const char* name;
  const char* kind;  // "bool": a switch, which takes no separate value
  const char* description;
  // Text for the list alone. The value really used comes from the initializers of Options, so the
  // two must be changed together.
  const char* shownDefault;
};

// The order here is the order of the printed list. A new row also needs its own branch in
// parseOptions, because the last branch for switches and the last one for integers take whatever
// name is left.
const OptionInfo kOptions[] = {
    {"amounts", "bool",
     "Os centavos do valor escolhem o fim da venda e do cancelamento: 51 negada, 52 maquininha "
     "desconectada, 53 maquininha ocupada, 54 sem resposta",
     "false"},
    {"any-case", "bool",
     "No Linux, a requisição em REQ com qualquer caixa de letras (IntPos.001, INTPOS.001) também "
     "é lida, com as mesmas proteções de intpos.001; duas grafias presentes juntas são lidas uma "
     "depois da outra, na ordem em que chegaram (no Windows o sistema de arquivos já não distingue "
     "a caixa)",
     "false"},
    {"check", "bool",
     "Aponta no log ([CHECK]) o que o programa de frente de caixa fez de errado; a CNC precisa "
     "nomear uma venda conhecida",
     "false"},
    {"debounce", "int",
     "Milissegundos que a requisição precisa ficar parada antes de ser lida; com 0 ela é lida ao "
     "aparecer, e uma escrita no lugar, assim que tiver a linha 999-999",
     "50"},
    {"inactive", "bool",
     "O gerenciador age como se não estivesse ativo: a requisição fica em REQ, sem status nem "
     "resposta final, e o log diz [INATIVO]; com -check, a que fica em REQ mais de 10 s depois da "
     "última alteração é apontada; fica de fora de -real",
     "false"},
    {"interactive", "bool",
     "Só com -web: cada CRT, CHQ, CNC e ADM espera na maquininha até que o testador escolha o fim "
     "na "
     "página ou na API de -web (o limite de 300 s da maquininha ainda vale); fica de fora de -real",
     "false"},
    {"journal", "string",
     "Arquivo onde cada evento das operações é acrescentado, um objeto JSON por linha; lido de "
     "volta ao iniciar",
     "\"\""},
    {"junit", "string",
     "Com -verify: arquivo onde escrever o relatório JUnit XML, um caso de teste por operação, "
     "por achado que não nomeia nenhuma e por linha ilegível",
     "\"\""},
    {"kinds", "bool",
     "Os campos da CRT (731-000, 732-000, 018-000, 024-000, 708-000) e, com -amounts, os "
     "centavos (55, 60 a 79) escolhem o tipo da venda: crédito, débito, parcelada, pré-datada, "
     "com saque",
     "false"},
    {"liveness", "bool",
     "Enquanto atende, o gerenciador mantém em RESP o arquivo ativo.001 (000-000 = TEF), escrito "
     "ao iniciar e apagado ao parar; um deixado por um gerenciador morto é substituído",
     "false"},
    {"log", "int",
     "Nível de log: 0=off 1=err 2=info 3=debug (0 e 1 escrevem as mesmas linhas: banner, avisos, "
     "erros e desfechos)",
     "2"},
    {"message", "string",
     "Mensagem ao operador (030-000) de toda resposta final de CRT, CHQ, CNC e ADM: acrescentada "
     "às "
     "aprovações, no lugar da mensagem nas demais; até 1000 caracteres do Windows-1252; fica de "
     "fora de -real",
     "\"\" (a de cada fim)"},
    {"ops", "string",
     "Operações atendidas, separadas por vírgula, ou all (ATV,CNF,CRT,NCN,CNC,ADM,CHQ)",
     "\"ATV,CNF,CRT\""},
    {"plan", "string",
     "Ensaio da certificação: joga os passos do plano (certification, o embutido, ou um arquivo "
     "JSON), avalia o que o PDV faz em cada um e termina sozinho (sem -web) com 0 (todos "
     "passaram), 1 (algum falhou ou foi pulado) ou 2 (plano ilegível); reúne o que -real reúne",
     "\"\" (sem plano)"},
    {"real", "bool",
     "Tudo o que um gerenciador real faz: -ops all -amounts -receipts -check -kinds -any-case "
     "-liveness (cada um pode ser desligado, como -receipts=false)",
     "false"},
    {"receipts", "bool", "Aprovações trazem o comprovante a imprimir (028-000, 029-..., 712 a 715)",
     "false"},
    {"reply-names", "string",
     "Nomes do status e da resposta final em RESP, como o PDV os lê: STATUS,FINAL (por exemplo "
     "IntPos.Sts,IntPos.001); nomes simples de arquivo, diferentes entre si mesmo sem contar a "
     "caixa",
     "\"intpos.sts,intpos.001\""},
    {"report", "string",
     "Com -plan: diretório do relatório do ensaio (report.html, junit.xml, steps.csv)",
     "\"tolvenk-gp-relatorio\" no diretório atual"},
    {"req", "string", "Diretório REQ do TEF Dial", "\"C:\\TEF_DIAL\\REQ\""},
    {"resp", "string", "Diretório RESP do TEF Dial", "\"C:\\TEF_DIAL\\RESP\""},
    {"speed", "int", "Divide as esperas da maquininha simulada (3,5 s, 1 s, 300 s)", "1"},
    {"stale", "int",
     "Segundos desde a última alteração depois dos quais uma CRT, CHQ, CNC ou ADM achada em REQ "
     "ao iniciar não é executada, e sim apagada (o cliente já desistiu dela), de 1 a 3600",
     "7"},
    {"status-delay", "int",
     "Milissegundos entre a leitura da requisição e o seu status (intpos.sts), de 0 a 60000; as "
     "respostas saem na ordem, a final nunca antes do seu status, e o tempo da maquininha começa "
     "quando o status sai; -speed não o divide; fica de fora de -real",
     "0"},
    {"verify", "string",
     "Não atende: lê o diário dado inteiro, resume o que houve e termina com 0 (nada pendente, "
     "nenhum achado, toda linha lida), 1 (o contrário) ou 2 (diário que não se pode abrir)",
     "\"\""},
    {"web", "string",
     "Endereço da página da maquininha e da API, PORTA (127.0.0.1) ou IP:PORTA; fora do loopback "
     "as chamadas que mudam algo pedem o token mostrado ao iniciar; fica de fora de -real",
     "\"\" (sem página)"},
};

// Reads a whole decimal int with at most one sign. The digits are checked first because strtoll
// alone would skip leading spaces and stop quietly at junk, reading "12x" as 12. On failure *value
// is left as it was.
bool parseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A sign with no digits after it, as in "-".
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); k++) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look bad.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  // Two limits are at work: "3000000000" fits a long long but not a 32-bit int, while a number of
  // thirty digits overflows strtoll itself and shows up as ERANGE.
  if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// The match is exact, case included. The pointer is into the constant table, so it stays valid for
// the whole run; nullptr means an unknown name.
const OptionInfo* findOption(const std::string& name) {
  for (const OptionInfo& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

bool isSwitch(const OptionInfo& option) {
  // Made a std::string so that the characters are compared, not the two pointers.
  return std::string(option.kind) == "bool";
}

// kKnownOps, separated by commas.
std::string knownOps() {
  std::string list;
  for (const char* op : kKnownOps) list += (list.empty() ? "" : ",") + std::string(op);
  return list;
}

// "all", or names of kKnownOps separated by commas. On failure `*unknown` is
// the first name that is not one.
bool parseOps(const std::string& text, std::vector<std::string>* ops, std::string* unknown) {
  std::vector<std::string> names;
  if (text == "all") {
    for (const char* op : kKnownOps) names.emplace_back(op);
  } else {
    // Walks the commas. For "ATV,CRT" the first name is taken from 0 up to the comma at 3, and the
    // second starts at 4. An empty text or a trailing comma yields the name "", which is unknown,
    // so both are refused. Order and repeats are kept as given.
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      // For the last name comma is npos, so the count is huge and substr clips it to the end of
      // the text.
      const std::string name = text.substr(start, comma - start);
      bool known = false;
      for (const char* op : kKnownOps) known = known || name == op;
      if (!known) {
        *unknown = name;
        return false;
      }
      names.push_back(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  *ops = std::move(names);
  // `*ops` is replaced only here, so a list with an unknown name leaves the earlier one in place.
  return true;
}

// -web's value as HOST:PORT: a port alone is on the loopback. The host is
// an address, checked when it is bound; "" when the text is no address.
std::string webAddress(const std::string& text) {
  const auto isPort = [](const std::string& port) {
    // At most five digits get through, so strtol sees no more than 99999 and cannot overflow. Port
    // 0 is accepted and 65536 is not.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    return std::strtol(port.c_str(), nullptr, 10) <= 65535;
  };
  if (isPort(text)) return "127.0.0.1:" + text;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || !isPort(text.substr(colon + 1))) return "";
  return text;
}

// ASCII letters in lower case, as a file system that folds case compares
// names.
std::string foldCase(std::string text) {
  for (char& c : text) {
    // Bytes outside A to Z stay as they are, including those of UTF-8 accented letters, so "É" and
    // "é" remain different. The result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Starts from a fresh result, so whatever options were read before the error are not handed back
// with it.
ParsedOptions bad(const std::string& message) {
  ParsedOptions result;
  result.outcome = ParsedOptions::Outcome::kBad;
  result.error = message;
  return result;
}

// `why` is a fragment that finishes the sentence, which is why the problem functions return
// phrases and not whole messages.
ParsedOptions badValue(const std::string& name, const std::string& value, const std::string& why) {
  return bad("valor inválido \"" + value + "\" para a opção -" + name + ": " + why);
}

}  // namespace

// Takes the arguments from left to right and returns at the first error, so a later one goes
// unreported. When an option is repeated, the last one wins. Only after the loop are the
// combinations checked and the settings of -real filled in.
ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  // -real gives what it gathers only where the option itself is not given,
  // before or after it.
  bool real = false;
  // Needed apart from `real` itself: -plan turns it on only when the user did not say, so
  // -real=false still counts beside a plan.
  bool realGiven = false;
  // The value alone cannot show that an option was given: -receipts=false leaves the same false as
  // the default. Each of these flags keeps a given value from being overwritten by -real at the
  // end.
  bool opsGiven = false;
  bool amountsGiven = false;
  bool kindsGiven = false;
  bool receiptsGiven = false;
  bool checkGiven = false;
  bool anyCaseGiven = false;
  bool livenessGiven = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {  // "" and "-" are not options
      // Everything from this argument on is kept, options included: in "-amounts x -check", -check
      // is not applied.
      result.ignored.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        // One further than above, since the "--" itself is not among the ignored arguments. When
        // it comes last, the range is empty.
        result.ignored.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    // Refuses three hyphens and a missing name, as in "---web" or "-=5".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad("sintaxe de opção inválida: " + arg);
    }
    std::string value;
    bool hasValue = false;
    // The first "=" splits, so a value may hold others: -message=a=b gives "a=b". The value is
    // copied out before resize cuts it off the name.
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Tested before the table lookup, as -h, -help and -version have no row there. They return at
    // once: a mistake after them is not seen, while one before them has already been returned.
    if (name == "h" || name == "help") {
      result.outcome = ParsedOptions::Outcome::kHelp;
      return result;
    }
    if (name == "version") {
      result.outcome = ParsedOptions::Outcome::kVersion;
      return result;
    }
    const OptionInfo* option = findOption(name);
    if (option == nullptr) {
      return bad("opção não definida: -" + name);
    }
    // A switch does not take the next argument. "-real false" turns -real on, and then "false",
    // being no option, ends the parsing.
    if (isSwitch(*option)) {
      bool on = true;
      if (hasValue) {
        // `hasValue` sets "-check=" apart from "-check": the first has an empty value and is
        // refused, the second turns the switch on.
        if (value != "true" && value != "false") {
          return badValue(name, value, "use true ou false");
        }
        on = value == "true";
      }
      if (name == "real") {
        // Held in a local, because what it means for the other options is known only once they
        // have all been read.
        real = on;
        realGiven = true;
      } else if (name == "amounts") {
        result.options.amounts = on;
        amountsGiven = true;
      } else if (name == "kinds") {
        result.options.kinds = on;
        kindsGiven = true;
      } else if (name == "check") {
        result.options.check = on;
        checkGiven = true;
      } else if (name == "any-case") {
        result.options.anyCase = on;
        anyCaseGiven = true;
      } else if (name == "liveness") {
        result.options.liveness = on;
        livenessGiven = true;
      } else if (name == "interactive") {
        result.options.interactive = on;
      } else if (name == "inactive") {
        result.options.inactive = on;
      } else {
        // "receipts" is the one bool row not named above. Another switch without a branch of its
        // own would land here.
        result.options.receipts = on;
        receiptsGiven = true;
      }
      continue;
    }
    if (!hasValue) {
      // The next argument is taken whole, even when it begins with a hyphen: "-req -resp" makes
      // "-resp" the directory, and "-stale -5" gets as far as the range check. Moving `i` on keeps
      // the loop from reading the value as an option.
      if (i + 1 >= args.size()) return bad("a opção precisa de um valor: -" + name);
      value = args[++i];
    }
    if (name == "req") {
      result.options.req = value;
      result.options.req_given = true;
    } else if (name == "resp") {
      result.options.resp = value;
      result.options.resp_given = true;
    } else if (name == "journal") {
      result.options.journal = value;
    } else if (name == "web") {
      result.options.web = webAddress(value);
      // webAddress returns "" for a bad address, which in Options means no page. Without this test
      // a mistyped address would quietly run without one.
      if (result.options.web.empty()) {
        return badValue(name, value, "use PORTA ou IP:PORTA, a porta de 0 a 65535");
      }
    } else if (name == "verify") {
      // An empty value is refused here and for -plan, -report and -junit because the checks after
      // the loop read "" as not given.
      if (value.empty()) return badValue(name, value, "diga o arquivo do diário");
      result.options.verify = value;
    } else if (name == "plan") {
      if (value.empty()) return badValue(name, value, "diga certification ou o arquivo do plano");
      result.options.plan = value;
    } else if (name == "report") {
      if (value.empty()) return badValue(name, value, "diga o diretório do relatório");
      result.options.report = value;
    } else if (name == "junit") {
      if (value.empty()) return badValue(name, value, "diga o arquivo do relatório");
      result.options.junit = value;
    } else if (name == "message") {
      // The message is stored as it came, in UTF-8; the check's encoded copy is not used. An empty
      // message passes and leaves each operation its own.
      const std::string problem = operatorMessageProblem(value);
      if (!problem.empty()) return badValue(name, value, problem);
      result.options.message = value;
    } else if (name == "reply-names") {
      const size_t comma = value.find(',');
      // Exactly one comma must be present: "a" and "a,b,c" are both refused. A name therefore
      // cannot contain a comma.
      if (comma == std::string::npos || value.find(',', comma + 1) != std::string::npos) {
        return badValue(name, value, "use STATUS,FINAL, dois nomes separados por vírgula");
      }
      const std::string status = value.substr(0, comma);
      const std::string final = value.substr(comma + 1);
      // Each name is judged alone first, then the pair is compared below. Neither is stored until
      // both have passed.
      for (const std::string& reply : {status, final}) {
        const std::string problem = replyNameProblem(reply);
        if (!problem.empty()) return badValue(name, value, problem);
      }
      // A client would read its final response as the status, or the other
      // way round.
      if (foldCase(status) == foldCase(final)) {
        return badValue(name, value, "os dois nomes são o mesmo arquivo");
      }
      result.options.statusName = status;
      result.options.finalName = final;
    } else if (name == "ops") {
      opsGiven = true;
      std::string unknown;
      if (!parseOps(value, &result.options.ops, &unknown)) {
        return badValue(
            name, value,
            "operação desconhecida \"" + unknown + "\" (conhecidas: " + knownOps() + " ou all)");
      }
    } else {
      // Picks the field that the number goes into. "debounce" is what remains at the end of the
      // chain, so a new integer option needs its own arm before it.
      int* target = name == "log"            ? &result.options.log
                    : name == "speed"        ? &result.options.speed
                    : name == "status-delay" ? &result.options.statusDelay
                    : name == "stale"        ? &result.options.stale
                                             : &result.options.debounce;
      // The number is stored before its range is checked. One out of range is not returned,
      // because badValue builds a new result.
      if (!parseInt(value, target)) {
        return badValue(name, value, "não é um número inteiro");
      }
      // The terminal's waits are divided by this, so zero must not get through.
      if (name == "speed" && *target < 1) {
        return badValue(name, value, "menor que 1");
      }
      if (name == "debounce" && (*target < 0 || *target > kMaxDebounce)) {
        return badValue(name, value, "fora de 0 a " + std::to_string(kMaxDebounce));
      }
      if (name == "stale" && (*target < 1 || *target > kMaxStale)) {
        return badValue(name, value, "fora de 1 a " + std::to_string(kMaxStale));
      }
      if (name == "status-delay" && (*target < 0 || *target > kMaxStatusDelay)) {
        return badValue(name, value, "fora de 0 a " + std::to_string(kMaxStatusDelay));
      }
    }
  }
  // A plan rehearses a real manager's certification.
  if (!result.options.plan.empty() && !realGiven) real = true;
  // Stored after the plan has had its say, so describeMode also begins with -real for a plan that
  // implied it.
  result.options.real = real;
  // These pairings wait until the loop is done so that order does not matter: -junit may come
  // before the -verify it needs.
  if (!result.options.junit.empty() && result.options.verify.empty()) {
    return bad("a opção -junit só vale com -verify");
  }
  if (!result.options.report.empty() && result.options.plan.empty()) {
    return bad("a opção -report só vale com -plan");
  }
  if (!result.options.plan.empty() && !result.options.verify.empty()) {
    return bad("a opção -plan não vale com -verify");
  }
  // Without the page nothing could choose, and every sale would wait out the
  // terminal's limit.
  if (result.options.interactive && result.options.web.empty()) {
    return bad("a opção -interactive só vale com -web");
  }
  // Only the outcome changes. The rest of the options are still completed below and returned with
  // it.
  if (!result.options.verify.empty()) result.outcome = ParsedOptions::Outcome::kVerify;
  // Fills in only what was not given. "-receipts=false -real" ends with receipts off and the
  // others on, and "-real -ops CRT" answers CRT alone. -interactive and -inactive are not touched.
  // describeMode repeats this set for its baseline, so the two must change together.
  if (real) {
    if (!opsGiven) result.options.ops.assign(std::begin(kKnownOps), std::end(kKnownOps));
    if (!amountsGiven) result.options.amounts = true;
    if (!kindsGiven) result.options.kinds = true;
    if (!receiptsGiven) result.options.receipts = true;
    if (!checkGiven) result.options.check = true;
    if (!anyCaseGiven) result.options.anyCase = true;
    if (!livenessGiven) result.options.liveness = true;
  }
  return result;
}

std::string operatorMessageProblem(const std::string& text) {
  // A record's line ends at either.
  if (text.find_first_of("\r\n") != std::string::npos) return "tem quebra de linha (CR ou LF)";
  // Length is counted on the encoded bytes because UTF-8 would count too many: "ã" takes two bytes
  // there and one here, so a message of 1000 of them passes.
  std::string bytes;
  if (!encodeWindows1252(text, &bytes).ok()) return "tem caracteres fora do Windows-1252";
  // One byte a character in the code page.
  if (bytes.size() > kMaxOperatorMessage) {
    return "mais de " + std::to_string(kMaxOperatorMessage) + " caracteres";
  }
  return "";
}

// Returns the first problem found. The tests on the bare name come before those against the
// manager's own files.
std::string replyNameProblem(const std::string& name) {
  if (name.empty()) return "nome vazio";
  // Both separators are refused on every platform, so that a reply cannot be named into another
  // directory.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return "\"" + name + "\" não é um nome simples de arquivo";
  }
  for (const char c : name) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
    // below 0x20, and get every accented name refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "\"" + name + "\" tem caracteres de controle";
    }
  }
  // The manager's own files in the response directory: the temporary file
  // and its spare names, and the liveness file.
  const std::string folded = foldCase(name);
  // Compares just the first characters, so longer names that begin with kTempName are refused as
  // well. The name is already folded, so kTempName and kLivenessName must be in lower case to
  // match.
  if (folded.compare(0, std::string(kTempName).size(), kTempName) == 0) {
    return "\"" + name + "\" é o nome temporário das respostas";
  }
  if (folded == kLivenessName) return "\"" + name + "\" é o arquivo de vida do gerenciador";
  return "";
}

// Builds a baseline Options and words only what differs from it, so the result is short and ""
// means nothing differs.
std::string describeMode(const Options& options) {
  // Against what the manager does without the switches, or with -real alone.
  Options base;
  // Must hold the same set that parseOptions fills in for -real. A switch added there but not here
  // would be listed beside -real although nobody gave it.
  if (options.real) {
    base.ops.assign(std::begin(kKnownOps), std::end(kKnownOps));
    base.amounts = base.kinds = base.receipts = base.check = base.anyCase = base.liveness = true;
  }
  std::vector<std::string> words;
  if (options.real) words.emplace_back("-real");
  // The comparison includes order: "CRT,ATV,CNF" is listed although it holds the same operations
  // as the default.
  if (options.ops != base.ops) {
    std::string list;
    for (const std::string& op : options.ops) list += (list.empty() ? "" : ",") + op;
    words.push_back("-ops " + list);
  }
  // Pairs each switch's name with a pointer to its member, so one loop can read the same field
  // from both `options` and `base`.
  const struct {
    const char* name;
    bool Options::*field;
  } kSwitches[] = {{"amounts", &Options::amounts},         {"kinds", &Options::kinds},
                   {"receipts", &Options::receipts},       {"check", &Options::check},
                   {"interactive", &Options::interactive}, {"inactive", &Options::inactive},
                   {"any-case", &Options::anyCase},        {"liveness", &Options::liveness}};
  for (const auto& option : kSwitches) {
    // A switch is worded by its own value once it differs: amounts on without -real gives
    // "-amounts", while receipts off under -real gives "-receipts=false".
    if (options.*option.field == base.*option.field) continue;
    words.push_back(std::string("-") + option.name + (options.*option.field ? "" : "=false"));
  }
  if (options.speed != base.speed) words.push_back("-speed " + std::to_string(options.speed));
  if (options.debounce != base.debounce) {
    words.push_back("-debounce " + std::to_string(options.debounce));
  }
  if (options.stale != base.stale) words.push_back("-stale " + std::to_string(options.stale));
  if (options.statusDelay != base.statusDelay) {
    words.push_back("-status-delay " + std::to_string(options.statusDelay));
  }
  if (!options.message.empty()) words.push_back("-message \"" + options.message + "\"");
  // Both names are written when either differs, as -reply-names takes them as a pair.
  if (options.statusName != base.statusName || options.finalName != base.finalName) {
    words.push_back("-reply-names " + options.statusName + "," + options.finalName);
  }
  std::string mode;
  for (const std::string& word : words) mode += (mode.empty() ? "" : " ") + word;
  return mode;
}

// Each row becomes two lines, the name with its kind and then the description with its default.
// Switches show no kind, since they are written alone.
std::string optionList() {
  std::string out = "Uso: tolvenk-gp [opções]    (no Windows: gp.exe [opções])\n";
  for (const OptionInfo& option : kOptions) {
    out += "  -" + std::string(option.name) +
           (isSwitch(option) ? "" : " " + std::string(option.kind)) + "\n";
    out += "    \t" + std::string(option.description) + " (padrão " + option.shownDefault + ")\n";
  }
  // Written by hand because parseOptions handles these outside the table.
  out += "  -h, -help\n    \tMostra esta lista\n";
  out +=
      "  -version\n    \tMostra a versão e o build (Tolvenk GP 0.1.0 (build COMMIT, DATA)) e "
      "termina\n";
  return out;
}
