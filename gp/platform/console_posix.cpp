#include "console.h"

#include <unistd.h>

#include <cerrno>

void writeStderr(const std::string& line) {
  // One write(2) per line keeps lines whole; loop only for short writes.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    done += static_cast<size_t>(n);
  }
}
