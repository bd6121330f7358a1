// A point-of-sale client's side of the exchange, for the end-to-end tests:
// requests written as a client writes them, replies awaited and taken away.
#ifndef GP_TESTS_E2E_CLIENT_H_
#define GP_TESTS_E2E_CLIENT_H_

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "e2e_harness.h"

using Fields = std::map<std::string, std::string>;

inline Fields fieldsOf(const std::string& content) {
  Fields fields;
  for (const auto& [key, value] : recordFields(content)) fields[key] = value;
  return fields;
}

// The client's side, as a point of sale does it: the replies of the last
// request are cleared away before the next one is written; the status that
// names the request is awaited first (a real client polls for it, and gives
// up after 7 s), and for an operation on the terminal the final response is
// awaited after it, read and deleted.
class Client {
 public:
  explicit Client(const TempDir& dir) : dir_(dir) {}

  // Sends the request and returns the status that answers it ("" if none).
  std::string send(const std::string& request) {
    const Fields fields = fieldsOf(request);
    std::remove((dir_ / "resp/intpos.sts").c_str());
    writeRequest(dir_ / "req", request);
    const auto status =
        waitForFile(dir_ / "resp/intpos.sts", names(fields.at("000-000"), fields.at("001-000")));
    if (!status) return "";
    std::remove((dir_ / "resp/intpos.sts").c_str());
    return *status;
  }

  // The final response of the operation `op` named `id`, taken away ("" if
  // none came).
  std::string final(const std::string& op, const std::string& id) {
    const auto content = waitForFile(dir_ / "resp/intpos.001", names(op, id));
    if (!content) return "";
    std::remove((dir_ / "resp/intpos.001").c_str());
    return *content;
  }

  // Asks whether the manager is there, as a client does before a request.
  bool active(const std::string& id) { return send(atv(id)) == atv(id); }

 private:
  static std::function<bool(const std::string&)> names(const std::string& op,
                                                       const std::string& id) {
    return [op, id](const std::string& content) {
      return hasField("000-000", op)(content) && hasField("001-000", id)(content);
    };
  }

  const TempDir& dir_;
};

inline std::string decision(const std::string& op, const std::string& id, const Fields& end) {
  return record({{"000-000", op},
                 {"001-000", id},
                 {"010-000", end.at("010-000")},
                 {"012-000", end.at("012-000")},
                 {"027-000", end.at("027-000")}});
}

// The cancellation of `sale` as a client writes it, from the sale's final
// response.
inline std::string cancellation(const std::string& id, const std::string& valor,
                                const Fields& sale) {
  return record({{"000-000", "CNC"},
                 {"001-000", id},
                 {"003-000", valor},
                 {"010-000", sale.at("010-000")},
                 {"012-000", sale.at("012-000")},
                 {"022-000", sale.at("022-000")},
                 {"023-000", sale.at("023-000")}});
}

inline std::string echo(const std::string& op, const std::string& id, const Fields& end) {
  return record({{"000-000", op}, {"001-000", id}, {"027-000", end.at("027-000")}});
}

#endif  // GP_TESTS_E2E_CLIENT_H_
