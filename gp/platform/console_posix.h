// The descriptor that log lines go to, for the notifier to wait on while
// lines wait for it.
#ifndef GP_PLATFORM_CONSOLE_POSIX_H_
#define GP_PLATFORM_CONSOLE_POSIX_H_

// A descriptor on standard error that never blocks a write: the log's own
// description of a pipe or terminal, or standard error itself.
int logDescriptor();

#endif  // GP_PLATFORM_CONSOLE_POSIX_H_
