// The exchange's file names, and the placing of replies: every reply is
// written to the temporary file "intpos.temp" in the response directory and
// renamed onto its name in one step, so that a client only ever sees a whole
// reply under that name.
#ifndef GP_EXCHANGE_H_
#define GP_EXCHANGE_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "clock.h"
#include "error.h"
#include "platform/fs.h"

// The request, in the request directory.
constexpr const char* kRequestName = "intpos.001";
// The request's name while it is read: it is moved there first, so that a new
// request renamed into place meanwhile is not the one deleted afterwards. Not
// a request name, so the watch loop does not look at it.
constexpr const char* kTakenName = ".intpos.001.gp";
// The final response of a terminal operation, in the response directory.
constexpr const char* kFinalName = "intpos.001";
// The status reply (ATV, CNF) and a sale's acknowledgement.
constexpr const char* kStatusName = "intpos.sts";
// Every reply passes through this one name.
constexpr const char* kTempName = "intpos.temp";

// A name of our own beside `base` ("intpos.temp.5f3a..."), for when
// something that cannot be cleared away stands at `base`: one that nobody
// can have planted in advance.
std::string spareName(const std::string& base, MonoTime now);

// Places `data` in `dir` under `name` through the temporary file and one
// rename, trying once. Whatever is not a regular file at `name` (a
// directory, with files or not) is cleared away first, as clearSquatter()
// does. Errors: "criar temp: ...", "escrever temp: ...",
// "rename → <name>: ..."; the temporary file is removed after the last two.
Error writeAtomic(const std::string& dir, const std::string& data, const std::string& name);

// The replies of one response directory, placed in the order they are given.
// Where the system refuses the rename because a client holds the reply's
// file open (Windows does, until the client closes it), the reply waits in
// the temporary file and the rename is tried again at a deadline that the
// watch loop keeps, for up to 2 s; replies given meanwhile wait behind it.
// A reply given a time to wait for is placed then, at a deadline of the
// loop too, and those given after it wait behind it.
class ReplyQueue {
 public:
  using Rename = std::function<Error(const std::string& from, const std::string& to)>;
  // Called with the reply's error when it could not be placed.
  using OnFailure = std::function<void(const Error&)>;
  // Called once the reply is under its name.
  using OnPlaced = std::function<void()>;

  static constexpr std::chrono::milliseconds kRetryLimit{2000};

  // `rename` defaults to the platform's renameReplace.
  ReplyQueue(std::string dir, const Clock& clock, Rename rename = nullptr);

  // Places the reply now, or behind those that wait; not before `notBefore`.
  void Place(std::string data, std::string name, OnFailure onFailure,
             MonoTime notBefore = MonoTime::min(), OnPlaced onPlaced = nullptr);

  // When Tick() has work: a rename to try again, or a reply whose time
  // comes; MonoTime::max() when none.
  MonoTime Deadline() const;
  void Tick();

  // The process stops: a reply that waits for its rename is given up, and
  // its temporary file removed.
  void Abandon();

  // Whether the file now at `name` is the last reply this queue placed
  // there: the same file, still owned by the process's user. Anything else
  // there (a file of another owner, another file) was not placed by the
  // manager.
  bool Placed(const std::string& name) const;

 private:
  struct Reply {
    std::string data;
    std::string name;
    OnFailure onFailure;
    MonoTime notBefore;
    OnPlaced onPlaced;
  };

  // Places waiting replies from the front until one has to wait, for its
  // rename or its time.
  void drain();
  // Tries the rename of the front reply, which is in the temporary file.
  // False when it has to wait.
  bool rename(MonoTime now);

  const std::string dir_;
  const Clock& clock_;
  // The file each reply name got last, as placed.
  std::map<std::string, FileStamp> placed_;
  FileStamp staged_;  // the front reply's file, in the temporary file
  const Rename rename_;
  // kTempName, unless something that cannot be cleared away stands there.
  std::string tempName_ = kTempName;
  // The front one is in the temporary file, waiting for its rename, while
  // retryAt_ is set.
  std::deque<Reply> waiting_;
  bool draining_ = false;
  MonoTime giveUp_{};
  MonoTime retryAt_ = MonoTime::max();  // max: no rename waits
  std::chrono::milliseconds pause_{1};
};

#endif  // GP_EXCHANGE_H_
