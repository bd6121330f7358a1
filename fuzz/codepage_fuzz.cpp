// The code page on any bytes: every byte string decodes, one character per
// byte, and encodes back exactly unless it holds a byte the table leaves
// undefined; any UTF-8 text that encodes decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/codepage.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

const std::string kUndefined = "\x81\x8d\x8f\x90\x9d";
const std::string kUnsupported = "encoding: rune not supported by encoding.";

// The number of characters of valid UTF-8 text, or npos when it is not.
size_t characters(const std::string& text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!nextUtf8(text, &i, &cp)) return std::string::npos;
    count++;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = decodeWindows1252(bytes);
  check(characters(text) == bytes.size());
  std::string back = "stale";
  const Error err = encodeWindows1252(text, &back);
  if (bytes.find_first_of(kUndefined) == std::string::npos) {
    check(err.ok() && back == bytes);
  } else {
    check(err.message() == kUnsupported && back.empty());
  }

  // The input as UTF-8 text.
  std::string encoded = "stale";
  const Error textErr = encodeWindows1252(bytes, &encoded);
  if (textErr.ok()) {
    check(encoded.size() == characters(bytes));
    check(decodeWindows1252(encoded) == bytes);
  } else {
    check(textErr.message() == kUnsupported && encoded.empty());
  }

  // Code points through UTF-8 and back.
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    char32_t cp = 0;
    if (!nextUtf8(bytes, &i, &cp)) {
      check(i == start + 1);
      continue;
    }
    std::string again;
    appendUtf8(&again, cp);
    check(again == bytes.substr(start, i - start));
  }
  return 0;
}
