// End-to-end harness: starts the real manager on temporary directories, talks
// to it as a client does, and waits on its log and its files with deadlines.
//
// Environment switches, so that the same cases run against another build:
//   GP_BIN         the manager to start (default: the one built with the tests)
//   GP_RUNNER      a command to start it with, e.g. "wine"
//   GP_PATH_STYLE  "windows": directories are passed (and logged) as Z:\...
//   GP_SANITIZED   "1": the manager is built with a sanitizer (default: as the
//                  manager built with the tests)
#ifndef GP_TESTS_E2E_HARNESS_H_
#define GP_TESTS_E2E_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records.h"

using namespace std::chrono_literals;

// Generous: the machine may be loaded, and under Wine everything is slower.
constexpr std::chrono::milliseconds kWait = 15s;

bool windowsStyle();

// The manager runs with a sanitizer's runtime: more memory and, under the
// thread sanitizer, a thread of the runtime's own.
bool sanitizedManager();

// The form in which the manager sees (and logs) a local path.
std::string hostPath(const std::string& localPath);

// A fresh directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The manager as a child process, with its standard error collected line by
// line. Killed at the end if still running.
class Manager {
 public:
  enum class Output {
    kCollected,  // standard error collected, standard output to the null device
    kClosed,     // both closed from the start: nothing is collected
    kHeld,       // standard error on a pipe that is read only after readOutput()
  };

  // `args` after the program name; `cwd` empty for the test's own.
  // `descriptors`, when not 0, is the most descriptors the process may have
  // open (set by prlimit(1) as it starts).
  explicit Manager(const std::vector<std::string>& args, const std::string& cwd = "",
                   Output output = Output::kCollected, int descriptors = 0);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts with -req, -resp and -log on `dir`/req and `dir`/resp, and waits
  // until the request directory is watched (at log level 2 or more).
  // `options` go after those three (e.g. {"-speed", "100"}).
  static std::unique_ptr<Manager> Start(const TempDir& dir, int logLevel = 3,
                                        const std::vector<std::string>& options = {});

  // Log messages so far, without the date and time.
  std::vector<std::string> messages();
  // Waits for a message containing `text`; returns it.
  std::optional<std::string> waitForMessage(const std::string& text,
                                            std::chrono::milliseconds timeout = kWait);
  // Counts only what has been read so far: call it after an event that
  // proves the lines are in, such as a barrier.
  size_t countMessages(const std::string& text);

  // Sends an ATV with an identifier of its own to `dir`/req and waits for
  // its reply in `dir`/resp and for its log line (log level 2 or more).
  // Requests are handled in order of arrival, and the manager logs a request
  // before it answers it: once both are seen, every line and reply of what it
  // was given before is in. A reply alone proves nothing about the log, which
  // the harness reads on a thread of its own.
  testing::AssertionResult barrier(const TempDir& dir);

  // Everything written to standard error, as is.
  std::string output();

  // Waits for the process to end; its exit status, or nothing on time-out.
  // REQUIRES: its standard error is collected, and still read.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kWait);

  // The same for a process whose standard error nobody reads (Output::kHeld
  // before readOutput()).
  std::optional<int> waitExitUnread(std::chrono::milliseconds timeout = kWait);

  // Stops reading standard error and closes the reading end, as a reader
  // such as `head` does when it has had enough. What was read stays.
  void closeOutput();

  // With Output::kHeld: starts reading standard error, as a harness that
  // reads it only at the end does.
  void readOutput();

  // The started process (with GP_RUNNER, the runner's).
  pid_t pid() const { return pid_; }

 private:
  void readFrom(int fd);

  pid_t pid_ = -1;
  int stop_ = -1;  // an eventfd that tells the reader to stop
  int held_ = -1;  // with Output::kHeld: the reading end, until read
  std::optional<int> status_;
  int barriers_ = 0;
  std::thread reader_;
  std::mutex mu_;  // guards output_ and done_
  std::condition_variable changed_;
  std::string output_;
  bool done_ = false;  // standard error closed
};

// Replies as the client reads them (requests: records.h).
// The acknowledgement of an accepted sale.
std::string ack(const std::string& id);
// An unsuccessful end of a sale; `tipo` and `customer` (031-000, the
// customer's message under -kinds) only when not empty.
std::string endResponse(const std::string& id, const std::string& valor, const std::string& tipo,
                        const std::string& msg, const std::string& customer = "");

// Writes `content` under a temporary name in `reqDir` and renames it to
// intpos.001, as clients do.
void writeRequest(const std::string& reqDir, const std::string& content);

std::string readFileOr(const std::string& path, const std::string& fallback = "");
bool fileExists(const std::string& path);
void writeFileNow(const std::string& path, const std::string& content);

// Waits until `path` exists with content that satisfies `accept` (any content
// when null); returns the content. Wakes on the directory's notifications.
std::optional<std::string> waitForFile(
    const std::string& path, const std::function<bool(const std::string&)>& accept = nullptr,
    std::chrono::milliseconds timeout = kWait);

// A file content that is exactly `expected`.
std::function<bool(const std::string&)> is(const std::string& expected);

// A file content that holds the line "key = value".
std::function<bool(const std::string&)> hasField(const std::string& key, const std::string& value);

// The "key = value" lines of a record's text, in order, line ends dropped.
std::vector<std::pair<std::string, std::string>> recordFields(const std::string& content);

// Whether `text` holds a match of the POSIX extended regular expression `ere`
// (anchor it with ^ and $ to match the whole text).
bool matchesPattern(const std::string& text, const std::string& ere);

// A log message that begins with `prefix` and goes on with a cause.
void expectCause(const std::optional<std::string>& message, const std::string& prefix);

#endif  // GP_TESTS_E2E_HARNESS_H_
