#include "exchange/kv.h"

#include <string_view>

#include "exchange/codepage.h"

namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(const std::string& s) {
  // Find the first and last code points that are not white space; bytes that
  // are not UTF-8 count as text.
  size_t begin = s.size();
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    char32_t cp = 0;
    const bool valid = nextUtf8(s, &i, &cp);
    if (!valid || !isUnicodeSpace(cp)) {
      if (begin == s.size()) begin = start;
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string();
}

std::string KV::Get(const std::string& key) const {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

bool KV::Has(const std::string& key) const {
  return m.count(key) != 0;
}

bool isFieldKey(const std::string& key) {
  if (key.size() != 7 || key[3] != '-') return false;
  for (size_t i = 0; i < key.size(); i++) {
    if (i != 3 && (key[i] < '0' || key[i] > '9')) return false;
  }
  return true;
}

namespace {

void noteMalformed(MalformedLines* malformed, const std::string& line) {
  if (malformed == nullptr) return;
  // Counted past the first few, so that a hostile request cannot fill the
  // memory with them.
  if (malformed->first.size() < MalformedLines::kKept) malformed->first.push_back(line);
  malformed->count++;
}

}  // namespace

Error parseKVBytes(const std::string& bytes, KV* record, MalformedLines* malformed) {
  static const std::string kSeparator = " = ";
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t eol = bytes.find('\n', pos);
    if (eol == std::string::npos) eol = bytes.size();
    // The line's own bytes as received, without its LF or CR LF.
    size_t length = eol - pos;
    if (eol < bytes.size() && length > 0 && bytes[eol - 1] == '\r') length--;
    if (length > kMaxLineBytes) {
      return Error::New("linha com mais de " + std::to_string(kMaxLineBytes) + " bytes");
    }
    // The table defines every byte, so conversion cannot fail here.
    std::string line = decodeWindows1252(bytes.substr(pos, eol - pos));
    pos = eol + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t sep = line.find(kSeparator);
    if (sep == std::string::npos) {
      if (malformed != nullptr && !trimSpace(line).empty()) noteMalformed(malformed, line);
      continue;
    }
    std::string key = trimSpace(line.substr(0, sep));
    std::string value = trimSpace(line.substr(sep + kSeparator.size()));
    if (key == "999-999") break;
    if (!isFieldKey(key)) noteMalformed(malformed, line);
    auto it = record->m.find(key);
    if (it == record->m.end()) {
      record->keys.push_back(key);
      record->m.emplace(std::move(key), std::move(value));
    } else {
      it->second = std::move(value);
    }
  }
  return Error();
}

bool hasEndLine(const std::string& bytes) {
  // Line by line, each searched within itself once: a search for the key
  // followed by a look back to its line's start went over a long line once
  // for every time the key is repeated in it.
  static constexpr std::string_view kEnd = "999-999";
  static constexpr std::string_view kSeparator = " = ";
  const std::string_view all(bytes);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t eol = all.find('\n', pos);
    if (eol == std::string_view::npos) eol = all.size();
    const std::string_view line = all.substr(pos, eol - pos);
    pos = eol + 1;
    const size_t sep = line.find(kSeparator);
    if (sep == std::string_view::npos) continue;
    // The key is ASCII, and so is every byte that ends or separates it: only
    // a key that holds it can be it once trimmed.
    const std::string_view key = line.substr(0, sep);
    if (key.find(kEnd) != std::string_view::npos &&
        trimSpace(decodeWindows1252(std::string(key))) == kEnd) {
      return true;
    }
  }
  return false;
}

void KVWriter::Set(const std::string& key, const std::string& value) {
  // A reader that splits lines at either would see a line, a field, of the
  // value's making.
  if (!broken_ && value.find_first_of("\r\n") != std::string::npos) {
    broken_ = true;
    brokenKey_ = key;
  }
  buf += key;
  buf += " = ";
  buf += value;
  buf += "\r\n";
}

void KVWriter::End() {
  buf += "999-999 = 0\r\n";
}

Error KVWriter::Bytes(std::string* bytes) const {
  if (broken_) {
    bytes->clear();
    return Error::New("valor de " + brokenKey_ + " com quebra de linha (CR ou LF)");
  }
  return encodeWindows1252(buf, bytes);
}
