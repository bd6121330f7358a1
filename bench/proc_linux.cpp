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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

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
  const std::string head = std::string("\n") + name + ":";
  const size_t at = status.find(head);
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + head.size(), nullptr, 10);
}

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
      running.erase(it);
      return;
    }
  }
}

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

void sleepUntil(std::int64_t ns) {
  timespec ts{};
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool Child::Start(const std::vector<std::string>& argv, const std::string& logPath,
                  std::string* err) {
  Kill();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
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
  std::snprintf(inode, sizeof inode, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
  const std::string fdinfo = "/proc/" + std::to_string(pid_) + "/fdinfo";
  const std::int64_t deadline = nowNs() + 5000000000LL;
  while (nowNs() < deadline) {
    if (exited(pid_)) {
      pid_ = -1;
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
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  forget(pid_);
  pid_ = -1;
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
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) s.cpuTicks += std::strtoll(field.c_str(), nullptr, 10);
  }
  s.threads = static_cast<int>(statusField(status, "Threads"));
  s.rssKb = statusField(status, "VmRSS");
  s.hwmKb = statusField(status, "VmHWM");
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
