// The request reader on any bytes: it never crashes or hangs, what it returns
// holds together, and a record whose fields are all encodable, written with
// KVWriter, reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exchange/codepage.h"
#include "exchange/kv.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool encodable(const std::string& text) {
  std::string ignored;
  return encodeWindows1252(text, &ignored).ok();
}

// Whether the reader gives back this field as written: it trims key and
// value, splits lines at LF, splits a line at its first " = ", stops at the
// key "999-999" and has a longest line.
bool readsBack(const std::string& key, const std::string& value) {
  if (trimSpace(key) != key || trimSpace(value) != value) return false;
  if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) return false;
  if (key == "999-999") return false;
  const std::string line = key + " = " + value;
  return line.find(" = ") == key.size() && line.size() <= kMaxLineBytes;
}

// A repeated key keeps its first place and takes the last value.
void add(KV* record, const std::string& key, const std::string& value) {
  if (!record->Has(key)) record->keys.push_back(key);
  record->m[key] = value;
}

// Writes `fields` with KVWriter and reads them back: the same record when all
// are encodable, else no bytes at all.
void roundTrip(const std::vector<std::pair<std::string, std::string>>& fields) {
  KVWriter writer;
  KV expected;
  bool allEncodable = true;
  for (const auto& field : fields) {
    writer.Set(field.first, field.second);
    add(&expected, field.first, field.second);
    // A value with a line break is not written either.
    allEncodable = allEncodable && encodable(field.first) && encodable(field.second) &&
                   field.second.find_first_of("\r\n") == std::string::npos;
  }
  writer.End();
  std::string written = "stale";
  const Error err = writer.Bytes(&written);
  if (!allEncodable) {
    check(!err.ok() && written.empty());
    return;
  }
  check(err.ok());
  KV back;
  check(parseKVBytes(written, &back).ok());
  check(back.keys == expected.keys);
  check(back.m == expected.m);
}

// The fields of a parsed record that can make the trip.
std::vector<std::pair<std::string, std::string>> fieldsOf(const KV& record) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const std::string& key : record.keys) {
    const std::string& value = record.m.at(key);
    if (readsBack(key, value) && encodable(key) && encodable(value)) {
      fields.emplace_back(key, value);
    }
  }
  return fields;
}

// Fields cut straight from the input (key NUL value NUL ...), as text:
// decoded from the code page when the first byte is even, taken as UTF-8
// (encodable or not) when odd.
std::vector<std::pair<std::string, std::string>> fieldsCutFrom(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (bytes.empty()) return fields;
  const std::string text =
      (bytes[0] & 1) == 0 ? decodeWindows1252(bytes.substr(1)) : bytes.substr(1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find('\0', start);
    parts.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (readsBack(parts[i], parts[i + 1])) fields.emplace_back(parts[i], parts[i + 1]);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  KV record;
  const Error err = parseKVBytes(bytes, &record);
  check(record.keys.size() == record.m.size());
  for (const std::string& key : record.keys) {
    check(record.Has(key));
    check(key != "999-999");
    check(trimSpace(key) == key && trimSpace(record.Get(key)) == record.Get(key));
    check(key.find('\n') == std::string::npos);
    check(record.Get(key).find('\n') == std::string::npos);
  }
  if (err.ok()) roundTrip(fieldsOf(record));
  roundTrip(fieldsCutFrom(bytes));
  return 0;
}
