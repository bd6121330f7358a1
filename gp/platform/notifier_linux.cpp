// The directory notifier on inotify. Next() waits in poll(2) on the inotify
// descriptor, a timerfd set to the deadline and an eventfd that Close() from
// another thread signals (Close(), and Wake() for the messages of
// another thread), so an idle watch costs no CPU and a deadline is
// kept to the microsecond (a poll timeout would be stretched by timer slack).
// The directory's parent is watched too, for the directory leaving it. The
// signalfd of the stop signals, and while log lines wait the log's
// descriptor, are polled too.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "console_posix.h"
#include "fs.h"
#include "notifier.h"
#include "posix_error.h"
#include "signals_posix.h"

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// In an ancestor of a watched or guarded directory: its own move or removal.
constexpr uint32_t kAncestorMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// In the parent: the directory's name going away, or the parent itself.
constexpr uint32_t kParentMask =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int inotify, int wake, int timer)
      : inotify_(inotify), wake_(wake), timer_(timer) {}
  ~InotifyNotifier() override { Close(); }

  Error Add(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error::New("notificador fechado");
    const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask);
    if (wd < 0) return posixError("inotify_add_watch", dir, errno);
    dir_ = dir;
    wd_ = wd;
    watchParent();
    return guardAncestors(dir);
  }

  Error Guard(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error::New("notificador fechado");
    // The directory itself too: renamed, it leaves the clients' reach as its
    // ancestors would take it. Its removal is heard in its parent: the
    // directory's own event waits for the last descriptor of it to close,
    // and the manager holds one.
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return posixError("realpath", dir, errno);
    const std::string path = real;
    ::free(real);
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kAncestorMask | IN_MASK_ADD);
    if (wd < 0) return posixError("inotify_add_watch", path, errno);
    ancestors_[wd] = path;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash + 1 < path.size()) {
      const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      const int parentWd = ::inotify_add_watch(
          inotify_.get(), parent.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MASK_ADD);
      if (parentWd < 0) return posixError("inotify_add_watch", parent, errno);
      guarded_.emplace(parentWd, path.substr(slash + 1));
      guardedParents_[parentWd] = parent;
    }
    return guardAncestors(dir);
  }

  Notice Next(Time deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        Notice notice = std::move(queue_.front());
        queue_.pop_front();
        return notice;
      }
      if (closed_ || gone_) return Notice::EventsClosed();
      const bool past = deadline <= std::chrono::steady_clock::now();
      const Error armed = past ? Error() : arm(deadline);
      if (!armed.ok()) {
        fail(armed);
        continue;
      }
      pollfd fds[5] = {{inotify_.get(), POLLIN, 0},
                       {wake_.get(), POLLIN, 0},
                       {timer_.get(), POLLIN, 0},
                       {stopSignalDescriptor(), POLLIN, 0},
                       {logWaiting_ ? logDescriptor() : -1, POLLOUT, 0}};
      waiting_ = true;
      lock.unlock();
      const int rc = ::poll(fds, 5, past ? 0 : -1);
      const int pollErrno = errno;
      lock.lock();
      waiting_ = false;
      if (closed_) {
        release();
        return Notice::EventsClosed();
      }
      if (rc < 0) {
        if (pollErrno != EINTR) fail(posixError("poll", "", pollErrno));
        continue;
      }
      if (fds[0].revents != 0) fill();
      if (fds[1].revents != 0) {
        // Wake() counts up; one read takes every wake so far.
        uint64_t count = 0;
        if (::read(wake_.get(), &count, sizeof count) == sizeof count) {
          queue_.push_back(Notice::Message());
        }
      }
      if (fds[3].revents != 0) {
        const std::string signal = readStopSignal();
        if (!signal.empty()) queue_.push_back(Notice::Stop(signal));
      }
      // Writable, or in error: either way the log has something to learn.
      if (fds[4].revents != 0) {
        logWaiting_ = false;
        queue_.push_back(Notice::LogReady());
      }
      if (!queue_.empty()) continue;
      if (past || fds[2].revents != 0 || deadline <= std::chrono::steady_clock::now()) {
        return Notice::Timeout();
      }
    }
  }

  void WatchLog(bool waiting) override {
    std::lock_guard<std::mutex> lock(mu_);
    logWaiting_ = waiting;
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
      // Only at the eventfd's maximum count, which a read resets long before.
    }
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (waiting_) {
      // Next() lets the descriptors go on its way out.
      const uint64_t one = 1;
      if (::write(wake_.get(), &one, sizeof one) < 0) {
        // An eventfd only refuses at its maximum count, which this never reaches.
      }
    } else {
      release();
    }
  }

 private:
  // Sets the timer to fire at `deadline` (CLOCK_MONOTONIC, as steady_clock
  // is here), or disarms it for kNever.
  Error arm(Time deadline) {
    // A loop that waits again for the same deadline (most waits while a
    // request is being written) leaves the timer as it is.
    if (deadline == armed_) return Error();
    itimerspec when{};
    if (deadline != kNever) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
      when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
      return posixError("timerfd_settime", "", errno);
    }
    armed_ = deadline;
    return Error();
  }

  // Best effort: where the parent is renamed or removed, the directory goes
  // with it out of the clients' reach, and only the parent hears of that.
  // Higher ancestors are not watched.
  void watchParent() {
    char* real = ::realpath(dir_.c_str(), nullptr);
    if (real == nullptr) return;
    const std::string path = real;
    ::free(real);
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return;  // the root
    name_ = path.substr(slash + 1);
    parent_ = slash == 0 ? "/" : path.substr(0, slash);
    parentWd_ = ::inotify_add_watch(inotify_.get(), parent_.c_str(), kParentMask);
  }

  // Watches every ancestor of `dir` for its own move or removal: no polling,
  // and every level, not only the parent.
  Error guardAncestors(const std::string& dir) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return posixError("realpath", dir, errno);
    std::string path = real;
    ::free(real);
    for (;;) {
      const size_t slash = path.find_last_of('/');
      if (slash == std::string::npos || path == "/") break;
      path = slash == 0 ? "/" : path.substr(0, slash);
      if (path == "/") break;  // the root is neither moved nor removed
      // Added to what is watched there already (the parent's own watch).
      const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kAncestorMask | IN_MASK_ADD);
      if (wd < 0) return posixError("inotify_add_watch", path, errno);
      ancestors_[wd] = path;
    }
    return Error();
  }

  // Reports an error after which nothing more can be watched.
  void fail(Error error) {
    queue_.push_back(Notice::Failure(std::move(error), false));
    gone_ = true;
  }

  // Reads what inotify has; never blocks (the descriptor is non-blocking).
  void fill() {
    alignas(inotify_event) char buf[64 * 1024];
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      // A read that fails once will fail again: report it and stop.
      fail(posixError("read inotify", "", errno));
      return;
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      translate(*event);
    }
  }

  void translate(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      queue_.push_back(
          Notice::Failure(Error::New("fila de eventos cheia: eventos perdidos"), true));
      return;
    }
    // Another directory renamed onto its name replaces it as a removal does.
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0 && event.len > 0) {
      const auto names = guarded_.equal_range(event.wd);
      for (auto name = names.first; name != names.second; ++name) {
        if (name->second != event.name) continue;
        const std::string& parent = guardedParents_[event.wd];
        pushGone(parent == "/" ? "/" + name->second : parent + "/" + name->second,
                 (event.mask & IN_MOVED_FROM) != 0 ? IN_MOVE_SELF : IN_DELETE_SELF);
      }
    }
    if (event.wd != wd_) {
      const auto ancestor = ancestors_.find(event.wd);
      if (ancestor != ancestors_.end() && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        pushGone(ancestor->second, event.mask);
      }
    }
    if (event.wd == parentWd_ && parentWd_ >= 0) {
      const bool nameGone = (event.mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0 &&
                            event.len > 0 && name_ == event.name;
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        pushGone(parent_, event.mask);
      } else if (nameGone) {
        pushGone(dir_, (event.mask & IN_DELETE) != 0 ? IN_DELETE_SELF : IN_MOVE_SELF);
      }
      return;
    }
    if (event.wd != wd_) return;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
      pushGone(dir_, event.mask);
      return;
    }
    if (event.len == 0) return;
    unsigned kinds = 0;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreated;
    if (event.mask & IN_MODIFY) kinds |= kWritten;
    if (event.mask & IN_DELETE) kinds |= kRemoved;
    if (event.mask & IN_MOVED_FROM) kinds |= kMovedAway;
    if (kinds == 0) return;
    queue_.push_back(Notice::Change(joinPath(dir_, event.name), kinds));  // name is NUL-padded
  }

  // `mask`: what inotify said happened to `path`.
  void pushGone(const std::string& path, uint32_t mask) {
    if (gone_) return;
    const char* what = "removido, movido ou desmontado";
    if (mask & IN_MOVE_SELF) {
      what = "movido ou renomeado";
    } else if (mask & IN_DELETE_SELF) {
      what = "removido";
    } else if (mask & IN_UNMOUNT) {
      what = "desmontado";
    }
    fail(Error::New("diretório " + path + " " + what));
  }

  // REQUIRES: no thread waiting in poll().
  void release() {
    inotify_.reset();
    timer_.reset();
    wake_.reset();
  }

  std::mutex mu_;  // guards everything below; Next() lets go of it only to wait
  Fd inotify_;
  Fd wake_;
  Fd timer_;
  Time armed_ = kNever;  // what timer_ is set to; it starts disarmed
  int wd_ = -1;
  int parentWd_ = -1;  // the parent's watch, or -1
  std::string dir_;
  std::string name_;                      // the directory's name in its parent
  std::string parent_;                    // the parent's real path
  std::map<int, std::string> ancestors_;  // watches of ancestors, and their paths
  // Watches of the parents of guarded directories: the names guarded in
  // each, and each parent's real path.
  std::multimap<int, std::string> guarded_;
  std::map<int, std::string> guardedParents_;
  bool waiting_ = false;  // a thread waits in poll() without mu_
  bool closed_ = false;
  bool gone_ = false;        // the directory can no longer be watched
  bool logWaiting_ = false;  // poll the log's descriptor for room
  std::deque<Notice> queue_;
};

}  // namespace

Error Notifier::Create(std::unique_ptr<Notifier>* out) {
  // The log's own description, which Next() polls, is opened now rather than
  // with the first line: the start's checks then count it among what the
  // manager holds.
  logDescriptor();
  Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotify.get() < 0) return posixError("inotify_init1", "", errno);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return posixError("eventfd", "", errno);
  Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (timer.get() < 0) return posixError("timerfd_create", "", errno);
  *out = std::make_unique<InotifyNotifier>(inotify.release(), wake.release(), timer.release());
  return Error();
}
