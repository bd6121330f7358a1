// Child processes under test, and what /proc tells about them.
#ifndef GP_BENCH_PROC_LINUX_H_
#define GP_BENCH_PROC_LINUX_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

  // Starts argv[0], looked up in PATH when it has no slash, with its
  // standard error appended to `logPath`.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath, std::string* err);
  // Blocks until the process watches `dir` with inotify, i.e. until a
  // request written there from now on is seen. False when it died or took
  // over 5 s.
  bool AwaitWatching(const std::string& dir, std::string* err);
  // SIGKILL and reap. Idempotent.
  void Kill();
  // SIGINT, then waits up to 5 s for the process to end (SIGKILL after
  // that). True when it ended within that time.
  bool Interrupt();
  // Whether the process has ended; reaps it if so.
  bool Exited();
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
  std::int64_t rssKb = 0;   // VmRSS
  std::int64_t hwmKb = 0;   // VmHWM, the peak resident set so far
  std::int64_t anonKb = 0;  // RssAnon: the process's own memory (heap, stacks, data)
  std::int64_t fileKb = 0;  // RssFile: mapped files, mostly code shared with others
};

ProcSample sampleProc(pid_t pid);

// Milliseconds in one clock tick of /proc/PID/stat.
double msPerTick();

// Identifiers of the process's live threads (/proc/PID/task).
std::vector<int> taskIds(pid_t pid);

// Watches the threads of a process from a thread of its own, looking at
// /proc/PID/task every millisecond, and keeps, for each state the benchmark
// says the process is in, the most threads seen at once and every thread
// other than the main one that was seen at all. Reading /proc costs the
// process looked at nothing: it is neither woken nor charged.
class ThreadWatch {
 public:
  struct State {
    std::int64_t looks = 0;
    int most = 0;         // threads at once, at most
    std::set<int> extra;  // threads seen other than the main one
  };

  ThreadWatch() = default;
  ~ThreadWatch() { Stop(); }
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  // `states` names the states; looking starts in state 0.
  void Start(pid_t pid, int states);
  // Subsequent looks count for `state`; none are taken while it is kPaused.
  void Enter(int state) { state_.store(state); }
  static constexpr int kPaused = -1;
  void Stop();
  // A copy of what was seen in `state`.
  State Seen(int state);

 private:
  void run();

  pid_t pid_ = -1;
  std::atomic<int> state_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<State> seen_;  // guarded by mu_
};

// Counts the thread and process creations of a running process with strace
// (-f -c, attached with -p) while it is attached. The deletions of request
// files (unlink) are counted in the same trace, as a check that it saw the
// requests at all.
class CloneTrace {
 public:
  // Attaches to `pid` and returns once every thread of it is traced. `strace`
  // is the program, found in PATH when it has no slash.
  bool Attach(const std::string& strace, pid_t pid, const std::string& outPath, std::string* err);
  // Detaches and reads the counts.
  bool Detach(std::string* err);
  std::int64_t clones = 0;  // clone, clone3, fork, vfork
  std::int64_t unlinks = 0;

 private:
  Child tracer_;
  std::string outPath_;
};

// The kind of file system `path` is on: "tmpfs", "ext4", ... or its magic
// number in hex.
std::string fileSystem(const std::string& path);

#endif  // GP_BENCH_PROC_LINUX_H_
