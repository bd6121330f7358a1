// Standard error as the log's destination.
#ifndef GP_PLATFORM_CONSOLE_H_
#define GP_PLATFORM_CONSOLE_H_

#include <cstddef>
#include <string>

// Writes finished UTF-8 text (the option list) whole, waiting if need be.
// Where standard error is a console that does not take UTF-8, the platform
// converts.
void writeStderr(const std::string& text);

// What writeStderrNow() returns when standard error will take nothing more,
// ever (its reader has gone): what waits may be dropped.
constexpr long kStderrGone = -1;

// Writes the start of `data` (whole log lines, UTF-8) that standard error
// takes now, without waiting for its reader where the platform can tell
// (Linux); returns how many bytes it took, or kStderrGone. Lines that fail to
// be written for another reason count as taken: nowhere is left to report it.
long writeStderrNow(const char* data, size_t size);

#endif  // GP_PLATFORM_CONSOLE_H_
