// Request intake and the watch loop: watches the request directory, waits
// until "intpos.001" has been still for 50 ms, reads, deletes and parses it,
// and hands the record to the Handler. The loop's one thread does all of it,
// and the Handler's timed work too: every wait is a deadline given to the
// notifier.
#ifndef GP_GP_H_
#define GP_GP_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "exchange/liveness.h"
#include "handler.h"
#include "ledger/journal.h"
#include "options.h"
#include "platform/fs.h"
#include "platform/notifier.h"

// How long the request file must be still before it is read, unless
// -debounce says otherwise.
constexpr std::chrono::milliseconds kDebounce{50};

// How long a record without its "999-999" line must be still before it is
// taken as it is: a client writing in place may pause between lines.
constexpr std::chrono::milliseconds kIncompleteWait{2000};

// The longest a request is left to its writer while it keeps changing,
// from its first change: one that never stops (an attacker's own request
// kept incomplete, a byte every second) would hold the name from every
// client. Then it is taken as it stands, or, still without its "999-999"
// line, deleted with a warning. A client's request is written in
// milliseconds.
constexpr std::chrono::milliseconds kChangingLimit{5000};

// How long a client waits for the status of its request before it gives up
// and tells the operator that the manager is not active. A CRT, CHQ, CNC or
// ADM found at start whose file was last changed longer ago than this was
// left by a client that gave up while no manager ran: it is not run, for its
// sale would be approved for nobody. So is one that -inactive left standing
// this long, once -inactive is switched off. -stale sets another.
constexpr std::chrono::seconds kLeftOverAge{7};

// Under -inactive, a request still there this long after its last change is
// reported (left_request): the client's wait and some time to remove it.
constexpr std::chrono::seconds kLeftStandingAge{10};

// The most entries of the request directory read when it is looked through
// for the request's other spellings (-any-case), at start and after the
// notifier lost changes: a directory of a million entries would hold the
// loop for seconds.
constexpr size_t kMaxListed = 10000;

// The most messages that wait for the loop (see GP::Post()).
constexpr size_t kMaxMessages = 1000;

// The most of a request that is read; real ones are a few kilobytes. A larger
// file is consumed and dropped, so that nothing under the request's name can
// fill the memory.
constexpr size_t kMaxRequestBytes = 1 << 20;

// Work of another part of the manager that the loop does on its thread,
// beside the requests and the terminal: its deadline is waited for with
// theirs, so that it needs no thread or timer of its own.
class LoopWork {
 public:
  virtual ~LoopWork() = default;
  // When Tick() has work, or MonoTime::max().
  virtual MonoTime Deadline() const = 0;
  virtual void Tick() = 0;
};

class GP {
 public:
  GP(std::string reqDir, std::string respDir, int logLevel, std::unique_ptr<Handler> handler,
     const Clock& clock);

  // Creates the platform's notifier, watching reqDir and guarding respDir.
  // Done before the banner, so that a manager that cannot watch (no
  // descriptor left for the notifier, say) fails to start rather than start
  // and serve nothing.
  Error Watch();

  // Serves the watch that Watch() made (making it first if it has not).
  // Returns when the directory can no longer be watched, with an error, or
  // when a stop was asked for from outside, without one.
  Error Run();

  // What stands in reqDir at start is looked at as if just written, the
  // lower-case name and, under -any-case, every other spelling, oldest
  // first; a request a killed manager left taken goes back first. Run() does
  // it before the loop; each found may be left over (see kLeftOverAge).
  void Begin();

  // The loop proper, on a notifier already watching reqDir. Returns when the
  // notifier closes, with the reason, or on a stop request, without error.
  Error Serve(Notifier& notifier);

  // Handles one request file; reports through the log. Under -inactive it
  // only looks at it (see lookInactive()).
  void processReq(const std::string& path);

  // `work`, which outlives the loop, is done on the loop's thread from now
  // on. Only before Serve() or on the loop's thread.
  void Add(LoopWork* work) { works_.push_back(work); }

  // The loop ends once it has done what is due now, as on a stop request,
  // with the line "Encerrando: <why>". On the loop's thread.
  void Finish(const std::string& why) { finishing_ = why; }

  // A message for the loop: runs on its thread, with its Handler.
  using Message = std::function<void(Handler& handler)>;
  // Hands `message` to the loop from any thread, and wakes it; the loop runs
  // it soon, and messages in the order posted. False, and it is dropped,
  // when kMaxMessages wait already.
  bool Post(Message message);

  const std::string reqDir;
  const std::string respDir;  // the replies use the Handler's own copy
  const int logLevel;
  const std::unique_ptr<Handler> handler;
  // Says how this manager differs from a plain one, right after the line
  // that it watches; "" for no such line.
  std::string modeLine;
  // Said right after the mode line: where the web page is; "" for none.
  std::string webLine;
  // How long the request must be still before it is read. With 0 it is read
  // on its first notice: a request renamed into place is whole when it
  // appears, and one written in place is answered only once it holds its
  // "999-999" line (everything after that line is ignored anyway), or has
  // been still for kIncompleteWait without it.
  std::chrono::milliseconds debounce = kDebounce;
  // -stale: a CRT, CHQ, CNC or ADM last changed longer ago than this is not
  // run (see kLeftOverAge).
  std::chrono::milliseconds staleAfter = kLeftOverAge;

  // -any-case: a request under any letter case of kRequestName is taken too,
  // one spelling at a time, in the order their first changes were noticed.
  bool anyCase = false;
  // The most entries of reqDir read when it is looked through.
  size_t maxListed = kMaxListed;
  // -liveness: the file kept in step with -inactive, placed before the loop
  // serves and removed once it ends; nullptr without it.
  std::unique_ptr<Liveness> liveness;

 private:
  // Does whatever is due by now, earliest first.
  void runDue();
  // Whether `name` in the request directory is a request's.
  bool isRequestName(const std::string& name) const;
  // Whether a change of the request at `path` is for the request under way,
  // or starts the next one; else another spelling is under way and `path`
  // waits in queued_.
  bool turnOf(const std::string& path) const;
  // Once the request under way is done, arms the spelling that waited
  // longest.
  void nextSpelling();
  // `path` waits its turn in queued_, unless it does already; `written`: it
  // changed after it appeared (see writtenInPlace_).
  void enqueue(const std::string& path, bool written = false);
  // Looks at every request in the request directory as if just written,
  // oldest first: at start (`atStart`: each one found then may be left
  // over) and when changes were lost. The lower-case name is looked at
  // whether it is there or not; the other spellings, under -any-case, where
  // a listing finds them.
  void lookAgain(bool atStart);
  // `path` changed now: it is looked at once it has been still for
  // `debounce`, or kChangingLimit after its first change.
  void arm(const std::string& path);
  // The request under its name has gone (taken, deleted, or left as
  // unreadable): the next change is another request's first.
  void settled() { firstChange_ = Notifier::kNever; }
  // The earlier of `wanted` and the request's kChangingLimit.
  MonoTime capped(MonoTime wanted) const;
  // A stop is asked for while the request is read: it goes back from
  // `taken` to `path` unanswered, for the next start.
  void putBack(const std::string& taken, const std::string& path);
  // Ends the work, logging "Encerrando: <why>".
  void stop(const std::string& why);
  // The earliest deadline of the terminal's and the other parts' work.
  MonoTime nextWork() const;
  // Runs the messages that wait.
  void runMessages();

  // -inactive, as the Handler's behaviour says it now. Switched off with a
  // request left standing, that request is looked at now.
  void followBehaviour();
  // -inactive: reads the request where it stands, as processReq() would
  // read it, and tells the Handler of a new one; nothing is taken, deleted or
  // answered.
  void lookInactive(const std::string& path);
  // While inactive, the request at `path` changed: one left standing there
  // gone, or another file at its name, was withdrawn now; rewritten, its last
  // change is now.
  void touchIgnored(const std::string& path);
  // When the first request left standing will have stood kLeftStandingAge
  // since its last change, of those not reported already; kNever for none.
  MonoTime leftDue() const;

  const Clock& clock_;
  std::unique_ptr<Notifier> notifier_;  // made by Watch()
  std::vector<LoopWork*> works_;
  std::string finishing_;  // why Finish() was asked for; "" when it was not
  // The request's name while it is read: kTakenName, unless something that
  // cannot be cleared away stands there.
  std::string takenName_;
  std::string pending_;  // the request path whose deadline is armed
  // Other spellings of the request noticed while pending_ was under way,
  // oldest first, each with whether it changed after it appeared: the flag
  // below is the one under way's alone.
  struct Queued {
    std::string path;
    bool writtenInPlace;
  };
  std::deque<Queued> queued_;
  MonoTime due_ = Notifier::kNever;  // its deadline
  // The request changed after it appeared under its name, rather than being
  // renamed into place whole.
  bool writtenInPlace_ = false;
  MonoTime lastChange_{};  // the request's last change reported
  // The first change reported of the request now under its name, or kNever
  // when none waits: it is looked at by kChangingLimit after that at the
  // latest, however often it changes.
  MonoTime firstChange_ = Notifier::kNever;
  // A request that could not be read, as it was then: not tried again until
  // it changes.
  std::optional<FileStamp> unreadable_;
  // A request without its end line, put back to wait: as it was, and since
  // when it has been still.
  struct Incomplete {
    FileStamp stamp;
    MonoTime since;
  };
  std::optional<Incomplete> incomplete_;
  // The requests found at start, one for each spelling: as each was then,
  // how long before it was last changed, and when the start was. Each goes
  // once its file is looked at, all once no request waits any more.
  struct Found {
    FileStamp stamp;
    std::chrono::milliseconds age;
    MonoTime at;
  };
  std::vector<Found> found_;
  // The one found at start that `seen` is, unchanged since; nullptr for none.
  const Found* foundAs(const FileStamp& seen) const;
  // The file `id` is no longer the one found at start.
  void forgetFound(unsigned long long id);
  // -inactive as last followed.
  bool inactive_ = false;
  // Under -inactive, the requests left standing in REQ, one a spelling, in
  // the order they were told: where, as it was when last read, what it is,
  // when it last changed, and whether it was reported for standing too long.
  // Two spellings are two files of their clients: one does not replace the
  // other.
  struct Standing {
    std::string path;
    FileStamp stamp;
    std::string op, id;
    MonoTime changed;
    bool reported = false;
  };
  std::vector<Standing> ignored_;
  // The request left standing at `path`'s spelling, or ignored_.end().
  std::vector<Standing>::iterator standingAt(const std::string& path);
  // The request left standing at `path`'s spelling, if any, went: its client
  // took it away, or put another in its place.
  void withdrawAt(const std::string& path);

  std::mutex mailboxMu_;  // guards the two below
  std::vector<Message> mailbox_;
  Notifier* serving_ = nullptr;  // the notifier Serve() waits on, to wake
};

// The process's GP on the system clock, as the options say (a ledger with
// -check, -journal or -web). `journal` and
// `past`: the journal opened at start and the events read back from it.
std::unique_ptr<GP> NewGP(const Options& options, std::unique_ptr<Journal> journal = nullptr,
                          const std::vector<JournalEvent>& past = {});

#endif  // GP_GP_H_
