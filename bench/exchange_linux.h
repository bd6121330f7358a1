// The client's side of the file exchange with one responder: writes requests
// into its request directory and sees replies appear in its response
// directory through inotify, so that a reply is timed the moment it is
// renamed into place.
#ifndef GP_BENCH_EXCHANGE_LINUX_H_
#define GP_BENCH_EXCHANGE_LINUX_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A reply file that appeared: its name, the identifier in its "001-000" line,
// and when the client learned of it.
struct Reply {
  std::string name;
  std::string id;
  std::int64_t at = 0;
};

// The bytes of a request: "000-000" = op, "001-000" = id, `more`, "999-999".
std::string requestRecord(const std::string& op, const std::string& id,
                          const std::vector<std::pair<std::string, std::string>>& more = {});

class Exchange {
 public:
  Exchange(std::string reqDir, std::string respDir);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Starts watching the response directory. Call before the first request.
  bool Open(std::string* err);

  // As a client does: the record goes to a temporary name in the request
  // directory, which is then renamed to "intpos.001". `*renamedAt` is taken
  // just before the rename.
  bool Send(const std::string& record, std::int64_t* renamedAt, std::string* err);

  // Writes "intpos.001" in place (create or truncate, write, close), as a
  // client that writes the request file in pieces. `*writtenAt` is taken
  // before the open.
  bool Rewrite(const std::string& record, std::int64_t* writtenAt, std::string* err);

  // Waits, without polling, until a reply that `wanted` accepts appears, or
  // one already seen and not yet taken is there. False at the deadline.
  bool Await(const std::function<bool(const Reply&)>& wanted, std::int64_t deadline, Reply* got);

  // Every reply that appears until `until`, those already seen included.
  std::vector<Reply> Collect(std::int64_t until);

  const std::string& reqDir() const { return reqDir_; }
  const std::string& respDir() const { return respDir_; }

 private:
  // Reads the notifications ready by `deadline` into seen_. False when none
  // came.
  bool pull(std::int64_t deadline);

  std::string reqDir_;
  std::string respDir_;
  int fd_ = -1;
  std::deque<Reply> seen_;  // appeared, not taken yet
};

// A reply with this name and identifier.
std::function<bool(const Reply&)> replyIs(const std::string& name, const std::string& id);

#endif  // GP_BENCH_EXCHANGE_LINUX_H_
