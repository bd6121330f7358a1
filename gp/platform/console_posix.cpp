#include "console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console_posix.h"

namespace {

// How writes to the log are kept from waiting on its reader.
enum class Guard {
  kNone,      // a file (or a description of our own opened O_NONBLOCK): writes return
  kSocket,    // send() with MSG_DONTWAIT
  kPollFirst  // a pipe we could not reopen: poll, then at most PIPE_BUF bytes
};

struct LogOutput {
  int fd = STDERR_FILENO;
  Guard guard = Guard::kNone;
};

// O_NONBLOCK on descriptor 2 itself would be set on the file description it
// shares with the shell and every other process started from it (the
// shell's terminal would then fail its reads with EAGAIN). Opening the pipe
// or terminal again through /proc gives a description of the log's own, and
// O_NONBLOCK set there touches nobody else. A file never makes a writer
// wait on a reader, and is written as it is (reopened, it would lose its
// offset).
LogOutput openLogOutput() {
  LogOutput out;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return out;
  if (S_ISSOCK(st.st_mode)) {
    out.guard = Guard::kSocket;
    return out;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return out;
  const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    out.fd = fd;
    return out;
  }
  out.guard = S_ISFIFO(st.st_mode) ? Guard::kPollFirst : Guard::kNone;
  return out;
}

const LogOutput& logOutput() {
  static const LogOutput output = openLogOutput();
  return output;
}

// Writes `text` whole to `fd`, waiting if need be; whether all of it went.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int logDescriptor() {
  return logOutput().fd;
}

void writeStderr(const std::string& text) {
  writeAll(STDERR_FILENO, text);  // a failure has nowhere left to be reported
}

bool writeStdout(const std::string& text) {
  return writeAll(STDOUT_FILENO, text);
}

long writeStderrNow(const char* data, size_t size) {
  const LogOutput& out = logOutput();
  for (;;) {
    ssize_t n = 0;
    if (out.guard == Guard::kSocket) {
      n = ::send(out.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (out.guard == Guard::kPollFirst) {
        pollfd pfd{out.fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 0) == 0) return 0;
        // A pipe with room takes PIPE_BUF bytes without waiting.
        size = std::min<size_t>(size, PIPE_BUF);
      }
      n = ::write(out.fd, data, size);
    }
    if (n >= 0) return static_cast<long>(n);
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:  // EWOULDBLOCK on Linux
        return 0;
      case EPIPE:
      case EBADF:
      case ECONNRESET:
        return kStderrGone;
      default:
        return static_cast<long>(size);  // a full disk: the text is lost
    }
  }
}

bool drainStderr(std::chrono::steady_clock::time_point deadline) {
  (void)deadline;
  return true;
}
