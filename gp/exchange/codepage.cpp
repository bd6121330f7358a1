/*
 * Converts by way of code points, with one table for both directions: indexed by byte to decode,
 * searched by character to encode. Decoding puts a replacement for an undefined byte and goes on,
 * while encoding gives up at the first character without a byte and leaves the output empty.
 */
#include "exchange/codepage.h"

namespace {

// Characters of bytes 0x80-0x9F; 0 marks the five undefined bytes. Bytes
// 0xA0-0xFF are U+00A0-U+00FF.
constexpr char32_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

constexpr char32_t kReplacement = 0xFFFD;

// The byte for `cp`, or -1 when the code page has none.
int byteFor(char32_t cp) {
  // U+0080-U+009F are left out on purpose: they fall through to the table, which has no such
  // characters, and end as -1.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; i++) {
    if (kHigh[i] != 0 && kHigh[i] == cp) return 0x80 + i;
  }
  return -1;
}

}  // namespace

void appendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+20AC the three bytes come out as E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool nextUtf8(const std::string& s, size_t* i, char32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // *i must be below s.size(); the callers' loops see to that.
  const unsigned char b0 = byte(*i);
  size_t len;
  char32_t value;
  char32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    *i += 1;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    *i += 1;
    return false;
  }
  // Tested before the following bytes are read. A failure moves on by one byte only, so the rest
  // is looked at afresh, and *cp stays untouched.
  if (*i + len > s.size()) {
    *i += 1;
    return false;
  }
  for (size_t k = 1; k < len; k++) {
    const unsigned char b = byte(*i + k);
    if ((b & 0xC0) != 0x80) {
      *i += 1;
      return false;
    }
    value = (value << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this length, which refuses overlong forms: C0 80 gives 0,
  // below 0x80. Surrogates are refused too.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    *i += 1;
    return false;
  }
  *cp = value;
  *i += len;
  return true;
}

std::string decodeWindows1252(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    // char may be signed; without the cast, bytes from 0x80 up could compare as negative and pass
    // for ASCII.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b < 0xA0) {
      const char32_t cp = kHigh[b - 0x80];
      appendUtf8(&out, cp != 0 ? cp : kReplacement);
    } else {
      appendUtf8(&out, b);
    }
  }
  return out;
}

Error encodeWindows1252(const std::string& utf8, std::string* bytes) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    // cp is read only when nextUtf8 has set it; malformed text and characters without a byte both
    // end as -1.
    const int b = nextUtf8(utf8, &i, &cp) ? byteFor(cp) : -1;
    if (b < 0) {
      bytes->clear();
      return Error::New("encoding: rune not supported by encoding.");
    }
    out.push_back(static_cast<char>(b));
  }
  *bytes = std::move(out);
  return Error();
}
