#include "e2e_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// "2026/12/15 04:54:56.376562 " before every message.
constexpr size_t kStampLength = 27;

// How reports of the address, leak, thread and undefined behaviour
// sanitizers begin.
const char* const kSanitizerMarkers[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",   "WARNING: ThreadSanitizer",
    "ERROR: ThreadSanitizer",  "FATAL: ThreadSanitizer", "UndefinedBehaviorSanitizer",
    ": runtime error: ",
};

}  // namespace

bool windowsStyle() {
  return envOr("GP_PATH_STYLE", "") == "windows";
}

bool sanitizedManager() {
  return envOr("GP_SANITIZED", GP_DEFAULT_SANITIZED ? "1" : "0") == "1";
}

std::string hostPath(const std::string& localPath) {
  if (!windowsStyle() || localPath.empty() || localPath[0] != '/') return localPath;
  std::string out = "Z:";
  for (const char c : localPath) out += c == '/' ? '\\' : c;
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "gp-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Manager::Manager(const std::vector<std::string>& args, const std::string& cwd, Output output,
                 int descriptors) {
  std::vector<std::string> argv;
  if (descriptors > 0) argv = {"prlimit", "--nofile=" + std::to_string(descriptors), "--"};
  const std::string runner = envOr("GP_RUNNER", "");
  if (!runner.empty()) argv.push_back(runner);
  argv.push_back(envOr("GP_BIN", GP_DEFAULT_BIN));
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& arg : argv) cargv.push_back(arg.data());
  cargv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  const bool piped = output != Output::kClosed;
  if (piped && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (piped) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const int rc = ::posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (piped) ::close(pipeFds[1]);
  if (rc != 0) {
    if (piped) ::close(pipeFds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (output == Output::kClosed) {
    done_ = true;
    return;
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (output == Output::kHeld) {
    held_ = pipeFds[0];
    return;
  }
  reader_ = std::thread(&Manager::readFrom, this, pipeFds[0]);
}

void Manager::readOutput() {
  if (held_ < 0) throw std::runtime_error("standard error is not held");
  reader_ = std::thread(&Manager::readFrom, this, held_);
  held_ = -1;
}

Manager::~Manager() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (held_ >= 0) ::close(held_);
  if (stop_ >= 0) ::close(stop_);
  // A sanitized build reports on standard error and stops there; the test
  // that started it fails, whatever it was waiting for.
  for (const char* marker : kSanitizerMarkers) {
    if (output_.find(marker) != std::string::npos) {
      ADD_FAILURE() << "sanitizer report from the manager:\n" << output_;
      return;
    }
  }
  // What the manager logged tells why a test that waited on it failed.
  if (testing::Test::HasFailure()) {
    std::fprintf(stderr, "log of the manager:\n%s\n", output_.c_str());
  }
}

std::unique_ptr<Manager> Manager::Start(const TempDir& dir, int logLevel,
                                        const std::vector<std::string>& options) {
  std::vector<std::string> args = {"-req", hostPath(dir / "req"),   "-resp", hostPath(dir / "resp"),
                                   "-log", std::to_string(logLevel)};
  args.insert(args.end(), options.begin(), options.end());
  auto manager = std::make_unique<Manager>(args);
  if (logLevel >= 2 && !manager->waitForMessage("Monitorando ")) {
    throw std::runtime_error("the manager did not start watching:\n" + manager->output());
  }
  return manager;
}

void Manager::readFrom(int fd) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    const bool stopped = fds[1].revents != 0;
    const ssize_t n = stopped ? 0 : ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      done_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

void Manager::closeOutput() {
  const uint64_t one = 1;
  if (::write(stop_, &one, sizeof one) != sizeof one) throw std::runtime_error("eventfd write");
  reader_.join();
}

std::string Manager::output() {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

std::vector<std::string> Manager::messages() {
  std::vector<std::string> result;
  std::istringstream in(output());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
  }
  return result;
}

std::optional<std::string> Manager::waitForMessage(const std::string& text,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Measured before looking, so that output arriving while we look is not
    // taken as already seen.
    size_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen = output_.size();
    }
    for (const std::string& message : messages()) {
      if (message.find(text) != std::string::npos) return message;
    }
    std::unique_lock<std::mutex> lock(mu_);
    const bool woken =
        changed_.wait_until(lock, deadline, [&] { return done_ || output_.size() != seen; });
    // Time is up, or the process has ended with nothing new to look at.
    if (!woken || output_.size() == seen) return std::nullopt;
  }
}

size_t Manager::countMessages(const std::string& text) {
  size_t count = 0;
  for (const std::string& message : messages()) {
    if (message.find(text) != std::string::npos) count++;
  }
  return count;
}

testing::AssertionResult Manager::barrier(const TempDir& dir) {
  // Barriers go one at a time: no later one's line ("barrier10") can stand
  // in for this one's ("barrier1").
  const std::string id = "barrier" + std::to_string(++barriers_);
  writeRequest(dir / "req", atv(id));
  if (!waitForFile(dir / "resp/intpos.sts", is(atv(id)))) {
    return testing::AssertionFailure() << "no reply to " << id << "; log:\n" << output();
  }
  if (!waitForMessage("[ATV] id=" + id)) {
    return testing::AssertionFailure() << "no log line of " << id << "; log:\n" << output();
  }
  return testing::AssertionSuccess();
}

std::optional<int> Manager::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  {
    // The child closes standard error when it ends; then reap it.
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::optional<int> Manager::waitExitUnread(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // Readable once the process has ended.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
  pollfd pfd{pidfd, POLLIN, 0};
  const bool ended = ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
  ::close(pidfd);
  if (!ended) return std::nullopt;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string ack(const std::string& id) {
  return record({{"000-000", "CRT"}, {"001-000", id}});
}

std::string endResponse(const std::string& id, const std::string& valor, const std::string& tipo,
                        const std::string& msg, const std::string& customer) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"000-000", "CRT"}, {"001-000", id}, {"003-000", valor}, {"009-000", "1"}};
  if (!tipo.empty()) fields.emplace_back("011-000", tipo);
  fields.emplace_back("028-000", "000");
  fields.emplace_back("030-000", msg);
  if (!customer.empty()) fields.emplace_back("031-000", customer);
  return record(fields);
}

std::function<bool(const std::string&)> is(const std::string& expected) {
  return [expected](const std::string& content) { return content == expected; };
}

void writeFileNow(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writeRequest(const std::string& reqDir, const std::string& content) {
  const std::string temp = reqDir + "/intpos.tmp";
  writeFileNow(temp, content);
  if (::rename(temp.c_str(), (reqDir + "/intpos.001").c_str()) != 0) {
    throw std::runtime_error("cannot rename " + temp);
  }
}

std::string readFileOr(const std::string& path, const std::string& fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallback;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> waitForFile(const std::string& path,
                                       const std::function<bool(const std::string&)>& accept,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Watching before looking: a change between the two is not missed.
  ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY);
  std::optional<std::string> result;
  for (;;) {
    if (fileExists(path)) {
      std::string content = readFileOr(path);
      if (!accept || accept(content)) {
        result = std::move(content);
        break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return result;
}

std::function<bool(const std::string&)> hasField(const std::string& key, const std::string& value) {
  const std::string line = key + " = " + value + "\r\n";
  return [line](const std::string& content) {
    return content.compare(0, line.size(), line) == 0 ||
           content.find("\n" + line) != std::string::npos;
  };
}

std::vector<std::pair<std::string, std::string>> recordFields(const std::string& content) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t sep = line.find(" = ");
    if (sep != std::string::npos) fields.emplace_back(line.substr(0, sep), line.substr(sep + 3));
  }
  return fields;
}

bool matchesPattern(const std::string& text, const std::string& ere) {
  regex_t compiled;
  if (::regcomp(&compiled, ere.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "not a regular expression: " << ere;
    return false;
  }
  const bool found = ::regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&compiled);
  return found;
}

void expectCause(const std::optional<std::string>& message, const std::string& prefix) {
  ASSERT_TRUE(message) << "no line with " << prefix;
  EXPECT_EQ(message->rfind(prefix, 0), 0u) << *message;
  EXPECT_GT(message->size(), prefix.size()) << *message;
}
