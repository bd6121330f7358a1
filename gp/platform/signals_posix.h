// The descriptor on which caught stop signals arrive, for the notifier.
#ifndef GP_PLATFORM_SIGNALS_POSIX_H_
#define GP_PLATFORM_SIGNALS_POSIX_H_

#include <string>

// A signalfd of the stop signals, or -1 before catchStopSignals().
int stopSignalDescriptor();

// Reads one caught stop signal; its name ("SIGTERM"), or "" when none waits.
std::string readStopSignal();

#endif  // GP_PLATFORM_SIGNALS_POSIX_H_
