#include "fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "posix_error.h"

namespace {

// Owns a file descriptor.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close can be reported.
  int release() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error makeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : posixError("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_not_of('/');
  const size_t parentEnd = slash == std::string::npos ? 0 : path.find_last_of('/', slash);
  if (parentEnd != std::string::npos && parentEnd > 0) {
    Error err = makeDirs(path.substr(0, parentEnd));
    if (!err.ok()) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int errnum = errno;
    if (errnum == EEXIST && isDirectory(path)) return Error();
    return posixError("mkdir", path, errnum);
  }
  return Error();
}

Error readFile(const std::string& path, std::string* data) {
  // Without blocking: a FIFO under the name must not hold the caller in open().
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return posixError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return posixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": não é um arquivo regular");
  data->clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("read", path, errno);
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  return Error();
}

Error writeFile(const std::string& path, const std::string& data) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return posixError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  // A full disk may only show when the data is handed over at close.
  if (fd.release() != 0) return posixError("close", path, errno);
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return posixError("remove", path, errno);
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return posixError("rename " + from, to, errno);
  return Error();
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFileName(const std::string& a, const std::string& b) {
  return a == b;
}
