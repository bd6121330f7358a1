/*
 * Checks the Windows-1252 conversion in both directions: single bytes against fixed code points, a
 * round trip over all 256 byte values, and text that must be refused.
 */
#include "exchange/codepage.h"

#include <gtest/gtest.h>

namespace {

std::string utf8(char32_t cp) {
  std::string out;
  appendUtf8(&out, cp);
  return out;
}

TEST(CodePage, EveryByteDecodesAndDefinedOnesRoundTrip) {
  const std::string undefined = "\x81\x8d\x8f\x90\x9d";
  for (int b = 0; b < 256; b++) {
    // The length-one constructor keeps byte 0 as a real character instead of an empty string.
    const std::string byte(1, static_cast<char>(b));
    const std::string text = decodeWindows1252(byte);
    std::string back;
    const Error err = encodeWindows1252(text, &back);
    // These five bytes decode to U+FFFD, which has no byte of its own, so encoding it back must
    // fail.
    if (undefined.find(byte) != std::string::npos) {
      EXPECT_EQ(text, utf8(0xFFFD)) << b;
      EXPECT_FALSE(err.ok()) << b;
    } else {
      ASSERT_TRUE(err.ok()) << b << ": " << err.message();
      EXPECT_EQ(back, byte) << b;
    }
  }
}

// Fixed pairs catch a table error that both directions share, which the round trip would miss.
TEST(CodePage, TableEntries) {
  const std::pair<unsigned char, char32_t> cases[] = {
      {0x41, 'A'},    {0x80, 0x20AC}, {0x8A, 0x0160}, {0x92, 0x2019}, {0x9F, 0x0178},
      {0xA0, 0x00A0}, {0xE3, 0x00E3}, {0xE7, 0x00E7}, {0xFF, 0x00FF}, {0x00, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeWindows1252(std::string(1, static_cast<char>(c.first))), utf8(c.second))
        << int(c.first);
  }
}

TEST(CodePage, CharactersWithoutAByteFailTheWholeText) {
  const std::string cases[] = {
      "a" + utf8(0xFFFD),  // replacement character
      utf8(0x81) + "b",    // C1 control
      utf8(0x4E2D),        // CJK
      utf8(0x1F600),       // emoji
      "ok\xc3",            // truncated UTF-8
      "\xff",              // not UTF-8
  };
  for (const std::string& text : cases) {
    // Filled beforehand so that the empty check proves a failure clears old output and keeps no
    // encodable prefix, such as the "ok" before the truncated sequence.
    std::string bytes = "stale";
    const Error err = encodeWindows1252(text, &bytes);
    EXPECT_EQ(err.message(), "encoding: rune not supported by encoding.");
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(CodePage, PortugueseText) {
  std::string bytes;
  ASSERT_TRUE(encodeWindows1252("Transação negada.", &bytes).ok());
  // Each accented letter shrinks from two UTF-8 bytes to one, so 19 bytes become 17.
  EXPECT_EQ(bytes, "Transa\xe7\xe3o negada.");
  EXPECT_EQ(decodeWindows1252(bytes), "Transação negada.");
}

}  // namespace
