// Watches one directory (its files, not subdirectories) and reports changes.
// One implementation per platform; the watch loop sees only this interface.
#ifndef GP_PLATFORM_NOTIFIER_H_
#define GP_PLATFORM_NOTIFIER_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "../error.h"

// Kinds of change, combined as a bit set.
enum ChangeKind : unsigned {
  kCreated = 1u << 0,  // also a file renamed into the directory
  kWritten = 1u << 1,
  kRemoved = 1u << 2,
  kMovedAway = 1u << 3,  // renamed out of the directory or to another name
};

// One item from the notifier: a change, an error, or the end of one of its two
// queues.
struct Notice {
  enum class Type {
    kEvent,         // `path` and `kinds` are set
    kError,         // `error` is set; the notifier goes on
    kEventsClosed,  // no further events will come
    kErrorsClosed,  // no further errors will come
    kTimeout,       // the deadline given to Next() passed first
    kLogReady,      // standard error can take more of the log (see WatchLog)
    kStop,          // a stop was asked for from outside; `signal` names it
    kMessage,       // Wake() was called: messages from another thread wait
  };
  Type type = Type::kEvent;
  std::string path;    // the watched directory joined with the file's name
  unsigned kinds = 0;  // ChangeKind bits
  Error error;
  // With kError: changes were dropped (the notifier's buffer overflowed), so
  // any file in the directory may have changed unseen.
  bool overflow = false;
  std::string signal;  // with kStop: "SIGTERM", "Ctrl+C", ...

  static Notice Change(std::string path, unsigned kinds) {
    Notice notice;
    notice.path = std::move(path);
    notice.kinds = kinds;
    return notice;
  }
  static Notice Failure(Error error, bool overflow) {
    Notice notice;
    notice.type = Type::kError;
    notice.error = std::move(error);
    notice.overflow = overflow;
    return notice;
  }
  static Notice EventsClosed() {
    Notice notice;
    notice.type = Type::kEventsClosed;
    return notice;
  }
  static Notice Timeout() {
    Notice notice;
    notice.type = Type::kTimeout;
    return notice;
  }
  static Notice LogReady() {
    Notice notice;
    notice.type = Type::kLogReady;
    return notice;
  }
  static Notice Message() {
    Notice notice;
    notice.type = Type::kMessage;
    return notice;
  }
  static Notice Stop(std::string signal) {
    Notice notice;
    notice.type = Type::kStop;
    notice.signal = std::move(signal);
    return notice;
  }
};

class Notifier {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A deadline that never passes.
  static constexpr Time kNever = Time::max();

  // The label that names the notifier in its errors and in warnings.
  static constexpr const char* kLabel = "notificador";

  static Error Create(std::unique_ptr<Notifier>* out);
  virtual ~Notifier() = default;

  virtual Error Add(const std::string& dir) = 0;

  // Also ends the watch (an error naming the path and what happened, then
  // kEventsClosed) when `dir` or an ancestor of it is renamed or removed:
  // `dir` would leave the clients' reach. Where the platform keeps
  // ancestors in place instead (Windows on NTFS, while holdDirectory() holds
  // `dir`), or cannot tell, there is nothing to do.
  virtual Error Guard(const std::string& dir) {
    (void)dir;
    return Error();
  }

  // Waits for the next notice until `deadline` (a steady_clock time), and
  // returns kTimeout when it passes first; a deadline already past only
  // collects what is waiting. Once the directory itself is gone (deleted,
  // moved, unmounted) an error is reported and then kEventsClosed. A stop
  // signal caught by catchStopSignals() (platform/signals.h) is reported as
  // kStop.
  virtual Notice Next(Time deadline) = 0;

  // While `waiting` (log lines wait for standard error), Next() also returns
  // kLogReady once standard error can take more (or its reader has gone).
  virtual void WatchLog(bool waiting) { (void)waiting; }

  // Makes Next() return kMessage, at once if it waits; from any thread. Wakes
  // that come before Next() takes them are one kMessage. Does nothing once
  // closed.
  virtual void Wake() = 0;

  // Ends the watch and releases the directory. Idempotent; the destructor
  // calls it. May be called from another thread while Next() waits: that
  // wakes it, and it returns kEventsClosed.
  virtual void Close() = 0;
};

#endif  // GP_PLATFORM_NOTIFIER_H_
