#include "fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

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
  // Closes the descriptor held, and holds `fd` instead.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over to the caller.
  int take() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, so that a failing close can be reported.
  int release() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Directories held open by holdDirectory(): a name directly in one of them is
// resolved under its descriptor, not by its path, so that a directory (or an
// ancestor) renamed, removed, or swapped for a link does not send the file
// elsewhere.
struct HeldDirectory {
  std::string given;  // exactly as given
  int fd;
};

std::vector<HeldDirectory>& heldDirectories() {
  static std::vector<HeldDirectory> held;
  return held;
}

std::function<void(const std::string&)>& squatterReport() {
  static std::function<void(const std::string&)> report;
  return report;
}

// Where `path` is resolved: a held directory's descriptor and the name in it,
// or the current directory and the path itself.
struct At {
  int dir;
  std::string name;
  const char* c_str() const { return name.c_str(); }
};

// The held directory of `path` when it is joinPath(given, name) for a held
// directory as given: the spelling of the directory (trailing slashes, ".",
// "..", links) is compared as it was given, never resolved again.
At at(const std::string& path) {
  for (const HeldDirectory& held : heldDirectories()) {
    if (held.given.empty() || path.compare(0, held.given.size(), held.given) != 0) continue;
    size_t name = held.given.size();
    if (held.given.back() != '/') {
      if (name >= path.size() || path[name] != '/') continue;
      name++;
    }
    if (name < path.size() && path.find('/', name) == std::string::npos) {
      return At{held.fd, path.substr(name)};
    }
  }
  return At{AT_FDCWD, path};
}

// The descriptor held for `dir` as given, or -1.
int heldFd(const std::string& dir) {
  for (const HeldDirectory& held : heldDirectories()) {
    if (held.given == dir) return held.fd;
  }
  return -1;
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

void reportSquatter(const std::string& text) {
  if (squatterReport()) squatterReport()(text);
}

// A name of our own beside `name` for what is moved aside: nobody can have
// planted it in advance, and a second one in the same nanosecond differs.
std::string asideName(const std::string& name) {
  static unsigned long long count = 0;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long stamp = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                                   static_cast<unsigned long long>(now.tv_nsec) + count++;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".aside.%llx", stamp);
  return name + suffix;
}

// Clears `entry` (seen as `st`) away: a link removed, anything else moved
// aside in its directory. Reported.
Error clearNonRegular(const At& entry, const std::string& path, const struct stat& st) {
  const std::string what = notRegular(path, st.st_mode).message();
  if (S_ISLNK(st.st_mode)) {
    if (::unlinkat(entry.dir, entry.c_str(), 0) != 0) return posixError("remove", path, errno);
    reportSquatter(what + ": removido");
    return Error();
  }
  for (int attempt = 0;; attempt++) {
    const std::string aside = asideName(entry.name);
    if (::renameat2(entry.dir, entry.c_str(), entry.dir, aside.c_str(), RENAME_NOREPLACE) == 0) {
      // The new name beside the old one, spelt as the caller spelt the path.
      std::string text = what;
      text += ": posto de lado como ";
      text += path.substr(0, path.size() - entry.name.size());
      text += aside;
      reportSquatter(text);
      return Error();
    }
    if (errno != EEXIST || attempt == 8) return posixError("rename " + path, aside, errno);
  }
}

// Whether a link `link` in the directory `dir` may be followed: no other user
// could have put it there (the rule of the kernel's protected_symlinks).
bool trustedLink(const struct stat& dir, const struct stat& link) {
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && (link.st_uid == ::geteuid() || link.st_uid == dir.st_uid);
}

// Opens the directory `path`, one component at a time from the root (or the
// current directory), creating the missing ones when `create`: a link on the
// way is followed only where trustedLink() says, and nothing is created
// through one a user could have planted.
Error openDirectory(const std::string& path, bool create, int* out) {
  const std::string start = !path.empty() && path[0] == '/' ? "/" : ".";
  int cur = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return posixError("open", start, errno);
  ScopedFd walking(cur);
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t slash = path.find('/', pos);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    const std::string reached = path.substr(0, end);  // as the caller spelt it
    int next = -1;
    for (int attempt = 0; next < 0; attempt++) {
      struct stat st {};
      if (::fstatat(walking.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int errnum = errno;
        // Made and then taken away again, over and over: given up.
        if (errnum != ENOENT || !create || attempt == 8) {
          return posixError("open", reached, errnum);
        }
        if (::mkdirat(walking.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
          return posixError("mkdir", reached, errno);
        }
      } else if (S_ISLNK(st.st_mode)) {
        struct stat dir {};
        if (::fstat(walking.get(), &dir) != 0) return posixError("stat", reached, errno);
        if (!trustedLink(dir, st)) {
          return Error::New(reached +
                            " é um link simbólico num diretório em que outros usuários escrevem: "
                            "não seguido");
        }
        next = ::openat(walking.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return posixError("open", reached, errno);
      } else if (!S_ISDIR(st.st_mode)) {
        return posixError("open", reached, ENOTDIR);
      } else {
        next =
            ::openat(walking.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Swapped for a link since it was looked at: looked at again.
        if (next < 0 && (errno != ELOOP || attempt == 8)) {
          return posixError("open", reached, errno);
        }
      }
    }
    walking.reset(next);
  }
  *out = walking.take();
  return Error();
}

// A regular file must stand at `path` (`file` in its directory), looked at
// without following a link: a FIFO, a device or a link to one must not be
// opened or moved.
Error expectRegular(const At& file, const std::string& path) {
  struct stat st {};
  if (::fstatat(file.dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return posixError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  return Error();
}

}  // namespace

Error makeDirs(const std::string& path) {
  int fd = -1;
  Error err = openDirectory(path, true, &fd);
  if (err.ok()) ::close(fd);
  return err;
}

void reportClearedSquatters(std::function<void(const std::string&)> report) {
  squatterReport() = std::move(report);
}

Error clearSquatter(const std::string& path) {
  const At entry = at(path);
  struct stat st {};
  if (::fstatat(entry.dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return posixError("lstat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return Error::New(path + " é um arquivo regular");
  return clearNonRegular(entry, path, st);
}

Error takeFile(const std::string& from, const std::string& to) {
  // Looked at without following a link: a FIFO, a device or a link to one
  // must not be opened, and a link to a file the clients may not read must
  // not have that file read and echoed; nor a second name of such a file.
  const At source = at(from);
  const At target = at(to);
  struct stat st {};
  if (::fstatat(source.dir, source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return posixError("lstat", from, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    Error err;
    if (S_ISREG(st.st_mode)) {
      err = ::unlinkat(source.dir, source.c_str(), 0) == 0 ? Error()
                                                           : posixError("remove", from, errno);
      if (err.ok()) {
        reportSquatter(from + " tem " + std::to_string(st.st_nlink) +
                       " nomes (link físico), não é lido: removido");
      }
    } else {
      err = clearNonRegular(source, from, st);
    }
    if (!err.ok()) return Error::Wrap(notRegular(from, st.st_mode).message(), err);
    return Error::New(from + " posto de lado", Error::Code::kNotFound);
  }
  clearEntry(to);
  if (::renameat(source.dir, source.c_str(), target.dir, target.c_str()) == 0) return Error();
  const int errnum = errno;
  // Still there after the clearing: a directory with files, an immutable or
  // append-only file.
  struct stat standing {};
  const bool blocked = errnum != ENOENT &&
                       ::fstatat(target.dir, target.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0;
  return posixError("rename " + from, to, errnum,
                    blocked            ? Error::Code::kBlocked
                    : errnum == ENOENT ? Error::Code::kNotFound
                                       : Error::Code::kOther);
}

Error clearEntry(const std::string& path) {
  const At entry = at(path);
  if (::unlinkat(entry.dir, entry.c_str(), 0) == 0) return Error();
  const int errnum = errno;
  if (errnum != EISDIR && errnum != EPERM) return posixError("remove", path, errnum);
  if (::unlinkat(entry.dir, entry.c_str(), AT_REMOVEDIR) != 0) {
    return posixError("remove", path, errno);
  }
  return Error();
}

Error removeEmptyDirectory(const std::string& path) {
  const At entry = at(path);
  if (::unlinkat(entry.dir, entry.c_str(), AT_REMOVEDIR) != 0) {
    return posixError("rmdir", path, errno);
  }
  return Error();
}

Error readFile(const std::string& path, size_t limit, std::string* data) {
  // Without blocking: a FIFO under the name must not hold the caller in open().
  const At file = at(path);
  ScopedFd fd(
      ::openat(file.dir, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0) return posixError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return posixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  if (st.st_nlink > 1) {
    return Error::New(path + " tem " + std::to_string(st.st_nlink) + " nomes (link físico)");
  }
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

Error NewFile::Create(const std::string& path, std::unique_ptr<NewFile>* file) {
  const At where = at(path);
  const int fd = ::openat(where.dir, where.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int errnum = errno;
    return posixError("open", path, errnum,
                      errnum == EEXIST   ? Error::Code::kBlocked
                      : errnum == ENOENT ? Error::Code::kNotFound
                                         : Error::Code::kOther);
  }
  file->reset(new NewFile(path, fd));
  return Error();
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error NewFile::Write(const std::string& data) {
  if (handle_ < 0) return Error::New("write " + path + ": já fechado");
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error NewFile::Close() {
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  // A full disk may only show when the data is handed over at close.
  if (fd >= 0 && ::close(fd) != 0) return posixError("close", path, errno);
  return Error();
}

Error createNewFile(const std::string& path, const std::string& data, bool* created) {
  *created = false;
  std::unique_ptr<NewFile> file;
  Error err = NewFile::Create(path, &file);
  if (!err.ok()) return err;
  *created = true;
  err = file->Write(data);
  if (!err.ok()) return err;
  return file->Close();
}

Error removeFile(const std::string& path) {
  const At file = at(path);
  if (::unlinkat(file.dir, file.c_str(), 0) != 0) return posixError("remove", path, errno);
  return Error();
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  const At source = at(from);
  const At target = at(to);
  Error err = expectRegular(source, from);
  if (!err.ok()) return err;
  struct stat standing {};
  if (::fstatat(target.dir, target.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(standing.st_mode)) {
    // A squatter, not a newer request: it goes, so that the request keeps its name.
    clearNonRegular(target, to, standing);
  }
  if (::renameat2(source.dir, source.c_str(), target.dir, target.c_str(), RENAME_NOREPLACE) != 0) {
    return posixError("rename " + from, to, errno);
  }
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to) {
  const At source = at(from);
  const At target = at(to);
  if (::renameat(source.dir, source.c_str(), target.dir, target.c_str()) != 0) {
    return posixError("rename " + from, to, errno);
  }
  return Error();
}

Error holdDirectory(const std::string& dir) {
  int fd = -1;
  Error err = openDirectory(dir, false, &fd);
  if (!err.ok()) return err;
  heldDirectories().push_back(HeldDirectory{dir, fd});
  // cppcheck-suppress resourceLeak ; held for the process's life
  return Error();
}

Error listDirectory(const std::string& dir, size_t limit, std::vector<std::string>* names,
                    bool* more) {
  names->clear();
  *more = false;
  int fd = -1;
  const int held = heldFd(dir);
  if (held >= 0) {
    // A description of its own: readdir() moves its offset, and the held
    // descriptor is shared by every other use of the directory.
    fd = ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return posixError("open", dir, errno);
  } else {
    Error err = openDirectory(dir, false, &fd);
    if (!err.ok()) return err;
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return posixError("opendir", dir, errnum);
  }
  Error err;
  for (size_t count = 0;; count++) {
    errno = 0;
    // The stream is this call's own: readdir() is safe on it (readdir_r() is
    // obsolete).
    // cppcheck-suppress readdirCalled
    const dirent* entry = ::readdir(stream);  // NOLINT(concurrency-mt-unsafe)
    if (entry == nullptr) {
      if (errno != 0) err = posixError("readdir", dir, errno);
      break;
    }
    if (count == limit) {
      *more = true;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(stream);
  return err;
}

namespace {

// Opens (creating it when missing) the directory of the process's locks: one
// that only its user may write, so that nobody else can take a lock there.
Error openLockDirectory(int* out, std::string* where) {
  const uid_t uid = ::geteuid();
  const char* runtime = ::secure_getenv("XDG_RUNTIME_DIR");
  if (uid == 0) {
    *where = "/run/tolvenk-gp";
  } else if (runtime != nullptr && runtime[0] == '/') {
    *where = std::string(runtime) + "/tolvenk-gp";
  } else {
    *where = "/tmp/tolvenk-gp-" + std::to_string(uid);
  }
  if (::mkdir(where->c_str(), 0700) != 0 && errno != EEXIST) {
    return posixError("mkdir", *where, errno);
  }
  ScopedFd fd(::open(where->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return posixError("open", *where, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return posixError("stat", *where, errno);
  if (st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::New(*where + " não é só do usuário " + std::to_string(uid) +
                      ": outro usuário poderia tomar o bloqueio");
  }
  *out = fd.take();
  return Error();
}

}  // namespace

Error lockDirectory(const std::string& dir, bool* taken) {
  *taken = false;
  const int held = heldFd(dir);
  ScopedFd opened(held >= 0 ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int dirFd = held >= 0 ? held : opened.get();
  if (dirFd < 0) return posixError("open", dir, errno);
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return posixError("stat", dir, errno);
  int lockDirFd = -1;
  std::string where;
  Error err = openLockDirectory(&lockDirFd, &where);
  if (!err.ok()) return err;
  ScopedFd lockDir(lockDirFd);
  // Named after the directory's identity: the same lock whatever name the
  // directory is reached by.
  char name[64];
  std::snprintf(name, sizeof name, "dir-%llx-%llx.lock", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const std::string path = where + "/" + name;
  const int fd =
      ::openat(lockDir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return posixError("open", path, errno);
  // flock(): released only when the process ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int errnum = errno;
    ::close(fd);
    if (errnum == EWOULDBLOCK) return Error();
    return posixError("flock", path, errnum);
  }
  *taken = true;
  // cppcheck-suppress resourceLeak ; fd stays open: the lock with it
  return Error();
}

Error fileStamp(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  const At file = at(path);
  if (::fstatat(file.dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return posixError("lstat", path, errno);
  }
  stamp->id = static_cast<unsigned long long>(st.st_ino) ^
              (static_cast<unsigned long long>(st.st_dev) << 48);
  stamp->size = static_cast<unsigned long long>(st.st_size);
  // Not the status change time: moving the file (taking it, putting it
  // back) sets that.
  stamp->changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  stamp->ours = st.st_uid == ::geteuid();
  return Error();
}

Error sameDirectory(const std::string& a, const std::string& b, bool* same) {
  struct stat first {};
  struct stat second {};
  const int heldA = heldFd(a);
  const int heldB = heldFd(b);
  if ((heldA >= 0 ? ::fstat(heldA, &first) : ::stat(a.c_str(), &first)) != 0) {
    return posixError("stat", a, errno);
  }
  if ((heldB >= 0 ? ::fstat(heldB, &second) : ::stat(b.c_str(), &second)) != 0) {
    return posixError("stat", b, errno);
  }
  *same = first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  return Error();
}

Error sharedDirectory(const std::string& dir, bool* shared, std::string* mode) {
  struct stat st {};
  const int held = heldFd(dir);
  if ((held >= 0 ? ::fstat(held, &st) : ::stat(dir.c_str(), &st)) != 0) {
    return posixError("stat", dir, errno);
  }
  *shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  char bits[8];
  std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  *mode = bits;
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

bool defaultExchangeDirs() {
  return false;
}

bool sameFileName(const std::string& a, const std::string& b) {
  return a == b;
}

Error fileAge(const std::string& path, std::chrono::milliseconds* age) {
  struct stat st {};
  const At file = at(path);
  if (::fstatat(file.dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return posixError("lstat", path, errno);
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long ms = (static_cast<long long>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                       (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
  *age = std::chrono::milliseconds(std::max(ms, 0LL));
  return Error();
}
