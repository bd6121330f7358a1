// The event that a caught stop request sets, for the notifier.
#ifndef GP_PLATFORM_SIGNALS_WINDOWS_H_
#define GP_PLATFORM_SIGNALS_WINDOWS_H_

#include <windows.h>

#include <string>

// A manual-reset event set by a stop request, or null before
// catchStopSignals().
HANDLE stopSignalEvent();

// The name of the stop request that set the event ("Ctrl+C"), or "".
std::string stopSignalName();

#endif  // GP_PLATFORM_SIGNALS_WINDOWS_H_
