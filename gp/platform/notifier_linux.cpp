// The directory notifier on inotify. Next() blocks in read(2), so an idle
// watch costs no CPU.
#include <sys/inotify.h>
#include <unistd.h>

#include <deque>

#include "fs.h"
#include "notifier.h"
#include "posix_error.h"

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyNotifier final : public Notifier {
 public:
  explicit InotifyNotifier(int fd) : fd_(fd) {}
  ~InotifyNotifier() override { Close(); }

  Error Add(const std::string& dir) override {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0) return posixError("inotify_add_watch", dir, errno);
    dir_ = dir;
    wd_ = wd;
    return Error();
  }

  Notice Next() override {
    while (queue_.empty()) {
      if (fd_ < 0 || gone_) return Notice::EventsClosed();
      fill();
    }
    Notice notice = std::move(queue_.front());
    queue_.pop_front();
    return notice;
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void pushError(Error error, bool overflow) {
    queue_.push_back(Notice::Failure(std::move(error), overflow));
  }

  // Reads one batch of events into the queue.
  void fill() {
    alignas(inotify_event) char buf[64 * 1024];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) return;
      // A read that fails once will fail again: report it and stop.
      pushError(posixError("read inotify", "", errno), false);
      gone_ = true;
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
      pushError(Error::New("fila de eventos cheia: eventos perdidos"), true);
      return;
    }
    if (event.wd != wd_) return;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
      if (!gone_) {
        pushError(Error::New("diretório " + dir_ + " removido, movido ou desmontado"), false);
        gone_ = true;
      }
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

  int fd_;
  int wd_ = -1;
  std::string dir_;
  bool gone_ = false;  // the directory can no longer be watched
  std::deque<Notice> queue_;
};

}  // namespace

Error Notifier::Create(std::unique_ptr<Notifier>* out) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return posixError("inotify_init1", "", errno);
  *out = std::make_unique<InotifyNotifier>(fd);
  return Error();
}
