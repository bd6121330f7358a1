// What the notifier waits on while log lines wait for standard error.
#ifndef GP_PLATFORM_CONSOLE_WINDOWS_H_
#define GP_PLATFORM_CONSOLE_WINDOWS_H_

#include <windows.h>

// A manual-reset event that the log's writer sets once standard error can
// take more, after writeStderrNow() took less than it was given (or once the
// reader has gone); null while no writer runs (a console, which writeStderrNow()
// writes whole).
HANDLE logRoomEvent();

#endif  // GP_PLATFORM_CONSOLE_WINDOWS_H_
