// The option parser on any argument list (the input cut at NUL bytes): it
// never crashes, its outcome holds together, and options it accepts, written
// back in either form, parse to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Aborts instead of using assert, so the checks still hold in a build with NDEBUG, and the fuzzer
// sees a failed one as a crash.
void check(bool holds) {
  if (!holds) std::abort();
}

// Parses `args` afresh and compares field by field. A new option is covered only once it has a
// line here and an entry in both argument lists below.
void checkSame(const std::vector<std::string>& args, const Options& expected) {
  const ParsedOptions again = parseOptions(args);
  check(again.outcome == ParsedOptions::Outcome::kRun && again.error.empty());
  check(again.options.req == expected.req);
  check(again.options.resp == expected.resp);
  check(again.options.log == expected.log);
  check(again.options.ops == expected.ops);
  check(again.options.speed == expected.speed);
  check(again.options.web == expected.web);
  check(again.options.inactive == expected.inactive);
  check(again.options.statusDelay == expected.statusDelay);
  check(again.options.message == expected.message);
  check(again.options.anyCase == expected.anyCase);
  check(again.options.liveness == expected.liveness);
  check(again.options.statusName == expected.statusName);
  check(again.options.finalName == expected.finalName);
}

}  // namespace

// Any input is legal here, so a refusal by the parser is a normal result. Only the kRun outcome
// goes on to the round trip, since the others leave no set of options to run with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  // With <= an input that ends in NUL still yields its last, empty argument: "a" NUL gives "a" and
  // "". Empty input gives one empty argument. start never passes size(), so substr stays in range
  // and the loop ends at the break.
  while (start <= input.size()) {
    const size_t nul = input.find('\0', start);
    if (nul == std::string::npos) {
      args.push_back(input.substr(start));
      break;
    }
    args.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }

  const ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::kBad:
      check(!parsed.error.empty());
      break;
    case ParsedOptions::Outcome::kHelp:
    case ParsedOptions::Outcome::kVersion:
      check(parsed.error.empty());
      break;
    case ParsedOptions::Outcome::kVerify:
      check(parsed.error.empty() && !parsed.options.verify.empty());
      break;
    case ParsedOptions::Outcome::kRun: {
      check(parsed.error.empty());
      const Options& o = parsed.options;
      // What code running with these options may count on: at least one operation, a speed of 1 or
      // more and a delay within its limits.
      check(!o.ops.empty() && o.speed >= 1);
      check(o.statusDelay >= 0 && o.statusDelay <= kMaxStatusDelay);
      // The two problem functions answer with an empty text when they have no objection, so an
      // accepted value must pass them again.
      check(operatorMessageProblem(o.message).empty());
      check(replyNameProblem(o.statusName).empty() && replyNameProblem(o.finalName).empty());
      // -web is a port, or an address and a port, always written back whole.
      check(o.web.empty() || (o.web.rfind(':') != std::string::npos && o.web.rfind(':') > 0 &&
                              o.web.size() - o.web.rfind(':') <= 6));
      const std::string log = std::to_string(o.log);
      const std::string speed = std::to_string(o.speed);
      std::string ops;
      // The comma goes in front of each operation once the text has content: a and b become "a,b".
      for (const std::string& op : o.ops) ops += (ops.empty() ? "" : ",") + op;
      const std::string delay = std::to_string(o.statusDelay);
      // Booleans are spelled out even when false, so that the trip doesn't lean on the parser's
      // defaults.
      const std::string inactive = o.inactive ? "true" : "false";
      const std::string anyCase = o.anyCase ? "true" : "false";
      const std::string liveness = o.liveness ? "true" : "false";
      const std::string replies = o.statusName + "," + o.finalName;
      // One dash, with name and value in a single argument. An empty value or one that starts with
      // a dash stays tied to its name.
      std::vector<std::string> joined = {
          "-req=" + o.req,         "-resp=" + o.resp,        "-log=" + log,
          "-ops=" + ops,           "-speed=" + speed,        "-status-delay=" + delay,
          "-message=" + o.message, "-inactive=" + inactive,  "-any-case=" + anyCase,
          "-liveness=" + liveness, "-reply-names=" + replies};
      // Two dashes, with the value as the next argument, so an empty value is an argument of its
      // own. The booleans keep the = here too.
      std::vector<std::string> apart = {"--req",
                                        o.req,
                                        "--resp",
                                        o.resp,
                                        "--log",
                                        log,
                                        "--ops",
                                        ops,
                                        "--speed",
                                        speed,
                                        "--status-delay",
                                        delay,
                                        "--message",
                                        o.message,
                                        "--inactive=" + inactive,
                                        "--any-case=" + anyCase,
                                        "--liveness=" + liveness,
                                        "--reply-names",
                                        replies};
      // An empty web is left out of both lists; checkSame then demands that the parser leaves it
      // empty as well.
      if (!o.web.empty()) {
        joined.push_back("-web=" + o.web);
        apart.insert(apart.end(), {"--web", o.web});
      }
      // The expected values are those the parser itself produced, so any tidying it does must be
      // stable: parsing a tidied value has to give that value again.
      checkSame(joined, o);
      checkSame(apart, o);
      break;
    }
  }
  return 0;
}
