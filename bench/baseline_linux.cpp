// The yardstick for the benchmark: the least a responder can do under the same
// 50 ms debounce. One thread, one epoll set holding an inotify watch on the
// request directory and one timerfd. Each change to "intpos.001" re-arms the
// timer; when it expires the file is read and deleted and, for an ATV, the
// status reply is placed the way the manager places it (empty temporary file,
// content, rename).
//
//   gp-baseline REQDIR RESPDIR
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Must stay below one second, because it goes into tv_nsec with tv_sec left at zero.
constexpr long kDebounceNs = 50L * 1000 * 1000;
// IN_ONLYDIR makes the watch fail when REQDIR is not a directory. The deletion and move-away
// events are received too, but main's mask test drops them.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The loop leaves n at 0 at end of file and at -1 on a read error, so a read that breaks off
// returns false even though `out` may already hold some bytes.
bool readWhole(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// A short write counts as failure, and so does a failing close. Empty data writes zero bytes and
// succeeds, which is how answer creates the empty temporary file.
bool writeWhole(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

// The value of `key` in a record of "key = value" lines, without its CR.
std::string field(const std::string& record, const std::string& key) {
  const std::string head = key + " = ";
  size_t at = 0;
  while (at < record.size()) {
    const size_t end = record.find('\n', at);
    const size_t stop = end == std::string::npos ? record.size() : end;
    // Matches only at the start of a line, so a key inside a value is not found. With "000-000 =
    // ATV\r\n" and key 000-000, head is 10 long, stop is 14, the CR moves valueEnd to 13, and
    // substr(10, 3) gives ATV.
    if (record.compare(at, head.size(), head) == 0) {
      size_t valueEnd = stop;
      if (valueEnd > at && record[valueEnd - 1] == '\r') --valueEnd;
      return record.substr(at + head.size(), valueEnd - at - head.size());
    }
    at = stop + 1;
  }
  return "";
}

// Deletes a request once it has been read, whether or not it gets a reply; one that could not be
// read stays until a later change re-arms the timer.
void answer(const std::string& reqPath, const std::string& respDir) {
  std::string request;
  if (!readWhole(reqPath, &request)) return;
  ::unlink(reqPath.c_str());
  if (field(request, "000-000") != "ATV") return;
  const std::string reply =
      "000-000 = ATV\r\n001-000 = " + field(request, "001-000") + "\r\n999-999 = 0\r\n";
  const std::string temp = respDir + "/intpos.temp";
  if (!writeWhole(temp, "") || !writeWhole(temp, reply) ||
      ::rename(temp.c_str(), (respDir + "/intpos.sts").c_str()) != 0) {
    std::fprintf(stderr, "baseline: reply: %s\n", std::strerror(errno));
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "baseline: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gp-baseline REQDIR RESPDIR\n");
    return 2;
  }
  const std::string reqDir = argv[1];
  const std::string respDir = argv[2];
  const std::string reqPath = reqDir + "/intpos.001";

  const int notifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notifyFd < 0) return fail("inotify_init1");
  if (::inotify_add_watch(notifyFd, reqDir.c_str(), kWatchMask) < 0) return fail("watch");
  const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timerFd < 0) return fail("timerfd_create");
  const int pollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (pollFd < 0) return fail("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = notifyFd;
  if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, notifyFd, &ev) != 0) return fail("epoll_ctl");
  ev.data.fd = timerFd;
  if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, timerFd, &ev) != 0) return fail("epoll_ctl");

  // it_interval stays zero, so each arming gives one expiry.
  itimerspec debounce{};
  debounce.it_value.tv_nsec = kDebounceNs;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    epoll_event ready[2];
    const int n = ::epoll_wait(pollFd, ready, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.fd == timerFd) {
        uint64_t expirations;
        // If a change handled earlier in this batch re-armed the timer, the old expiry is gone and
        // this non-blocking read fails with EAGAIN; the answer then waits for the new expiry.
        if (::read(timerFd, &expirations, sizeof expirations) == sizeof expirations) {
          answer(reqPath, respDir);
        }
        continue;
      }
      ssize_t got;
      while ((got = ::read(notifyFd, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
          // len counts the name with its padding, so this lands on the next record. Stepping
          // before the filters lets their `continue` move on.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0 || std::strcmp(event->name, "intpos.001") != 0) continue;
          // Drops the IN_DELETE caused by answer's own unlink, which would otherwise re-arm the
          // timer for a file already gone.
          if ((event->mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY)) == 0) continue;
          ::timerfd_settime(timerFd, 0, &debounce, nullptr);
        }
      }
    }
  }
}
