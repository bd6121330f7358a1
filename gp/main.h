// The process's work, from the command line to the end of the watch loop.
// The platform's entry point converts the arguments to UTF-8 and calls it.
#ifndef GP_MAIN_H_
#define GP_MAIN_H_

#include <string>
#include <vector>

constexpr const char* kVersion = "0.1.0";
// "COMMIT, DATE" from git at configure time, or "sources" (-version).
extern const char* const kBuild;

// `args` are the arguments after the program name. Returns the exit status
// when the process ends normally (the option list, a bad option); a fatal
// failure ends the process at once from inside, with status 1.
int gpMain(const std::vector<std::string>& args);

#endif  // GP_MAIN_H_
