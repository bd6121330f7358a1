// Standard error as the log's destination.
#ifndef GP_PLATFORM_CONSOLE_H_
#define GP_PLATFORM_CONSOLE_H_

#include <string>

// Writes one finished UTF-8 log line (ending in LF) with a single call, so that
// lines of different threads never mix. Where standard error is a console that
// does not take UTF-8, the platform converts.
void writeStderr(const std::string& line);

#endif  // GP_PLATFORM_CONSOLE_H_
