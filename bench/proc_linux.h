// Child processes under test, and what /proc tells about them.
#ifndef GP_BENCH_PROC_LINUX_H_
#define GP_BENCH_PROC_LINUX_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Monotonic clock, nanoseconds.
std::int64_t nowNs();
void sleepUntil(std::int64_t ns);

// A process started by the benchmark; killed when the object goes.
class Child {
 public:
  Child() = default;
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] with its standard error appended to `logPath`.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath, std::string* err);
  // Blocks until the process watches `dir` with inotify, i.e. until a
  // request written there from now on is seen. False when it died or took
  // over 5 s.
  bool AwaitWatching(const std::string& dir, std::string* err);
  // SIGKILL and reap. Idempotent.
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Kills every Child still running; for a benchmark that gives up midway.
void killChildren();

// One look at a running process.
struct ProcSample {
  bool ok = false;
  std::int64_t cpuTicks = 0;  // utime + stime of all threads, dead ones included (/proc/PID/stat)
  std::int64_t runNs = 0;     // time on CPU of the live threads (/proc/PID/task/*/schedstat)
  std::int64_t switches = 0;  // voluntary + involuntary, live threads (/proc/PID/task/*/status)
  int threads = 0;
  std::int64_t rssKb = 0;  // VmRSS
  std::int64_t hwmKb = 0;  // VmHWM, the peak resident set so far
};

ProcSample sampleProc(pid_t pid);

// Milliseconds in one clock tick of /proc/PID/stat.
double msPerTick();

// The kind of file system `path` is on: "tmpfs", "ext4", ... or its magic
// number in hex.
std::string fileSystem(const std::string& path);

#endif  // GP_BENCH_PROC_LINUX_H_
