// Windows-1252, the code page of every exchange file, to and from UTF-8.
#ifndef GP_CODEPAGE_H_
#define GP_CODEPAGE_H_

#include <string>

#include "error.h"

// Every byte has a character: 0x00-0x7F as themselves, 0x80-0xFF as the code
// page's table gives them; the five bytes the table leaves undefined (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) become U+FFFD. Never fails.
std::string decodeWindows1252(const std::string& bytes);

// Fails as a whole, with "encoding: rune not supported by encoding.", on the
// first character that has no byte in the code page (U+FFFD and the C1
// controls included) or on bytes that are not UTF-8.
Error encodeWindows1252(const std::string& utf8, std::string* bytes);

// Appends the UTF-8 form of code point `cp`.
void appendUtf8(std::string* out, char32_t cp);

// Decodes the code point starting at `s[*i]` and advances *i past it. Returns
// false (and advances by one byte) on bytes that are not UTF-8.
bool nextUtf8(const std::string& s, size_t* i, char32_t* cp);

#endif  // GP_CODEPAGE_H_
