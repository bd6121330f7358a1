// errno as an Error, in the one place where the POSIX side makes them.
#ifndef GP_PLATFORM_POSIX_ERROR_H_
#define GP_PLATFORM_POSIX_ERROR_H_

#include <cerrno>
#include <cstring>
#include <string>

#include "../error.h"

// "op path: reason", e.g. "open /x/intpos.temp: No such file or directory".
inline Error posixError(const std::string& op, const std::string& path, int errnum,
                        Error::Code code) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  const char* reason = ::strerror_r(errnum, buf, sizeof buf);
  std::string message = op;
  if (!path.empty()) message += " " + path;
  message += ": ";
  message += reason;
  return Error::New(message, code);
}

inline Error posixError(const std::string& op, const std::string& path, int errnum) {
  return posixError(op, path, errnum,
                    errnum == ENOENT ? Error::Code::kNotFound : Error::Code::kOther);
}

#endif  // GP_PLATFORM_POSIX_ERROR_H_
