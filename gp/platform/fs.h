// File-system operations the manager needs, with the platform's errors turned
// into Error values here and nowhere else. Paths are UTF-8.
#ifndef GP_PLATFORM_FS_H_
#define GP_PLATFORM_FS_H_

#include <string>

#include "../error.h"

// Creates `path` and every missing parent (permission bits 0755). An existing
// directory is fine; an existing non-directory is an error.
Error makeDirs(const std::string& path);

// Reads the whole regular file, opened without blocking; anything else (a
// directory, a FIFO, a device) is an error. A missing file gives an error
// with isNotFound().
Error readFile(const std::string& path, std::string* data);

// Creates or truncates `path` (permission bits 0644), writes `data`, closes.
Error writeFile(const std::string& path, const std::string& data);

// A missing file gives an error with isNotFound().
Error removeFile(const std::string& path);

// Renames `from` onto `to` in one step, replacing an existing `to`. Tries
// once: where the system refuses because another process holds `to` open,
// the error has isInUse().
Error renameReplace(const std::string& from, const std::string& to);

// `dir` and `name` joined with the platform's separator.
std::string joinPath(const std::string& dir, const std::string& name);

// The last element of `path`.
std::string baseName(const std::string& path);

// Whether two file names in one directory name the same file: byte for byte
// where the file system tells letter case apart, ASCII case folded where not.
bool sameFileName(const std::string& a, const std::string& b);

#endif  // GP_PLATFORM_FS_H_
