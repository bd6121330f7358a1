// A file that lines are appended to for the process's life, such as the
// journal: opened once, read back through the same handle, and written with
// one call a line so that every line reaches the system as it happens.
#ifndef GP_PLATFORM_APPEND_FILE_H_
#define GP_PLATFORM_APPEND_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../error.h"

class AppendFile {
 public:
  // Opens `path` for reading and appending, creating it (permission bits
  // 0644) when missing. The operator names it, so a link is followed; what it
  // leads to must be a regular file. Never blocks.
  static Error Open(const std::string& path, std::unique_ptr<AppendFile>* file);

  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // The whole file as it is now.
  Error ReadAll(std::string* data);
  // Appends `data` at the end, whoever else appends meanwhile. `*written`
  // tells how much of it went in, also when the rest failed.
  Error Append(const std::string& data, size_t* written);

  const std::string path;

 private:
  AppendFile(std::string path, std::intptr_t handle) : path(std::move(path)), handle_(handle) {}
  std::intptr_t handle_;  // the platform's descriptor or handle
};

#endif  // GP_PLATFORM_APPEND_FILE_H_
