#include "log.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "exchange/codepage.h"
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

// Each reader of the log's lines, by the number addLogTap() gave it.
std::map<int, std::function<void(const std::string&)>>& logTaps() {
  static std::map<int, std::function<void(const std::string&)>> taps;  // guarded by logMutex()
  return taps;
}

// Lines that standard error has not taken yet. Guarded by logMutex().
struct Backlog {
  std::string text;  // whole lines, from `start` on
  size_t start = 0;
  unsigned long long dropped = 0;  // lines dropped since the log last drained
  bool gone = false;               // standard error takes nothing more, ever
};

Backlog& backlog() {
  static Backlog log;
  return log;
}

// What the backlog keeps allocated once drained.
constexpr size_t kKeptBytes = size_t{64} * 1024;

// REQUIRES: logMutex() held.
void flushLocked() {
  Backlog& log = backlog();
  for (;;) {
    while (log.start < log.text.size()) {
      const long n = writeStderrNow(log.text.data() + log.start, log.text.size() - log.start);
      if (n == kStderrGone) {
        log.gone = true;
        break;
      }
      if (n == 0) return;
      log.start += static_cast<size_t>(n);
    }
    // Drained: a stall of the reader leaves no large buffer behind.
    if (log.text.capacity() > kKeptBytes) {
      std::string().swap(log.text);
    } else {
      log.text.clear();
    }
    log.start = 0;
    if (log.gone || log.dropped == 0) return;
    log.text = formatLogLine(
        localNow(), "[WARN] " + std::to_string(log.dropped) + " linhas de log descartadas");
    log.dropped = 0;
  }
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

// Controls as logText() writes them; the text is not cut.
std::string escapeControls(const std::string& value) {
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

void logLine(const std::string& text) {
  // Whatever a message holds from outside (a value, a path, a system's text),
  // it stays one line of the log.
  std::string message = !text.empty() && text.back() == '\n'
                            ? escapeControls(text.substr(0, text.size() - 1))
                            : escapeControls(text);
  const std::string line = formatLogLine(localNow(), message);
  std::lock_guard<std::mutex> lock(logMutex());
  for (const auto& entry : logTaps()) entry.second(line.substr(0, line.size() - 1));
  if (logSink()) {
    logSink()(message);
    return;
  }
  Backlog& log = backlog();
  if (log.gone) return;
  size_t taken = 0;
  if (log.start == log.text.size() && log.dropped == 0) {
    // Nothing waits: straight out, as far as standard error takes it.
    const long n = writeStderrNow(line.data(), line.size());
    if (n == kStderrGone) {
      log.gone = true;
      return;
    }
    taken = static_cast<size_t>(n);
    if (taken == line.size()) return;
  }
  // A line begun on standard error is finished whatever the bound.
  if (taken == 0 && log.text.size() - log.start + line.size() > kLogBufferBytes) {
    log.dropped++;
    return;
  }
  if (log.start > 0 && log.start >= log.text.size() / 2) {
    log.text.erase(0, log.start);  // what was written goes, at most once per half
    log.start = 0;
  }
  log.text += line.substr(taken);
  if (taken == 0) flushLocked();
}

bool logWaiting() {
  std::lock_guard<std::mutex> lock(logMutex());
  const Backlog& log = backlog();
  return !log.gone && (log.start < log.text.size() || log.dropped > 0);
}

void flushLog() {
  std::lock_guard<std::mutex> lock(logMutex());
  flushLocked();
}

void endLog() {
  const auto deadline = std::chrono::steady_clock::now() + kLogEndWait;
  std::lock_guard<std::mutex> lock(logMutex());
  Backlog& log = backlog();
  flushLocked();
  while (!log.gone && (log.start < log.text.size() || log.dropped > 0)) {
    const size_t left = log.text.size() - log.start;
    // Room comes as standard error writes what it took before.
    if (!drainStderr(deadline)) break;
    flushLocked();
    if (log.text.size() - log.start == left) break;  // it takes nothing more
  }
  drainStderr(deadline);
}

int addLogTap(std::function<void(const std::string&)> tap) {
  static int taps = 0;  // guarded by logMutex()
  std::lock_guard<std::mutex> lock(logMutex());
  logTaps()[++taps] = std::move(tap);
  return taps;
}

void removeLogTap(int tap) {
  std::lock_guard<std::mutex> lock(logMutex());
  logTaps().erase(tap);
}

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

namespace {

// Whether `value` is what echoed() makes of a value longer than `most`: at
// most `most` bytes (fewer by a character's continuation bytes), then
// "… [N bytes]" with N above `most`.
bool cutAlready(const std::string& value, size_t most) {
  static const std::string kMark = "\xE2\x80\xA6 [";
  static const std::string kEnd = " bytes]";
  const size_t mark = value.rfind(kMark);
  if (mark == std::string::npos || mark > most || mark + 3 < most) return false;
  if (value.size() < mark + kMark.size() + 1 + kEnd.size() ||
      value.compare(value.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    return false;
  }
  const std::string digits =
      value.substr(mark + kMark.size(), value.size() - kEnd.size() - mark - kMark.size());
  if (digits.size() > 19 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return std::stoull(digits) > most;
}

}  // namespace

std::string echoed(const std::string& value, size_t most) {
  if (value.size() <= most || cutAlready(value, most)) return value;
  size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) cut--;
  return value.substr(0, cut) + "\xE2\x80\xA6 [" + std::to_string(value.size()) + " bytes]";
}

std::string logText(const std::string& value) {
  return escapeControls(echoed(value));
}

std::string quote(const std::string& value) {
  const std::string text = echoed(value);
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
