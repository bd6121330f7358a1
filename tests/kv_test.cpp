#include "exchange/kv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "exchange/codepage.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields in the order of `keys`, each with its value from `m`.
Fields fieldsOf(const KV& record) {
  Fields fields;
  for (const std::string& key : record.keys) fields.emplace_back(key, record.Get(key));
  return fields;
}

struct ParseCase {
  const char* name;
  std::string input;
  Fields fields;
};

TEST(ParseKV, Cases) {
  const ParseCase cases[] = {
      {"empty file", "", {}},
      {"only the end", "999-999 = 0\r\n", {}},
      {"plain",
       "000-000 = ATV\r\n001-000 = 12\r\n999-999 = 0\r\n",
       {{"000-000", "ATV"}, {"001-000", "12"}}},
      {"no spaces around =", "000-000=ATV\n000-000 =ATV\n000-000= ATV\n", {}},
      {"two spaces each side", "000-000  =  ATV\n", {{"000-000", "ATV"}}},
      {"value holds separator", "001-000 = a = b\n", {{"001-000", "a = b"}}},
      {"empty key", " = x\n", {{"", "x"}}},
      {"empty value", "001-000 = \n", {{"001-000", ""}}},
      {"after the end ignored", "001-000 = a\n999-999 = 1\n002-000 = b\n", {{"001-000", "a"}}},
      {"repeated key keeps first place, last value",
       "001-000 = A\n002-000 = x\n001-000 = B\n",
       {{"001-000", "B"}, {"002-000", "x"}}},
      {"LF", "001-000 = a\n002-000 = b", {{"001-000", "a"}, {"002-000", "b"}}},
      {"CR LF", "001-000 = a\r\n002-000 = b\r\n", {{"001-000", "a"}, {"002-000", "b"}}},
      {"CR CR LF", "001-000 = a\r\r\n002-000 = b\r\r\n", {{"001-000", "a"}, {"002-000", "b"}}},
      {"no-break spaces trimmed", "001-000 = \xa0v\xa0\n", {{"001-000", "v"}}},
      {"tabs trimmed, inner kept", "\t001-000 = \tv w\t\n", {{"001-000", "v w"}}},
      {"blank and junk lines skipped", "\n\r\njunk\n001-000 = a\n", {{"001-000", "a"}}},
      {"code page", "030-000 = Transa\xe7\xe3o\n", {{"030-000", "Transação"}}},
      {"undefined byte", "001-000 = \x81\n", {{"001-000", "\xef\xbf\xbd"}}},
      {"0x85 is an ellipsis here, not NEL", "001-000 = \x85v\n", {{"001-000", "\xe2\x80\xa6v"}}},
  };
  for (const ParseCase& c : cases) {
    KV record;
    const Error err = parseKVBytes(c.input, &record);
    EXPECT_TRUE(err.ok()) << c.name;
    EXPECT_EQ(fieldsOf(record), c.fields) << c.name;
  }
}

// The lines not in the form "NNN-NNN = VALUE", as the reader reports them
// beside what it reads, which they do not change.
TEST(ParseKV, ReportsMalformedLines) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> first;
    size_t count;
    Fields fields;
  } cases[] = {
      {"well formed", "000-000 = ATV\r\n\r\n \r\n999-999 = 0\r\n", {}, 0, {{"000-000", "ATV"}}},
      {"no blanks around =",
       "000-000 = CRT\r\n003-000=1051\r\n999-999=0\r\n",
       {"003-000=1051", "999-999=0"},
       2,
       {{"000-000", "CRT"}}},
      {"no =", "000-000 ATV\n001-000 = 1\n", {"000-000 ATV"}, 1, {{"001-000", "1"}}},
      {"key not NNN-NNN, still read",
       "ab-000 = x\n0001-000 = y\n1-1 = z\n",
       {"ab-000 = x", "0001-000 = y", "1-1 = z"},
       3,
       {{"ab-000", "x"}, {"0001-000", "y"}, {"1-1", "z"}}},
      {"counted past the first three",
       "a\nb\nc\nd\ne\n001-000 = 1\n",
       {"a", "b", "c"},
       5,
       {{"001-000", "1"}}},
      {"after the end not looked at",
       "001-000 = 1\n999-999 = 0\njunk\n",
       {},
       0,
       {{"001-000", "1"}}},
      {"CR kept off, code page decoded", "Transa\xe7\xe3o\r\n", {"Transação"}, 1, {}},
  };
  for (const auto& c : cases) {
    KV record;
    MalformedLines malformed;
    EXPECT_TRUE(parseKVBytes(c.input, &record, &malformed).ok()) << c.name;
    EXPECT_EQ(malformed.first, c.first) << c.name;
    EXPECT_EQ(malformed.count, c.count) << c.name;
    EXPECT_EQ(fieldsOf(record), c.fields) << c.name;
  }
  for (const char* key : {"000-000", "999-999", "123-456"}) EXPECT_TRUE(isFieldKey(key)) << key;
  for (const char* key : {"", "000000", "000_000", "00-0000", "a00-000", "000-00a", "000-0000"}) {
    EXPECT_FALSE(isFieldKey(key)) << key;
  }
}

TEST(ParseKV, GetAndHas) {
  KV record;
  ASSERT_TRUE(parseKVBytes("001-000 = \n", &record).ok());
  EXPECT_TRUE(record.Has("001-000"));
  EXPECT_FALSE(record.Has("002-000"));
  EXPECT_EQ(record.Get("002-000"), "");
}

TEST(ParseKV, LineLimit) {
  // The limit counts the line's own bytes as received: not its CR LF, and
  // 0xE7 is one byte however many it takes in UTF-8.
  const std::string prefix = "001-000 = ";
  KV fits;
  EXPECT_TRUE(
      parseKVBytes(prefix + std::string(kMaxLineBytes - prefix.size(), 'x') + "\r\n", &fits).ok());
  EXPECT_EQ(fits.Get("001-000").size(), kMaxLineBytes - prefix.size());

  KV tooLong;
  const Error err = parseKVBytes(
      "000-000 = ATV\n" + prefix + std::string(kMaxLineBytes - prefix.size() + 1, 'x'), &tooLong);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(tooLong.Get("000-000"), "ATV");  // what was read before

  KV wide;
  EXPECT_TRUE(
      parseKVBytes(prefix + std::string(kMaxLineBytes - prefix.size(), '\xe7') + "\r\n", &wide)
          .ok());
  EXPECT_FALSE(
      parseKVBytes(prefix + std::string(kMaxLineBytes - prefix.size() + 1, '\xe7'), &wide).ok());
  // A CR not followed by LF is the line's own.
  KV cr;
  EXPECT_FALSE(
      parseKVBytes(prefix + std::string(kMaxLineBytes - prefix.size(), 'x') + "\r", &cr).ok());
}

TEST(KVWriter, ValueWithALineBreakIsNotWritten) {
  for (const char* value : {"a\rb", "a\nb", "\r", "x\r\n"}) {
    KVWriter w;
    w.Set("000-000", "ATV");
    w.Set("001-000", value);
    w.End();
    std::string bytes = "stale";
    const Error err = w.Bytes(&bytes);
    EXPECT_FALSE(err.ok()) << value;
    EXPECT_EQ(err.message(), "valor de 001-000 com quebra de linha (CR ou LF)");
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(ParseKV, TrimsUnicodeSpaces) {
  EXPECT_EQ(trimSpace("\xe2\x80\x83 a b\xe3\x80\x80\v\f"), "a b");  // em space, ideographic space
  EXPECT_EQ(trimSpace(" \xe2\x80\x8b "), "\xe2\x80\x8b");           // zero width space is not
  EXPECT_EQ(trimSpace(" \t "), "");
}

TEST(KVWriter, WritesCrLfLinesInWindows1252) {
  KVWriter w;
  w.Set("000-000", "CRT");
  w.Set("001-000", "");
  w.Set("030-000", "Transação negada.");
  w.End();
  std::string bytes;
  ASSERT_TRUE(w.Bytes(&bytes).ok());
  EXPECT_EQ(bytes,
            "000-000 = CRT\r\n001-000 = \r\n030-000 = Transa\xe7\xe3o negada.\r\n999-999 = 0\r\n");
}

TEST(KVWriter, UnencodableValueFailsWithNoBytes) {
  KV record;
  ASSERT_TRUE(parseKVBytes("001-000 = a\x81z\n", &record).ok());
  KVWriter w;
  w.Set("001-000", record.Get("001-000"));
  w.End();
  std::string bytes;
  EXPECT_EQ(w.Bytes(&bytes).message(), "encoding: rune not supported by encoding.");
  EXPECT_TRUE(bytes.empty());
}

TEST(KVWriter, ReadsBackWhatItWrites) {
  KVWriter w;
  w.Set("001-000", "a = b");
  w.Set("027-000", "1234|R00042|R00042");
  w.End();
  std::string bytes;
  ASSERT_TRUE(w.Bytes(&bytes).ok());
  KV record;
  ASSERT_TRUE(parseKVBytes(bytes, &record).ok());
  EXPECT_EQ(fieldsOf(record), (Fields{{"001-000", "a = b"}, {"027-000", "1234|R00042|R00042"}}));
}

}  // namespace

namespace {

TEST(HasEndLine, AsTheReaderSeesIt) {
  const std::pair<std::string, bool> cases[] = {
      {"000-000 = ATV\r\n999-999 = 0\r\n", true},
      {"000-000 = ATV\r\n999-999 = ", true},       // the value is not needed
      {" 999-999  = 0", true},                     // spaces around the key
      {"000-000 = ATV\r\n", false},                // still being written
      {"000-000 = ATV\r\n999-99", false},          // cut in the key
      {"000-000 = ATV\r\n999-999\r\n", false},     // no separator yet
      {"001-000 = 999-999\r\n", false},            // as a value
      {"001-000 = x\r\n1999-999 = 0\r\n", false},  // another key
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasEndLine(c.first), c.second) << c.first;
}

}  // namespace

namespace {

// The record read the plainest way, for the hostile shapes below to be held
// against: the whole file split into lines first, each line then cut at its
// first " = ".
struct Plain {
  Fields fields;
  bool tooLong = false;
};

Plain readPlainly(const std::string& bytes) {
  std::vector<std::pair<std::string, bool>> lines;  // a line as received, and whether LF ended it
  std::string current;
  for (const char c : bytes) {
    if (c == '\n') {
      lines.emplace_back(current, true);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.emplace_back(current, false);
  Plain plain;
  std::map<std::string, size_t> at;  // a key's place in `fields`
  for (const auto& [raw, ended] : lines) {
    const size_t own = raw.size() - (ended && !raw.empty() && raw.back() == '\r' ? 1 : 0);
    if (own > kMaxLineBytes) {
      plain.tooLong = true;
      break;
    }
    std::string line = decodeWindows1252(raw);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t sep = line.find(" = ");
    if (sep == std::string::npos) continue;
    const std::string key = trimSpace(line.substr(0, sep));
    const std::string value = trimSpace(line.substr(sep + 3));
    if (key == "999-999") break;
    if (at.count(key) == 0) {
      at[key] = plain.fields.size();
      plain.fields.emplace_back(key, value);
    } else {
      plain.fields[at[key]].second = value;
    }
  }
  return plain;
}

// Whether some line's key, before its first " = ", is the end's, looked for
// from the places the key appears (each line looked at once).
bool endLinePlainly(const std::string& bytes) {
  size_t pos = bytes.find("999-999");
  while (pos != std::string::npos) {
    const size_t start = bytes.rfind('\n', pos);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    const size_t end = std::min(bytes.find('\n', pos), bytes.size());
    const std::string line = bytes.substr(begin, end - begin);
    const size_t sep = line.find(" = ");
    if (sep != std::string::npos && trimSpace(decodeWindows1252(line.substr(0, sep))) == "999-999")
      return true;
    pos = end == bytes.size() ? std::string::npos : bytes.find("999-999", end);
  }
  return false;
}

// Records made of the pieces an attacker repeats to make reading slow: runs
// of keys, separators, end lines, spaces of every kind, CRs and no-break
// spaces, now and then a run long enough to pass the line limit.
TEST(ParseKV, HostileShapesReadAsThePlainReading) {
  const std::vector<std::string> pieces = {"999-999",     " = ",  "=",        " ",
                                           "\t",          "\v\f", "\r",       "\n",
                                           "\r\n",        "\xa0", "\x85",     "\x81",
                                           "\xe7",        "0",    "x",        "001-000",
                                           "999-99",      "9",    " 999-999", "999-999 = 0\r\n",
                                           "\xe2\x80\x83"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 1000; round++) {
    std::string bytes;
    const size_t count = random() % 40;
    for (size_t i = 0; i < count; i++) {
      const std::string& piece = pieces[random() % pieces.size()];
      // A run of one piece, long now and then.
      const size_t times =
          random() % 80 == 0 ? kMaxLineBytes / piece.size() + random() % 3 : 1 + random() % 4;
      for (size_t k = 0; k < times; k++) bytes += piece;
    }
    KV record;
    const Error err = parseKVBytes(bytes, &record);
    const Plain plain = readPlainly(bytes);
    ASSERT_EQ(!err.ok(), plain.tooLong) << testing::PrintToString(bytes);
    if (err.ok()) {
      ASSERT_EQ(fieldsOf(record), plain.fields) << testing::PrintToString(bytes);
    }
    ASSERT_EQ(hasEndLine(bytes), endLinePlainly(bytes)) << testing::PrintToString(bytes);
    // Told of its malformed lines, the reader reads the same, and keeps few.
    KV told;
    MalformedLines malformed;
    const Error again = parseKVBytes(bytes, &told, &malformed);
    ASSERT_EQ(again.ok(), err.ok());
    ASSERT_EQ(fieldsOf(told), fieldsOf(record)) << testing::PrintToString(bytes);
    ASSERT_LE(malformed.first.size(), MalformedLines::kKept);
    ASSERT_LE(malformed.first.size(), malformed.count);
  }
}

}  // namespace
