// The log: one line per message on standard error, as
// "YYYY/MM/DD hh:mm:ss.uuuuuu message", local time.
#ifndef GP_LOG_H_
#define GP_LOG_H_

#include <chrono>
#include <functional>
#include <string>

#include "platform/clock.h"

// The whole line for `message` at `time`, ending in LF (added when the message
// does not end with one).
std::string formatLogLine(const LocalTime& time, const std::string& message);

// The most of the log that waits for standard error to take it; further lines
// are dropped and counted.
constexpr size_t kLogBufferBytes = 1 << 20;

// Writes `message` as one whole line, stamped with the local time now, under
// one process-wide lock, so that lines never mix. Control characters in it are
// escaped as logText() does, wherever they came from (a path, a value). Never waits for the log's
// reader: a line that standard error cannot take now waits, with those after
// it, in a buffer of kLogBufferBytes, for flushLog(); past that, lines are
// dropped, and once the buffer drains "[WARN] N linhas de log descartadas"
// says how many.
void logLine(const std::string& message);

// Whether lines wait for standard error.
bool logWaiting();

// Writes what standard error takes now of the lines that wait.
void flushLog();

// How long endLog() waits for standard error at most.
constexpr std::chrono::milliseconds kLogEndWait{1000};

// Before the process ends: writes what standard error takes of the lines
// that wait. Where a writer of the platform's holds bytes for it (Windows),
// waits for it to write them, and the lines that then fit, for at most
// kLogEndWait: a reader that stalls does not keep the process. What is left
// then is lost.
void endLog();

// For tests: each message (without the stamp) goes to `sink` instead of
// standard error; null restores standard error.
void setLogSinkForTesting(std::function<void(const std::string&)> sink);

// `tap` also gets each message as it is logged, without its stamp, from
// whatever thread logs it, under the log's lock: it must not log. Returns
// the number that removeLogTap() takes to end it.
int addLogTap(std::function<void(const std::string&)> tap);
void removeLogTap(int tap);

// The most of one value from a request that a log line or a journal event
// echoes: a request of a few long values must not fill the operator's disk.
constexpr size_t kMaxEchoedBytes = 256;

// `value` as a log line or a journal event echoes it: one longer than `most`
// bytes is cut there (at the start of a UTF-8 character) and ends in
// "… [N bytes]", N its whole length. A value cut so already (one the ledger
// keeps, or read back from the journal) stays as it is, so that its length
// is the original's.
std::string echoed(const std::string& value, size_t most = kMaxEchoedBytes);

// A value from a request as it goes into a log line (where it stands for a
// "%s"): cut as echoed() cuts it; C0 controls other than tab become \xNN, DEL
// \x7f and C1 controls \u00NN, so that a request cannot clear the operator's
// terminal or forge a line of its own. Everything else stays as it is.
std::string logText(const std::string& value);

// `text`, cut as echoed() cuts it, in double quotes, with a backslash before '"' and '\', and
// control and other non-printable characters written as escapes (\t, \n, \x1b, \u0085, ...). Bytes
// that are not UTF-8 are written as \xNN.
std::string quote(const std::string& text);

#endif  // GP_LOG_H_
