/*
 * Starts and stops the benchmark's child processes and reads from Linux's /proc what a process
 * costs: CPU time, memory, threads and context switches. Started children are kept in one unlocked
 * list until they are reaped, so starting, polling and killing them belong on a single thread.
 * Waiting is done by polling against deadlines on the monotonic clock, about a millisecond apart.
 * The thread watcher samples a process from a thread of its own and shares results under a mutex.
 * The clone tracer runs strace as one more child, and its counts exist only after a detach that
 * succeeded.
 */
#include "proc_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// Reads to the end of the stream instead of asking for a size, since /proc files report size 0. An
// empty file still returns true with an empty string, which CloneTrace::Detach() relies on to
// count zero calls.
bool slurp(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

// The number after "Name:" in a /proc status file, or 0.
std::int64_t statusField(const std::string& status, const char* name) {
  // The leading newline ties the match to the start of a line. Without it,
  // "voluntary_ctxt_switches" would also be found inside "nonvoluntary_ctxt_switches". It also
  // means that a field on the very first line is not found.
  const std::string head = std::string("\n") + name + ":";
  const size_t at = status.find(head);
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + head.size(), nullptr, 10);
}

// A directory that can't be opened, such as that of a process that has gone, gives an empty list;
// callers treat that as nothing to look at.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Children started and not yet reaped, for killChildren().
std::vector<pid_t> running;

void forget(pid_t pid) {
  for (auto it = running.begin(); it != running.end(); ++it) {
    if (*it == pid) {
      // The erase invalidates the iterator, so the loop must end here.
      running.erase(it);
      return;
    }
  }
}

// Polls without blocking. A true result has also reaped the child, so its pid may be reused by the
// system from then on.
bool exited(pid_t pid) {
  int status;
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  forget(pid);
  return true;
}

}  // namespace

std::int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes a time on the same clock as nowNs(). Because the deadline is absolute, a sleep cut short
// by a signal resumes with the same ts and doesn't grow longer.
void sleepUntil(std::int64_t ns) {
  timespec ts{};
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool Child::Start(const std::vector<std::string>& argv, const std::string& logPath,
                  std::string* err) {
  // Any earlier child is ended first, since pid_ can track only one.
  Kill();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error code instead of setting errno, and pid_ can't be relied on
    // after a failure, so it goes back to the no-child value.
    pid_ = -1;
    *err = "spawn " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  running.push_back(pid_);
  return true;
}

bool Child::AwaitWatching(const std::string& dir, std::string* err) {
  // The child says nothing when it is ready at log level 0; its inotify
  // descriptor lists the watch, with the directory's inode, in fdinfo once the
  // watch exists. The inode matters: just after the spawn the child may still
  // hold the benchmark's own inotify descriptors, not yet closed on exec.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    *err = "stat " + dir + ": " + std::strerror(errno);
    return false;
  }
  char inode[32];
  // fdinfo prints the inode in hex, and the spaces on both sides demand a whole number: inode 255
  // gives " ino:ff ", which doesn't match " ino:1ff ".
  std::snprintf(inode, sizeof inode, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
  const std::string fdinfo = "/proc/" + std::to_string(pid_) + "/fdinfo";
  const std::int64_t deadline = nowNs() + 5000000000LL;
  while (nowNs() < deadline) {
    if (Exited()) {
      *err = "the process ended before it watched " + dir;
      return false;
    }
    for (const std::string& fd : listDir(fdinfo)) {
      std::string info;
      if (slurp(fdinfo + "/" + fd, &info) && info.find("inotify wd:") != std::string::npos &&
          info.find(inode) != std::string::npos) {
        return true;
      }
    }
    sleepUntil(nowNs() + 1000000);
  }
  *err = "the process did not watch " + dir + " within 5 s";
  return false;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  // Blocks until the killed child is reaped, retrying when a signal interrupts the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  forget(pid_);
  pid_ = -1;
}

// Also true when there is no child. Clearing pid_ once the child is reaped keeps a later Kill()
// from signalling an unrelated process that got the same pid.
bool Child::Exited() {
  if (pid_ <= 0) return true;
  if (!exited(pid_)) return false;
  pid_ = -1;
  return true;
}

// True only if the child ended by itself within 5 s of SIGINT; after that it is killed, and the
// result is false.
bool Child::Interrupt() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGINT);
  const std::int64_t deadline = nowNs() + 5000000000LL;
  while (nowNs() < deadline) {
    if (Exited()) return true;
    sleepUntil(nowNs() + 1000000);
  }
  Kill();
  return false;
}

void killChildren() {
  for (const pid_t pid : running) ::kill(pid, SIGKILL);
  running.clear();
}

ProcSample sampleProc(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat, status;
  if (!slurp(base + "/stat", &stat) || !slurp(base + "/status", &status)) return s;
  // Fields after the parenthesised command name, which may hold spaces.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  // Skipping ") " lands on field 3: in "12 (my prog) S 1" the text left is "S 1". Hence i starts
  // at 3, and fields 14 and 15 are user and system time in clock ticks.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) s.cpuTicks += std::strtoll(field.c_str(), nullptr, 10);
  }
  s.threads = static_cast<int>(statusField(status, "Threads"));
  s.rssKb = statusField(status, "VmRSS");
  s.hwmKb = statusField(status, "VmHWM");
  s.anonKb = statusField(status, "RssAnon");
  s.fileKb = statusField(status, "RssFile");
  // Switches and run time are kept per thread, so they are summed over the threads alive now. A
  // thread that has ended no longer counts, so these sums can fall between two samples.
  for (const std::string& tid : listDir(base + "/task")) {
    std::string taskStatus, schedstat;
    if (slurp(base + "/task/" + tid + "/status", &taskStatus)) {
      s.switches += statusField(taskStatus, "voluntary_ctxt_switches") +
                    statusField(taskStatus, "nonvoluntary_ctxt_switches");
    }
    if (slurp(base + "/task/" + tid + "/schedstat", &schedstat)) {
      s.runNs += std::strtoll(schedstat.c_str(), nullptr, 10);
    }
  }
  s.ok = true;
  return s;
}

// At 100 ticks a second this gives 10 ms.
double msPerTick() {
  return 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string fileSystem(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return "unknown";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994UL:
      return "tmpfs";
    case 0xEF53UL:
      return "ext4";
    case 0x58465342UL:
      return "xfs";
    case 0x9123683EUL:
      return "btrfs";
    case 0x794C7630UL:
      return "overlayfs";
    default:
      break;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(st.f_type));
  return buf;
}

std::vector<int> taskIds(pid_t pid) {
  std::vector<int> ids;
  for (const std::string& name : listDir("/proc/" + std::to_string(pid) + "/task")) {
    ids.push_back(std::atoi(name.c_str()));
  }
  return ids;
}

void ThreadWatch::Start(pid_t pid, int states) {
  // The old thread must be joined before seen_ is replaced, as the reset takes no lock.
  Stop();
  pid_ = pid;
  seen_.assign(static_cast<size_t>(states), State{});
  state_.store(0);
  stop_.store(false);
  thread_ = std::thread(&ThreadWatch::run, this);
}

void ThreadWatch::Stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
}

ThreadWatch::State ThreadWatch::Seen(int state) {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.at(static_cast<size_t>(state));
}

void ThreadWatch::run() {
  std::int64_t next = nowNs();
  while (!stop_.load()) {
    const int state = state_.load();
    const std::vector<int> ids = state == kPaused ? std::vector<int>() : taskIds(pid_);
    if (!ids.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      State& s = seen_.at(static_cast<size_t>(state));
      ++s.looks;
      s.most = std::max(s.most, static_cast<int>(ids.size()));
      for (const int id : ids) {
        // The main thread's id equals the process id, so what remains are the additional threads.
        if (id != pid_) s.extra.insert(id);
      }
    }
    // A late wake-up skips the looks it missed rather than catching up.
    next = std::max(next + 1000000, nowNs());
    sleepUntil(next);
  }
}

bool CloneTrace::Attach(const std::string& strace, pid_t pid, const std::string& outPath,
                        std::string* err) {
  outPath_ = outPath;
  ::unlink(outPath.c_str());
  if (!tracer_.Start({strace, "-f", "-c", "-e", "trace=clone,clone3,fork,vfork,unlink,unlinkat",
                      "-o", outPath, "-p", std::to_string(pid)},
                     outPath + ".stderr", err)) {
    return false;
  }
  // strace attaches to the threads one by one; each one's status names its
  // tracer once it is traced.
  const pid_t tracer = tracer_.pid();
  const std::int64_t deadline = nowNs() + 5000000000LL;
  while (nowNs() < deadline) {
    if (tracer_.Exited()) {
      *err = "strace ended before it attached (see " + outPath + ".stderr)";
      return false;
    }
    bool all = true;
    const std::vector<int> ids = taskIds(pid);
    for (const int id : ids) {
      std::string status;
      all = all &&
            slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(id) + "/status",
                  &status) &&
            statusField(status, "TracerPid") == tracer;
    }
    // An empty list would leave all true without any thread having been checked.
    if (all && !ids.empty()) return true;
    sleepUntil(nowNs() + 1000000);
  }
  *err = "strace did not attach within 5 s";
  return false;
}

bool CloneTrace::Detach(std::string* err) {
  // strace writes its table when it is interrupted, so the file is read only after it has exited.
  if (!tracer_.Interrupt()) {
    *err = "strace did not end on SIGINT";
    return false;
  }
  // strace -c writes a table, "% time seconds usecs/call calls errors
  // syscall", one line a system call seen; nothing at all when none was.
  std::string table;
  if (!slurp(outPath_, &table)) {
    *err = "no strace output in " + outPath_;
    return false;
  }
  clones = 0;
  unlinks = 0;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Drops the heading and the dashed rules, which don't start with a digit. The errors column
    // may be blank, so the name is taken from the end: "60.00 0.000012 4 3 clone" adds 3 to
    // clones. The total row passes but matches no name.
    if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    const std::string& name = w.back();
    const std::int64_t calls = std::strtoll(w[3].c_str(), nullptr, 10);
    if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") clones += calls;
    if (name == "unlink" || name == "unlinkat") unlinks += calls;
  }
  return true;
}
