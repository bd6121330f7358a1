#include "log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "codepage.h"
#include "platform/console.h"

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& logSink() {
  static std::function<void(const std::string&)> sink;  // guarded by logMutex()
  return sink;
}

// Printable as Unicode sees it: letters, marks, numbers, punctuation, symbols
// and the ASCII space. Approximated by excluding the classes that are not.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;  // C1 controls, no-break space
  if (c == 0xAD) return false;               // soft hyphen
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xF0000) return false;
  return true;
}

void appendHex(std::string* out, const char* prefix, unsigned long value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lx", digits, value);
  *out += prefix;
  *out += buf;
}

}  // namespace

std::string formatLogLine(const LocalTime& t, const std::string& message) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.micros);
  std::string line = stamp;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void logLine(const std::string& message) {
  const std::string line = formatLogLine(localNow(), message);
  std::lock_guard<std::mutex> lock(logMutex());
  if (logSink()) {
    logSink()(message);
    return;
  }
  writeStderr(line);
}

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

std::string logText(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); i++) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      appendHex(&out, "\\x", byte, 2);
    } else if (byte == 0xC2 && i + 1 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // U+0080 to U+009F in UTF-8.
      appendHex(&out, "\\u00", static_cast<unsigned char>(value[++i]), 2);
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string quote(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    char32_t c = 0;
    if (!nextUtf8(text, &i, &c)) {
      appendHex(&out, "\\x", static_cast<unsigned char>(text[start]), 2);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(c)) {
      out.append(text, start, i - start);
    } else if (c < 0x80) {
      appendHex(&out, "\\x", c, 2);
    } else if (c < 0x10000) {
      appendHex(&out, "\\u", c, 4);
    } else {
      appendHex(&out, "\\U", c, 8);
    }
  }
  out += '"';
  return out;
}
