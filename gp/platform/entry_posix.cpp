// Arguments on this platform are already UTF-8 (or bytes passed through).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "../main.h"

int main(int argc, char** argv) {
  // A descriptor 0 to 2 left closed by the parent would be the next file
  // opened, and log lines written to "standard error" would land in it, a
  // reply perhaps. The null device takes each such place; in order, so that
  // open() gives the lowest one free, which is the one closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR | O_NOCTTY) != fd) return 1;  // nowhere to say so
  }
  // A log whose reader has gone (`gp ... | head`) must not end the process:
  // the write fails, and the line is dropped.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return gpMain(args);
}
