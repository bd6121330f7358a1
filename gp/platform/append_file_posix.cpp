/*
 * Keeps a file open for appending through two descriptors, its directory's and its own, so that
 * later opens, renames and checks go by a name within that directory. Open() vets the directory
 * before it touches the file, then hands both descriptors to the object, which closes them. Each
 * writable handle comes from openOwn(), so a file taken up later passes the same file checks as
 * the first one. Append() compares the file at the name with the open one before writing and may
 * swap handle_; MoveAside() swaps it after a rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "append_file.h"
#include "posix_error.h"

namespace {

// O_NOFOLLOW makes a link at the last part of the path fail with ELOOP, O_NONBLOCK keeps the open
// of a FIFO from waiting, and O_APPEND sends each write to the current end, whatever other writers
// added.
constexpr int kFileFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
// Directories looked at above the file's, at most, for REQ and RESP.
constexpr int kMaxDepth = 256;

std::string octal(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits: 0100664 prints as "0664".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Why the open file `fd` is not one the manager may take as its own; ok when
// it is: a regular file of the manager's user, with one name, that no one
// else may write.
Error ownFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return posixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": não é um arquivo comum");
  if (st.st_uid != ::geteuid()) {
    return Error::New(path + ": pertence a outro usuário (uid " + std::to_string(st.st_uid) + ")");
  }
  // Only write bits count: 0664 leaves 0020 and is refused, while 0644 leaves 0 and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::New(path + ": pode ser escrito por outros usuários (permissões " +
                      octal(st.st_mode) + ")");
  }
  // A second hard link may stand in another directory, which the directory checks never looked at.
  if (st.st_nlink > 1) {
    return Error::New(path + ": tem " + std::to_string(st.st_nlink) + " nomes (links físicos)");
  }
  return Error();
}

// Opens `name` in `directory` as the manager's own file; `create`: only a
// new one.
Error openOwn(int directory, const std::string& name, const std::string& path, bool create,
              int* fd) {
  *fd = ::openat(directory, name.c_str(), kFileFlags | O_CREAT | (create ? O_EXCL : 0), 0644);
  if (*fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Error::New(path + ": é um link simbólico");
    if (err == EISDIR) return Error::New(path + ": não é um arquivo comum (é um diretório)");
    return posixError("open", path, err);
  }
  // The checks run on the descriptor, so they hold for the very file that will be written, even if
  // the name changes meanwhile.
  Error err = ownFile(*fd, path);
  if (!err.ok()) {
    ::close(*fd);
    *fd = -1;
  }
  return err;
}

// Why no one but the manager's user (and the administrator) may replace
// what stands in `directory`; ok when so. A sticky directory writable by all
// (as /tmp) lets others add names, but not rename or remove another's file.
Error ownDirectory(int directory, const std::string& dir) {
  struct stat st {};
  if (::fstat(directory, &st) != 0) return posixError("stat", dir, errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Error::New("o diretório " + dir + " pertence a outro usuário (uid " +
                      std::to_string(st.st_uid) + ")");
  }
  // Mode 1777 passes thanks to the sticky bit; 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error::New("o diretório " + dir + " pode ser alterado por outros usuários (permissões " +
                      octal(st.st_mode) + ", sem o bit sticky)");
  }
  return Error();
}

// Whether `directory` or a directory above it is `inside`.
Error checkNotInside(int directory, const std::string& path, const std::string& inside) {
  struct stat target {};
  if (::stat(inside.c_str(), &target) != 0) return Error();  // nothing there to be inside
  // The climb closes each descriptor it leaves, so it starts from a duplicate and the caller's
  // stays open.
  int current = ::dup(directory);
  if (current < 0) return posixError("dup", path, errno);
  Error result;
  for (int depth = 0; depth < kMaxDepth; depth++) {
    struct stat here {};
    if (::fstat(current, &here) != 0) {
      result = posixError("stat", path, errno);
      break;
    }
    // Device and inode together identify a directory however its path is spelled. The first turn
    // compares the file's own directory, so a file directly in `inside` is refused too.
    if (here.st_dev == target.st_dev && here.st_ino == target.st_ino) {
      std::string message = path;
      message += ": está dentro de ";
      message += inside;
      result = Error::New(message);
      break;
    }
    const int parent = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) break;  // above here the file's own checks are what counts
    struct stat up {};
    // The root is its own parent, which ends the climb: from /a/b the turns compare b, a and then
    // the root.
    const bool top =
        ::fstat(parent, &up) != 0 || (up.st_dev == here.st_dev && up.st_ino == here.st_ino);
    ::close(current);
    current = parent;
    if (top) break;
  }
  ::close(current);
  return result;
}

}  // namespace

Error AppendFile::Open(const std::string& path, const std::vector<std::string>& notInside,
                       std::unique_ptr<AppendFile>* file) {
  const size_t slash = path.find_last_of('/');
  // "j.log" gives ".", "/j.log" gives "/", and "/var/j.log" gives "/var".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return Error::New(path + ": não é um arquivo comum");
  }
  const int directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return posixError("open", dir, errno);
  Error err = ownDirectory(directory, dir);
  // These checks come before openOwn(), which may create the file, so a refused place is left
  // without a new one.
  for (size_t i = 0; err.ok() && i < notInside.size(); i++) {
    err = checkNotInside(directory, path, notInside[i]);
  }
  int fd = -1;
  if (err.ok()) err = openOwn(directory, name, path, false, &fd);
  if (!err.ok()) {
    ::close(directory);
    return err;
  }
  file->reset(new AppendFile(path, name, directory, fd));
  return Error();
}

Error AppendFile::OpenToRead(const std::string& path, std::unique_ptr<AppendFile>* file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Error::New(path + ": é um link simbólico");
    return posixError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error err = S_ISDIR(st.st_mode) ? Error::New(path + ": não é um arquivo comum (é um diretório)")
                                    : Error::New(path + ": não é um arquivo comum");
    ::close(fd);
    return err;
  }
  // There is no directory or name to go by here; readOnly_ makes Append() and MoveAside() return
  // before they use either.
  file->reset(new AppendFile(path, "", -1, fd));
  (*file)->readOnly_ = true;
  return Error();
}

AppendFile::~AppendFile() {
  ::close(static_cast<int>(handle_));
  if (directory_ >= 0) ::close(static_cast<int>(directory_));
}

Error AppendFile::Size(std::uint64_t* size) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return posixError("stat", path, errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return Error();
}

Error AppendFile::ReadAt(std::uint64_t offset, char* buf, size_t size, size_t* got) {
  for (;;) {
    // pread() leaves the file position alone and may return fewer bytes than asked, so a short
    // count does not by itself mean the end.
    const ssize_t n = ::pread(static_cast<int>(handle_), buf, size, static_cast<off_t>(offset));
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return Error();
    }
    if (errno != EINTR) return posixError("read", path, errno);
  }
}

Error AppendFile::Append(const std::string& data, size_t* written, std::string* notice) {
  if (readOnly_) return Error::New(path + ": aberto só para leitura");
  *written = 0;
  notice->clear();
  const int fd = static_cast<int>(handle_);
  const int directory = static_cast<int>(directory_);
  struct stat open {
  }, named{};
  const bool here = ::fstat(fd, &open) == 0;
  // Looks at the name itself, so a link there is compared as a link and not as its target.
  const int atName = ::fstatat(directory, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW);
  if (here && (atName != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino)) {
    // errno must be read here, before unlinkat() can overwrite it.
    bool missing = atName != 0 && errno == ENOENT;
    // A link is only a name: it goes, and the journal is made again in its
    // place, never through it.
    const bool link =
        atName == 0 && S_ISLNK(named.st_mode) && ::unlinkat(directory, name_.c_str(), 0) == 0;
    missing = missing || link;
    int other = -1;
    // With `missing` set the open is exclusive: a file that appears at the name in the meantime is
    // refused now, and looked at as a replacement on the next call.
    const Error err = openOwn(directory, name_, path, missing, &other);
    if (err.ok()) {
      ::close(fd);
      // The old descriptor goes only once the new one is accepted, so there is always a file to
      // write to.
      handle_ = other;
      elsewhere_ = false;
      *notice = path + (link      ? " foi substituído por um link: link removido, criado de novo"
                        : missing ? " foi removido: criado de novo"
                                  : " foi substituído: as linhas seguem no arquivo novo");
    } else if (!elsewhere_) {
      // Later calls try the name again but stay silent until a file there is accepted.
      elsewhere_ = true;
      *notice = path + " foi substituído por outra coisa (" + err.message() +
                "): as linhas seguem no arquivo que estava aberto";
    }
  }
  // `done` is *written itself, so the count is right on each return: if 60 of 100 bytes go in and
  // the next write fails, the caller sees 60.
  for (size_t& done = *written; done < data.size();) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error AppendFile::MoveAside(const std::string& archive) {
  if (readOnly_) return Error::New(path + ": aberto só para leitura");
  const int directory = static_cast<int>(directory_);
  struct stat st {};
  // renameat() would silently replace an existing archive, so the name is looked up first.
  if (::fstatat(directory, archive.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return posixError("rename " + path + " para", archive, EEXIST);
  }
  if (::renameat(directory, name_.c_str(), directory, archive.c_str()) != 0) {
    return posixError("rename " + path + " para", archive, errno);
  }
  int fd = -1;
  Error err = openOwn(directory, name_, path, true, &fd);
  if (!err.ok()) return err;  // the lines go on to the file moved aside
  ::close(static_cast<int>(handle_));
  handle_ = fd;
  return Error();
}
