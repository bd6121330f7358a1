/*
 * Times replies by stamping each request just before it is put in place and each reply when its
 * notification is read. Open sets up the watch that pull later drains; pull turns notifications
 * into Reply records, reads each identifier from the file, and queues them in seen_. Await and
 * Collect both take from that queue, so a reply that arrives while another is awaited is kept for
 * a later call. Replies placed before Open go unnoticed.
 */
#include "exchange_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proc_linux.h"

namespace {

// When new notifications arrive, pull drops untaken replies older than this, so those nobody asks
// for do not pile up in seen_.
constexpr std::int64_t kKeepSeenNs = 30LL * 1000000000;

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool writeWhole(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

// Looks only at the first 4096 bytes. An unreadable file, or one without the line, gives an empty
// identifier rather than an error.
std::string idOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  const std::string text(buf, static_cast<size_t>(n));
  const std::string head = "001-000 = ";
  const size_t at = text.find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}

}  // namespace

std::string requestRecord(const std::string& op, const std::string& id,
                          const std::vector<std::pair<std::string, std::string>>& more) {
  std::string record = "000-000 = " + op + "\r\n001-000 = " + id + "\r\n";
  for (const auto& [key, value] : more) record += key + " = " + value + "\r\n";
  return record + "999-999 = 0\r\n";
}

std::function<bool(const Reply&)> replyIs(const std::string& name, const std::string& id) {
  return [name, id](const Reply& r) { return r.name == name && r.id == id; };
}

Exchange::Exchange(std::string reqDir, std::string respDir)
    : reqDir_(std::move(reqDir)), respDir_(std::move(respDir)) {}

Exchange::~Exchange() {
  if (fd_ >= 0) ::close(fd_);
}

bool Exchange::Open(std::string* err) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) {
    *err = errnoText("inotify_init1");
    return false;
  }
  // Replies are placed by rename; the temporary file's own changes are of no
  // interest and would only wake the client.
  if (::inotify_add_watch(fd_, respDir_.c_str(), IN_MOVED_TO) < 0) {
    *err = errnoText("watch " + respDir_);
    return false;
  }
  return true;
}

bool Exchange::Send(const std::string& record, std::int64_t* renamedAt, std::string* err) {
  const std::string temp = reqDir_ + "/bench.tmp";
  if (!writeWhole(temp, record)) {
    *err = errnoText("write " + temp);
    return false;
  }
  *renamedAt = nowNs();
  // Both names are in one directory, so the rename is atomic and the final name never shows a
  // half-written record.
  if (::rename(temp.c_str(), (reqDir_ + "/intpos.001").c_str()) != 0) {
    *err = errnoText("rename " + temp);
    return false;
  }
  return true;
}

bool Exchange::Rewrite(const std::string& record, std::int64_t* writtenAt, std::string* err) {
  *writtenAt = nowNs();
  if (!writeWhole(reqDir_ + "/intpos.001", record)) {
    *err = errnoText("write intpos.001");
    return false;
  }
  return true;
}

bool Exchange::pull(std::int64_t deadline) {
  // A deadline already past still takes what is ready now.
  const std::int64_t left = deadline - nowNs();
  // Rounds up to whole milliseconds: 2,500,000 ns left gives 3 ms. Rounding down would turn the
  // last fraction into a zero timeout and make the callers spin.
  const int timeoutMs = left > 0 ? static_cast<int>((left + 999999) / 1000000) : 0;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  if (ready <= 0) return false;
  alignas(inotify_event) char buf[16 * 1024];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  // One time for the whole batch, taken before idOf opens any file, so that reading the replies is
  // not counted in their times.
  const std::int64_t at = nowNs();
  if (n <= 0) return false;
  while (!seen_.empty() && seen_.front().at < at - kKeepSeenNs) seen_.pop_front();
  for (ssize_t offset = 0; offset < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buf + offset);
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (event->len == 0) continue;
    Reply reply;
    reply.name = event->name;
    reply.id = idOf(respDir_ + "/" + reply.name);
    reply.at = at;
    seen_.push_back(std::move(reply));
  }
  return true;
}

bool Exchange::Await(const std::function<bool(const Reply&)>& wanted, std::int64_t deadline,
                     Reply* got) {
  for (;;) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (wanted(*it)) {
        *got = *it;
        seen_.erase(it);
        return true;
      }
    }
    // Gives up only when nothing new came and the deadline has passed. A pull that brought
    // something is followed by another scan, even after the deadline.
    if (!pull(deadline) && nowNs() >= deadline) return false;
  }
}

// Empties seen_, so a later Await cannot find the replies returned here.
std::vector<Reply> Exchange::Collect(std::int64_t until) {
  while (nowNs() < until) pull(until);
  std::vector<Reply> all(seen_.begin(), seen_.end());
  seen_.clear();
  return all;
}
