// File-system operations the manager needs, with the platform's errors turned
// into Error values here and nowhere else. Paths are UTF-8.
#ifndef GP_PLATFORM_FS_H_
#define GP_PLATFORM_FS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../error.h"

// Creates `path` and every missing parent (permission bits 0755). An existing
// directory is fine; an existing non-directory is an error. A link on the
// way is followed only where no other user could have put it (POSIX: in a
// directory that only its owner may write, or in a sticky one where it
// belongs to us or to the directory's owner); one a user could have planted
// is an error, so that nothing is created through it.
Error makeDirs(const std::string& path);

// Where the file operations below clear a squatter away from a name of the
// exchange (see clearSquatter), they tell `report` what they did, one line of
// text; by default nobody is told.
void reportClearedSquatters(std::function<void(const std::string&)> report);

// Clears away what stands at `path` and is not a regular file, so that the
// name is free for the file the exchange puts there: a link is removed
// (itself, never its target), anything else (a directory with or without
// files, a FIFO, a device) is moved aside within the same directory to a new
// name, `<name>.aside.<hex>`, and stays there for the operator. Reported as
// reportClearedSquatters() says. A regular file there, or nothing, is left
// alone: an error, with isNotFound() for nothing.
Error clearSquatter(const std::string& path);

// Moves the regular file `from` to `to` in the same directory. Whatever
// stands at `to` goes first, as clearEntry() clears it. Anything else at
// `from` (a link, a directory, a FIFO, a device) is not followed, not opened
// and not taken: it is cleared away as clearSquatter() does, and the error
// has isNotFound(), as the name is free by then. So is a file with more than
// one name (POSIX: a hard link, perhaps to a file the clients may not read):
// that name is removed, the file is not read. A missing `from` gives an
// error with isNotFound(); where the system refuses because another process
// holds `from` open, the error has isInUse(); where what stands at `to`
// cannot be cleared, isBlocked().
Error takeFile(const std::string& from, const std::string& to);

// Removes what stands at `path` without following it: a file of any kind, a
// link, an empty directory (a file the system marks read-only included). A
// missing entry gives an error with isNotFound().
Error clearEntry(const std::string& path);

// Removes `path` if it is an empty directory; anything else stays.
Error removeEmptyDirectory(const std::string& path);

// Reads at most `limit` bytes of the regular file `path`, opened without
// following a link and without blocking; anything else (a link, a
// directory, a FIFO, a device) is an error, and so is a file with more than
// one name (POSIX). A missing file gives an error with isNotFound().
Error readFile(const std::string& path, size_t limit, std::string* data);

// Creates `path` anew (permission bits 0644) and writes `data` through the
// one handle of its creation: anything standing at `path`, a link included,
// makes it fail (with isBlocked()), and a link is never followed. `*created`
// tells whether the file was made, so that a failure after that is one of
// writing.
Error createNewFile(const std::string& path, const std::string& data, bool* created);

// A file created as createNewFile() creates one, then written a piece at a
// time: for one too large to be held whole first.
class NewFile {
 public:
  // Creates `path` anew, empty, as createNewFile() does: anything standing
  // there, a link included, makes it fail (with isBlocked()).
  static Error Create(const std::string& path, std::unique_ptr<NewFile>* file);
  ~NewFile();  // closes it, when Close() was not called
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Appends `data`.
  Error Write(const std::string& data);
  // Closes the file: a full disk may only show here. Write() fails after it.
  Error Close();

  const std::string path;

 private:
  NewFile(std::string path, std::intptr_t handle) : path(std::move(path)), handle_(handle) {}
  std::intptr_t handle_;  // the platform's descriptor or handle; -1 once closed
};

// A missing file gives an error with isNotFound().
Error removeFile(const std::string& path);

// Renames the regular file `from` to `to` unless a regular file stands at
// `to`; anything else there is cleared away first, as clearSquatter() does.
// Anything else at `from` is not moved: an error.
Error renameNoReplace(const std::string& from, const std::string& to);

// From now on a file named directly in `dir` (joinPath(dir, name), `dir`
// spelt exactly as given here, whatever that spelling: trailing separators,
// ".", "..", links) is reached in the directory opened now, whatever becomes
// of its name: the directory renamed or removed, or its name given to another
// directory or a link, never sends a file elsewhere. The directory is opened
// as makeDirs() walks a path: a link a user could have planted on the way is
// refused. POSIX reaches the file through the directory's descriptor, and a
// directory removed stays removed (files in it fail). Windows keeps the
// directory open without sharing its deletion, so that it and (on NTFS) every
// directory above it cannot be renamed or removed while the process runs,
// and reaches the file by the directory's full path as resolved now, links
// and junctions followed once.
Error holdDirectory(const std::string& dir);

// The names of the entries directly in the directory `dir` (held by
// holdDirectory(), or opened as makeDirs() walks a path), "." and ".." left
// out, in no order. At most `limit` entries are read: `*more` tells whether
// some were left unread. Nothing is followed: a link among them is only a
// name. Windows lists nothing: its names fold case, so the one name asked
// for is every spelling of it.
Error listDirectory(const std::string& dir, size_t limit, std::vector<std::string>* names,
                    bool* more);

// Takes the lock that one process at a time may hold for the directory `dir`
// (held by holdDirectory()), and holds it for the rest of the process's life
// (a second lock of the same process is its own). `*taken` is false when
// another process holds it. The lock is the directory's identity, not its
// name, and lives where only the process's own user can take it: POSIX, a
// file named after the directory's device and inode in a directory that
// only that user may write (/run/tolvenk-gp for root, else
// $XDG_RUNTIME_DIR/tolvenk-gp, else /tmp/tolvenk-gp-<uid>); a lock a user
// takes on `dir` itself (flock) is not this one.
Error lockDirectory(const std::string& dir, bool* taken);

// Renames `from` onto `to` in one step, replacing an existing `to`. Tries
// once: where the system refuses because another process holds `to` open,
// the error has isInUse().
Error renameReplace(const std::string& from, const std::string& to);

// What tells one state of a file from another: the file itself, its size and
// its last change. Equal stamps: the same file, not changed since.
struct FileStamp {
  unsigned long long id = 0;
  unsigned long long size = 0;
  long long changed = 0;  // in the platform's own units
  // Owned by the process's own user (POSIX); always true where the
  // platform does not tell. Not part of the comparison: a change of owner
  // changes nothing else.
  bool ours = true;
  bool operator==(const FileStamp& other) const {
    return id == other.id && size == other.size && changed == other.changed;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of what stands at `path`, a link not followed.
Error fileStamp(const std::string& path, FileStamp* stamp);

// Whether users other than the owner of the directory `dir` (held by
// holdDirectory(), or found by its name) may create, rename and remove files
// in it: POSIX, its group's or others' write bit, sticky or not (access
// control lists are not looked at), with `*mode` its permission bits in
// octal ("1777"). Windows: never (its access list is not looked at), and
// `*mode` empty.
Error sharedDirectory(const std::string& dir, bool* shared, std::string* mode);

// Whether `a` and `b` are one directory (the same file, however named: links,
// "." and ".." included). A directory held by holdDirectory() is the one held.
Error sameDirectory(const std::string& a, const std::string& b, bool* same);

// `dir` and `name` joined with the platform's separator.
std::string joinPath(const std::string& dir, const std::string& name);

// The last element of `path`.
std::string baseName(const std::string& path);

// Whether two file names in one directory name the same file: byte for byte
// where the file system tells letter case apart, ASCII case folded where not.
bool sameFileName(const std::string& a, const std::string& b);

// Whether `a` and `b` are equal once ASCII capitals are folded to small
// letters (other bytes compared as they are).
inline bool equalFoldingAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the TEF Dial's own directories (C:\TEF_DIAL\REQ and RESP) are
// served when -req and -resp are not given: on Windows only, where they are
// paths and not names in the working directory.
bool defaultExchangeDirs();

// How long ago what stands at `path` (a link not followed) was last written,
// by the system's clock; zero for a time ahead of it.
Error fileAge(const std::string& path, std::chrono::milliseconds* age);

#endif  // GP_PLATFORM_FS_H_
