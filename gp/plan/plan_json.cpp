// Plans read from JSON with nlohmann-json, as the journal's lines are.
#include <nlohmann/json.hpp>

#include <set>

#include "plan/plan.h"
#include "terminal/terminal.h"

namespace {

using Json = nlohmann::json;

// Where in the plan a value stands, for errors: `passo 3, "expect"[2].send`.
struct Place {
  std::string text;
  Place key(const std::string& name) const {
    return {text + (text.empty() ? "" : ".") + "\"" + name + "\""};
  }
  Place index(size_t i) const { return {text + "[" + std::to_string(i + 1) + "]"}; }
};

// Turns parsed JSON into a Plan; one Reader serves one plan. After a failure the reading goes on
// with a default ("", a fallback, a half-filled struct), so error() has to be looked at before
// anything read is used.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  // The first error found, or ok.
  const Error& error() const { return error_; }

  // Keeps the first error alone, so a fault that follows from an earlier one doesn't hide its
  // cause. A message reads `plano x.json: passo 3 "limit_s": deve ser um inteiro de 1 a 86400`.
  void fail(const std::string& where, const std::string& what) {
    if (error_.ok()) error_ = Error::New("plano " + source_ + ": " + where + ": " + what);
  }

  // Fails on any key of `object` outside `known`: a misspelt key would
  // otherwise be a step that silently checks less.
  void onlyKeys(const Json& object, const std::set<std::string>& known, const std::string& where) {
    // `object` has to be a JSON object, as the callers check first: key() throws on an array's
    // iterator.
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (known.count(it.key()) == 0) fail(where, "chave \"" + it.key() + "\" desconhecida");
    }
  }

  // An absent key, an empty text and a value of the wrong type all give "". A caller that must
  // tell absent from empty asks count() itself, as for "amount".
  std::string text(const Json& object, const std::string& key, const std::string& where,
                   bool required) {
    const auto it = object.find(key);
    if (it == object.end()) {
      if (required) fail(where, "falta a chave \"" + key + "\"");
      return "";
    }
    if (!it->is_string()) {
      fail(where + " \"" + key + "\"", "deve ser um texto");
      return "";
    }
    return it->get<std::string>();
  }

  // The value when it is an integer from low to high, both included. `fallback` isn't held to that
  // range: "cancelled" has fallback 0 with 1 to 100, so 0 there means that nothing valid was read.
  long long number(const Json& object, const std::string& key, const std::string& where,
                   long long fallback, long long low, long long high) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    // A number written 30.0 is a float to the parser and is refused. An unsigned one above long
    // long's maximum turns negative in get and so falls below `low`, which is 0 or 1 for the
    // callers here.
    if (!it->is_number_integer() || it->get<long long>() < low || it->get<long long>() > high) {
      fail(where + " \"" + key + "\"",
           "deve ser um inteiro de " + std::to_string(low) + " a " + std::to_string(high));
      return fallback;
    }
    return it->get<long long>();
  }

  // How one operation ends: a bare name, "deny", which sets the choice alone, or an object such as
  // {"end": "approve", "kind": "store", "installments": 3}.
  QueuedEnd end(const Json& value, const std::string& where) {
    QueuedEnd end;
    std::string name;
    if (value.is_string()) {
      name = value.get<std::string>();
    } else if (value.is_object()) {
      onlyKeys(value, {"end", "kind", "installments"}, where);
      name = text(value, "end", where, true);
      end.kind = text(value, "kind", where, false);
      end.installments = static_cast<int>(number(value, "installments", where, 0, 0, 99));
    } else {
      fail(where,
           "deve ser um fim (\"approve\") ou um objeto {\"end\", \"kind\", \"installments\"}");
      return end;
    }
    const std::optional<Choice> choice = choiceNamed(name);
    if (!choice) {
      fail(where, "fim \"" + name +
                      "\" desconhecido (use approve, deny, disconnected, busy, no_answer ou "
                      "cancelled)");
      return end;
    }
    end.choice = *choice;
    if (!end.kind.empty()) {
      if (end.choice != Choice::kApprove) fail(where, "\"kind\" só com \"end\": \"approve\"");
      // Asks just whether the kind and the instalments go together. The result, fixed date
      // included, is dropped; the step keeps the two values as read.
      if (!kindNamed(end.kind, end.installments, {2026, 1, 1})) {
        fail(where, "tipo \"" + end.kind +
                        "\" desconhecido ou parcelas fora de 2 a 99 (use credit, debit, predated, "
                        "ou store e administrator com \"installments\")");
      }
    }
    return end;
  }

  Expectation expectation(const Json& value, const std::string& where) {
    Expectation expected;
    if (!value.is_object()) {
      fail(where, "deve ser um objeto com send, end, decide, cancelled ou withdraw");
      return expected;
    }
    onlyKeys(value, {"send", "amount", "end", "decide", "cancelled", "withdraw"}, where);
    size_t actions = 0;
    for (const char* action : {"send", "end", "decide", "cancelled", "withdraw"}) {
      // count() is 0 or 1 for an object's key, so the sum is how many actions were given: {"send":
      // "CRT", "end": "approved"} makes 2 and {"amount": "1000"} makes 0, both refused.
      actions += value.count(action);
    }
    if (actions != 1) {
      fail(where, "deve ter uma só destas chaves: send, end, decide, cancelled, withdraw");
      return expected;
    }
    if (value.count("amount") != 0 && value.count("send") == 0) {
      fail(where, "\"amount\" só com \"send\"");
    }
    if (value.count("send") != 0 || value.count("withdraw") != 0) {
      const bool send = value.count("send") != 0;
      expected.kind = send ? Expectation::Kind::kSend : Expectation::Kind::kWithdraw;
      expected.op = text(value, send ? "send" : "withdraw", where, true);
      if (expected.op != "CRT" && expected.op != "CNC" && expected.op != "ADM") {
        fail(where, "operação \"" + expected.op + "\" desconhecida (use CRT, CNC ou ADM)");
      }
      expected.amount = text(value, "amount", where, false);
      // Goes by the key's presence, not its content: without "amount" any value will match, while
      // one that is given, even "", has to pass isWholeCents.
      if (value.count("amount") != 0 && !isWholeCents(expected.amount)) {
        fail(where, "\"amount\" deve ser um valor em centavos, só dígitos (R$ 10,00 = \"1000\")");
      }
    } else if (value.count("end") != 0) {
      expected.kind = Expectation::Kind::kEnd;
      expected.outcome = text(value, "end", where, true);
      // The runner compares this word with the journal's outcome as plain text, so a misspelt one
      // let through here would make a step that can't pass.
      const std::set<std::string> outcomes = {"approved", "done", "denied", "failed", "no_answer"};
      if (outcomes.count(expected.outcome) == 0) {
        fail(where, "fim \"" + expected.outcome +
                        "\" desconhecido (use approved, done, denied, failed ou no_answer)");
      }
    } else if (value.count("decide") != 0) {
      expected.kind = Expectation::Kind::kDecide;
      expected.op = text(value, "decide", where, true);
      if (expected.op != "CNF" && expected.op != "NCN") {
        fail(where, "decisão \"" + expected.op + "\" desconhecida (use CNF ou NCN)");
      }
    } else {
      // Exactly one action was counted above, so "cancelled" is the one left. It counts from 1: 2
      // means the step's second request.
      expected.kind = Expectation::Kind::kCancelled;
      expected.operation = static_cast<int>(number(value, "cancelled", where, 0, 1, 100));
    }
    return expected;
  }

  void readStep(const Json& value, size_t i, PlanStep* step) {
    const std::string where = "passo " + std::to_string(i + 1);
    if (!value.is_object()) {
      fail(where, "deve ser um objeto");
      return;
    }
    onlyKeys(
        value,
        {"title", "instruction", "terminal", "manager", "expect", "ask", "settle_ms", "limit_s"},
        where);
    step->title = text(value, "title", where, true);
    if (error_.ok() && step->title.empty()) fail(where + " \"title\"", "não pode ser vazio");
    step->instruction = text(value, "instruction", where, true);
    step->ask = text(value, "ask", where, false);
    step->settle = std::chrono::milliseconds(number(value, "settle_ms", where, 0, 0, 60000));
    step->limit =
        std::chrono::seconds(number(value, "limit_s", where, 300, 1, kMaxStepLimitSeconds));
    // A const Json must not be indexed with a key it lacks (undefined behaviour in nlohmann),
    // hence count() before [] here and for "manager".
    if (value.count("terminal") != 0) {
      const Json& ends = value["terminal"];
      if (!ends.is_array() || ends.size() > kMaxQueued) {
        fail(where + " \"terminal\"",
             "deve ser uma lista de até " + std::to_string(kMaxQueued) + " fins");
      } else {
        for (size_t k = 0; k < ends.size(); k++) {
          step->ends.push_back(
              end(ends[k], where + " \"terminal\"[" + std::to_string(k + 1) + "]"));
        }
      }
    }
    if (value.count("manager") != 0) {
      const Json& manager = value["manager"];
      const std::string at = where + " \"manager\"";
      if (!manager.is_object()) {
        fail(at, "deve ser um objeto {\"inactive\", \"status_delay_ms\", \"message\"}");
      } else {
        onlyKeys(manager, {"inactive", "status_delay_ms", "message"}, at);
        if (manager.count("inactive") != 0) {
          if (!manager["inactive"].is_boolean())
            fail(at + " \"inactive\"", "deve ser true ou false");
          else
            step->manager.inactive = manager["inactive"].get<bool>();
        }
        step->manager.statusDelay =
            std::chrono::milliseconds(number(manager, "status_delay_ms", at, 0, 0, 60000));
        step->manager.operatorMessage = text(manager, "message", at, false);
        const std::string problem = operatorMessageProblem(step->manager.operatorMessage);
        if (!problem.empty()) fail(at + " \"message\"", problem);
      }
    }
    const auto expect = value.find("expect");
    // The runner reads expect[0] of a step just begun without looking at the size, so an empty
    // list can't be let through.
    if (expect == value.end() || !expect->is_array() || expect->empty()) {
      fail(where + " \"expect\"", "deve ser uma lista não vazia do que o PDV deve fazer");
      return;
    }
    for (size_t k = 0; k < expect->size(); k++) {
      step->expect.push_back(
          expectation((*expect)[k], where + " \"expect\"[" + std::to_string(k + 1) + "]"));
    }
  }

  void plan(const Json& root, Plan* plan) {
    if (!root.is_object()) {
      fail("raiz", "deve ser um objeto com \"steps\"");
      return;
    }
    onlyKeys(root, {"plan", "title", "steps"}, "raiz");
    plan->title = text(root, "title", "raiz", false);
    const std::string name = text(root, "plan", "raiz", false);
    // The journal keeps progress under this name. Without "plan" in the JSON it stays the source,
    // as parsePlan set it; changing it makes a half-played plan start from its first step.
    if (!name.empty()) plan->name = name;
    const auto steps = root.find("steps");
    if (steps == root.end() || !steps->is_array() || steps->empty()) {
      fail("raiz \"steps\"", "deve ser uma lista não vazia de passos");
      return;
    }
    if (steps->size() > kMaxPlanSteps) {
      fail("raiz \"steps\"", "mais de " + std::to_string(kMaxPlanSteps) + " passos");
      return;
    }
    // Stops after the first faulty step. That step is still pushed, half read, but parsePlan drops
    // the whole plan on an error.
    for (size_t i = 0; i < steps->size() && error_.ok(); i++) {
      PlanStep step;
      readStep((*steps)[i], i, &step);
      plan->steps.push_back(std::move(step));
    }
  }

 private:
  std::string source_;
  Error error_;
};

}  // namespace

// `*plan` is written at the very end, so a failed call leaves it as it was. The catch covers parse
// errors alone: past parsing, a value's type has to be checked before get, as Reader does, or
// nlohmann's type_error would escape.
Error parsePlan(const std::string& json, const std::string& source, Plan* plan) {
  Json root;
  try {
    root = Json::parse(json);
  } catch (const Json::parse_error& e) {
    // Its text says where: "parse error at line 3, column 5: ...".
    return Error::New("plano " + source + ": não é JSON válido: " + e.what());
  }
  Plan parsed;
  parsed.name = source;
  Reader reader(source);
  reader.plan(root, &parsed);
  if (!reader.error().ok()) return reader.error();
  *plan = std::move(parsed);
  return Error();
}
