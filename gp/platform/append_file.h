// A file that lines are appended to for the process's life, such as the
// journal: the manager's own file, opened once through its directory, read
// back through the same handle, and written with one call a line so that
// every line reaches the system as it happens.
#ifndef GP_PLATFORM_APPEND_FILE_H_
#define GP_PLATFORM_APPEND_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../error.h"

class AppendFile {
 public:
  // Opens `path` for reading and appending, creating it (permission bits
  // 0644) when missing. Refused, with the reason: a link at its name; what is
  // not a regular file; a file of another user's, one that others may write,
  // or one with more than one name; a directory that others may change (one
  // writable by group or others that is not sticky, or one of another user's
  // but the administrator's); a file in one of `notInside` or below it (the
  // same directory whatever its spelling). Never blocks. Windows: links and
  // other reparse points are refused and the file cannot be removed or
  // renamed while open; owners and permissions are not looked at.
  static Error Open(const std::string& path, const std::vector<std::string>& notInside,
                    std::unique_ptr<AppendFile>* file);

  // Opens `path` only to read it (ReadAt, Size), as a verdict on a journal
  // does: whoever owns it, read-only or not. Refused: a link at its name and
  // what is not a regular file. Never blocks. Append() and MoveAside() fail.
  static Error OpenToRead(const std::string& path, std::unique_ptr<AppendFile>* file);

  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Reads up to `size` bytes at `offset` into `buf`; `*got` is 0 at the
  // file's end.
  Error ReadAt(std::uint64_t offset, char* buf, size_t size, size_t* got);
  // The file's size now.
  Error Size(std::uint64_t* size);

  // Appends `data` at the end, whoever else appends meanwhile. `*written`
  // tells how much of it went in, also when the rest failed. When the file at
  // the name is no longer the one open (removed, renamed, replaced),
  // `*notice` says so and what was done: a missing file, or one replaced by
  // a symbolic link (the link is removed), is created again; a replacement
  // that would have been accepted at start is taken; anything else is left
  // alone while the lines go on to the file open.
  Error Append(const std::string& data, size_t* written, std::string* notice);

  // Renames the file to `archive` (a name in the same directory, not
  // replacing anything there) and opens a new, empty one under its name.
  Error MoveAside(const std::string& archive);

  const std::string path;

 private:
  AppendFile(std::string path, std::string name, std::intptr_t directory, std::intptr_t handle)
      : path(std::move(path)), name_(std::move(name)), directory_(directory), handle_(handle) {}
  std::string name_;         // the file's name in its directory
  std::intptr_t directory_;  // the platform's descriptor of the directory, or -1
  std::intptr_t handle_;     // the platform's descriptor or handle
  bool elsewhere_ = false;   // the name leads elsewhere and that was said
  bool readOnly_ = false;    // opened by OpenToRead()
};

#endif  // GP_PLATFORM_APPEND_FILE_H_
