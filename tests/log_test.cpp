/*
 * Checks how text is made ready for the log. The cases start with the timestamped line, go on to
 * the two kinds of escaping, quote() and logText(), and end with the shortening of long values by
 * echoed(). The last test joins them: quote() and logText() are shown to cut as echoed() does, and
 * a line sent through logLine() to a test sink shows that the cut applies to the value and not to
 * the text around it.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A final line feed is added when the message lacks one, so "ends\n" does not get a second. Fields
// are zero-padded, 42 microseconds giving .000042, and an empty message still leaves the space
// after the time.
TEST(LogLine, DateTimeMicrosecondsAndOneLineFeed) {
  LocalTime t;
  t.year = 2025, t.month = 2, t.day = 3, t.hour = 4, t.minute = 5, t.second = 9, t.micros = 42;
  EXPECT_EQ(formatLogLine(t, "Monitorando x"), "2025/02/03 04:05:09.000042 Monitorando x\n");
  EXPECT_EQ(formatLogLine(t, "ends\n"), "2025/02/03 04:05:09.000042 ends\n");
  EXPECT_EQ(formatLogLine(t, ""), "2025/02/03 04:05:09.000042 \n");
}

// A valid U+FFFD is printed as it is while a stray 0xff byte becomes \xff, so broken input stays
// distinguishable from a real replacement character.
TEST(Quote, EscapesWhatIsNotPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"atv", "\"atv\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"Operação €", "\"Operação €\""},
      {"\xc2\x85", "\"\\u0085\""},           // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},           // no-break space
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // replacement character is printable
      {"\xe2\x80\x8b", "\"\\u200b\""},       // zero width space
      {"\xff", "\"\\xff\""},                 // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.first), c.second) << c.first;
}

// Unlike quote(), controls take the \x form, CR giving \x0d, while tab, quotes and backslash pass
// untouched. An embedded CR LF thus cannot start a second, forged line.
TEST(LogText, EscapesControlsAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"V1 Operação € \t\"q\"\\", "V1 Operação € \t\"q\"\\"},  // tab, quotes, backslash, accents
      {"X\x1b[2J\a", "X\\x1b[2J\\x07"},                        // terminal escapes
      {"X\r\n2026/01/01 00:00:00.000000 [CNF] id=forged",
       "X\\x0d\\x0a2026/01/01 00:00:00.000000 [CNF] id=forged"},
      {"\x7f\x01\x1f", "\\x7f\\x01\\x1f"},
      {"a\xc2\x85"
       "b\xc2\x9f",
       "a\\u0085b\\u009f"},                      // C1 controls
      {"\xc2\xa0\xc3\xa7", "\xc2\xa0\xc3\xa7"},  // no-break space and ç stay
  };
  for (const auto& c : cases) EXPECT_EQ(logText(c.first), c.second) << c.first;
}

// A long value is cut where it is echoed, at a character's start, with its
// whole length; the line around it is not.
TEST(Echoed, CutsLongValuesWithTheirLength) {
  const std::string atLimit(kMaxEchoedBytes, 'a');
  // 255 letters and two 2-byte characters make 259 bytes. Cutting at 256 would split the first
  // "ç", so the cut falls back to 255.
  const std::string accents = std::string(kMaxEchoedBytes - 1, 'a') + "\xc3\xa7\xc3\xa7";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {atLimit, atLimit},
      {atLimit + "b", atLimit + "\xe2\x80\xa6 [257 bytes]"},
      {std::string(65000, '9'), std::string(kMaxEchoedBytes, '9') + "\xe2\x80\xa6 [65000 bytes]"},
      {accents, std::string(kMaxEchoedBytes - 1, 'a') + "\xe2\x80\xa6 [259 bytes]"},
      // Cut already (kept by the ledger, read back from the journal): as it is.
      {std::string(kMaxEchoedBytes, '9') + "\xe2\x80\xa6 [65000 bytes]",
       std::string(kMaxEchoedBytes, '9') + "\xe2\x80\xa6 [65000 bytes]"},
      {std::string(kMaxEchoedBytes - 1, 'a') + "\xe2\x80\xa6 [259 bytes]",
       std::string(kMaxEchoedBytes - 1, 'a') + "\xe2\x80\xa6 [259 bytes]"},
      // Only what the cut makes looks so.
      {std::string(kMaxEchoedBytes, '9') + "\xe2\x80\xa6 [200 bytes]",
       std::string(kMaxEchoedBytes, '9') + "\xe2\x80\xa6 [271 bytes]"},
      {std::string(kMaxEchoedBytes, '9') + "\xe2\x80\xa6 [0257 bytes]",
       std::string(kMaxEchoedBytes, '9') + "\xe2\x80\xa6 [272 bytes]"},
      {std::string(kMaxEchoedBytes - 10, '9') + "\xe2\x80\xa6 [65000 bytes]x",
       std::string(kMaxEchoedBytes - 10, '9') + "\xe2\x80\xa6 [65000\xe2\x80\xa6 [264 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(echoed(c.first), c.second) << c.first.size();
  const std::string cut = echoed(std::string(65000, 'x'));
  // Cutting twice must change nothing, or the recorded length would become that of the shortened
  // text.
  EXPECT_EQ(echoed(cut), cut);
  EXPECT_EQ(logText(cut), cut);
  const std::string big(65000, 'x');
  // The length counts bytes before escaping: the ESC adds one to 65000, not the four of "\x1b".
  EXPECT_EQ(logText(big + "\x1b"),
            std::string(kMaxEchoedBytes, 'x') + "\xe2\x80\xa6 [65001 bytes]");
  EXPECT_EQ(quote(big), "\"" + std::string(kMaxEchoedBytes, 'x') + "\xe2\x80\xa6 [65000 bytes]\"");

  std::vector<std::string> lines;
  setLogSinkForTesting([&lines](const std::string& line) { lines.push_back(line); });
  const std::string path(1000, 'p');
  logLine("[WARN] " + path + " id=" + logText(big));
  // The sink refers to the local vector, so it is removed before the assertions, which may leave
  // the test early.
  setLogSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "[WARN] " + path + " id=" + std::string(kMaxEchoedBytes, 'x') +
                          "\xe2\x80\xa6 [65000 bytes]");
}

}  // namespace
