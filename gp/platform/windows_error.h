// GetLastError() codes as Error values, in the one place where the Windows
// side makes them.
#ifndef GP_PLATFORM_WINDOWS_ERROR_H_
#define GP_PLATFORM_WINDOWS_ERROR_H_

#include <windows.h>

#include <string>

#include "../error.h"
#include "windows_text.h"

// What a caller can tell from the code alone.
inline Error::Code errorCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Error::Code::kNotFound
                                                                      : Error::Code::kOther;
}

// "op path: reason", e.g. "open C:\x\intpos.temp: The system cannot find the
// file specified." The reason is the system's own text, in its language.
// `kind` is for a caller that knows more than the code tells: "access denied"
// may be a reader holding the file.
inline Error windowsError(const std::string& op, const std::string& path, DWORD code,
                          Error::Code kind) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  if (length > 0 && text != nullptr) reason = toUtf8(text, length);
  if (text != nullptr) ::LocalFree(text);
  // The system's texts end in CR LF, which would split the log line.
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(code);
  std::string message = op;
  if (!path.empty()) message += " " + path;
  message += ": " + reason;
  return Error::New(message, kind);
}

inline Error windowsError(const std::string& op, const std::string& path, DWORD code) {
  return windowsError(op, path, code, errorCode(code));
}

#endif  // GP_PLATFORM_WINDOWS_ERROR_H_
