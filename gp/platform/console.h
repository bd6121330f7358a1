// Standard error as the log's destination, and standard output for the
// verdict on a journal.
#ifndef GP_PLATFORM_CONSOLE_H_
#define GP_PLATFORM_CONSOLE_H_

#include <chrono>
#include <cstddef>
#include <string>

// Writes finished UTF-8 text (the option list) whole, waiting if need be.
// Where standard error is a console that does not take UTF-8, the platform
// converts.
void writeStderr(const std::string& text);

// Writes finished UTF-8 text (a verdict's summary) whole to standard output,
// converted where it is a console that does not take UTF-8; whether all of it
// was written.
bool writeStdout(const std::string& text);

// What writeStderrNow() returns when standard error will take nothing more,
// ever (its reader has gone): what waits may be dropped.
constexpr long kStderrGone = -1;

// Writes the start of `data` (whole log lines, UTF-8) that standard error
// takes now, without waiting for its reader; returns how many bytes it took,
// or kStderrGone. Lines that fail to be written for another reason count as
// taken: nowhere is left to report it. Bytes taken are written in the order
// taken.
long writeStderrNow(const char* data, size_t size);

// Waits until what writeStderrNow() took has reached standard error, or until
// `deadline`; whether it has (or never will: the reader has gone). Where the
// system itself takes the bytes (Linux), they are there once taken; where a
// thread of the platform's writes them (Windows, to a pipe or file), the
// process must not end before they are.
bool drainStderr(std::chrono::steady_clock::time_point deadline);

#endif  // GP_PLATFORM_CONSOLE_H_
