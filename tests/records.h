// Exchange records as a client writes them, for the unit and the end-to-end
// tests alike.
#ifndef GP_TESTS_RECORDS_H_
#define GP_TESTS_RECORDS_H_

#include <string>
#include <utility>
#include <vector>

// "key = value" CR LF lines and the closing line.
inline std::string record(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& field : fields) out += field.first + " = " + field.second + "\r\n";
  return out + "999-999 = 0\r\n";
}

inline std::string atv(const std::string& id) {
  return record({{"000-000", "ATV"}, {"001-000", id}});
}

inline std::string crt(const std::string& id, const std::string& valor = "1500") {
  return record({{"000-000", "CRT"}, {"001-000", id}, {"003-000", valor}});
}

#endif  // GP_TESTS_RECORDS_H_
