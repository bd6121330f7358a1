#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "append_file.h"
#include "posix_error.h"

Error AppendFile::Open(const std::string& path, std::unique_ptr<AppendFile>* file) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return posixError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return posixError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + path + ": não é um arquivo comum");
  }
  file->reset(new AppendFile(path, fd));
  return Error();
}

AppendFile::~AppendFile() {
  ::close(static_cast<int>(handle_));
}

Error AppendFile::ReadAll(std::string* data) {
  data->clear();
  char buf[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("read", path, errno);
    }
    if (n == 0) return Error();
    data->append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

Error AppendFile::Append(const std::string& data, size_t* written) {
  *written = 0;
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
