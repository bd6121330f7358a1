// The exchange record: lines of "key = value" ending with "999-999", stored in
// Windows-1252. KV is a parsed record, KVWriter builds the bytes of a reply.
#ifndef GP_KV_H_
#define GP_KV_H_

#include <map>
#include <string>
#include <vector>

#include "error.h"

// Longest line: its own bytes as received, not counting its LF or CR LF.
constexpr size_t kMaxLineBytes = 65535;

struct KV {
  std::map<std::string, std::string> m;
  std::vector<std::string> keys;  // distinct keys in order of first appearance

  // The value under `key`, or "" when absent.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const;
};

// The lines of a record, before its end line, that are not in the form
// "NNN-NNN = VALUE": those without " = " (skipped), and those whose key is not
// three digits, a hyphen and three digits (read as any other). Blank lines
// are not among them.
struct MalformedLines {
  static constexpr size_t kKept = 3;
  std::vector<std::string> first;  // the first kKept, decoded, without CR LF
  size_t count = 0;                // all of them
};

// Parses a whole file. Reading stops at the "999-999" line; lines without
// " = " are skipped. On failure (a line over kMaxLineBytes) returns the record
// read so far and the error; callers discard the record. `malformed`, when
// given, is told of the lines not in the record's form; what is read does not
// change with it.
Error parseKVBytes(const std::string& bytes, KV* record, MalformedLines* malformed = nullptr);

// Whether `key` is in the record's form: "NNN-NNN", digits.
bool isFieldKey(const std::string& key);

// Whether the bytes hold a record's "999-999" line, as parseKVBytes() reads
// it: a record still being written has none.
bool hasEndLine(const std::string& bytes);

class KVWriter {
 public:
  // Appends key, " = ", value, CR LF. The value is written unchanged; one
  // that holds a CR or LF makes Bytes() fail.
  void Set(const std::string& key, const std::string& value);
  // Appends the closing line "999-999 = 0", CR LF.
  void End();
  // The record in Windows-1252, or an error (and no bytes) when a character
  // has no byte in the code page or a value holds a line break.
  Error Bytes(std::string* bytes) const;

 private:
  std::string buf;         // UTF-8
  bool broken_ = false;    // a value holds a CR or LF
  std::string brokenKey_;  // the first such value's key
};

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string trimSpace(const std::string& s);

#endif  // GP_KV_H_
