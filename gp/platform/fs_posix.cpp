#include "fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What stands at `path` instead of a regular file, as an error.
Error notRegular(const std::string& path, mode_t mode) {
  const char* kind = "de outro tipo";
  if (S_ISLNK(mode)) {
    kind = "um link simbólico";
  } else if (S_ISDIR(mode)) {
    kind = "um diretório";
  } else if (S_ISFIFO(mode)) {
    kind = "um FIFO";
  } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
    kind = "um dispositivo";
  } else if (S_ISSOCK(mode)) {
    kind = "um socket";
  }
  return Error::New(path + " é " + kind + ", não um arquivo regular");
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

Error takeFile(const std::string& from, const std::string& to) {
  // Looked at without following a link: a FIFO, a device or a link to one
  // must not be opened, and a link to a file the clients may not read must
  // not have that file read and echoed.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return posixError("lstat", from, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(from, st.st_mode);
  clearEntry(to);
  if (::rename(from.c_str(), to.c_str()) == 0) return Error();
  const int errnum = errno;
  // Still there after the clearing: a directory with files, an immutable or
  // append-only file.
  struct stat target {};
  const bool blocked = errnum != ENOENT && ::lstat(to.c_str(), &target) == 0;
  return posixError("rename " + from, to, errnum,
                    blocked            ? Error::Code::kBlocked
                    : errnum == ENOENT ? Error::Code::kNotFound
                                       : Error::Code::kOther);
}

Error clearEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  const int errnum = errno;
  if (errnum != EISDIR && errnum != EPERM) return posixError("remove", path, errnum);
  if (::rmdir(path.c_str()) != 0) return posixError("remove", path, errno);
  return Error();
}

Error removeEmptyDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return posixError("rmdir", path, errno);
  return Error();
}

Error readFile(const std::string& path, size_t limit, std::string* data) {
  // Without blocking: a FIFO under the name must not hold the caller in open().
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0) return posixError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return posixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  data->clear();
  char buf[8192];
  while (data->size() < limit) {
    const size_t want = std::min(sizeof buf, limit - data->size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("read", path, errno);
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  return Error();
}

Error createNewFile(const std::string& path, const std::string& data, bool* created) {
  *created = false;
  ScopedFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    const int errnum = errno;
    return posixError("open", path, errnum,
                      errnum == EEXIST   ? Error::Code::kBlocked
                      : errnum == ENOENT ? Error::Code::kNotFound
                                         : Error::Code::kOther);
  }
  *created = true;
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

Error renameNoReplace(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return posixError("lstat", from, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(from, st.st_mode);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return posixError("rename " + from, to, errno);
  }
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return posixError("rename " + from, to, errno);
  return Error();
}

Error lockDirectory(const std::string& dir, bool* taken) {
  *taken = false;
  // flock() on the directory itself: released only when the process ends,
  // and the same lock whatever name the directory is reached by.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posixError("open", dir, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int errnum = errno;
    ::close(fd);
    if (errnum == EWOULDBLOCK) return Error();
    return posixError("flock", dir, errnum);
  }
  *taken = true;  // fd stays open: the lock with it
  return Error();
}

Error fileStamp(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
  stamp->id = static_cast<unsigned long long>(st.st_ino) ^
              (static_cast<unsigned long long>(st.st_dev) << 48);
  stamp->size = static_cast<unsigned long long>(st.st_size);
  // Not the status change time: moving the file (taking it, putting it
  // back) sets that.
  stamp->changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return Error();
}

Error sameDirectory(const std::string& a, const std::string& b, bool* same) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0) return posixError("stat", a, errno);
  if (::stat(b.c_str(), &second) != 0) return posixError("stat", b, errno);
  *same = first.st_dev == second.st_dev && first.st_ino == second.st_ino;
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
