// UTF-8, the text of the rest of the program, to and from UTF-16, the text of
// the wide-character Windows calls.
#ifndef GP_PLATFORM_WINDOWS_TEXT_H_
#define GP_PLATFORM_WINDOWS_TEXT_H_

#include <windows.h>

#include <string>

// UTF-16 for the wide-character calls. Bytes that are not UTF-8 become U+FFFD.
inline std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, &wide[0], n);
  return wide;
}

// UTF-8 from `length` UTF-16 units. Unpaired surrogates become U+FFFD.
inline std::string toUtf8(const wchar_t* wide, size_t length) {
  if (length == 0) return std::string();
  const int size = static_cast<int>(length);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, size, &utf8[0], n, nullptr, nullptr);
  return utf8;
}

inline std::string toUtf8(const std::wstring& wide) {
  return toUtf8(wide.data(), wide.size());
}

#endif  // GP_PLATFORM_WINDOWS_TEXT_H_
