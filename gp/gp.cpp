#include "gp.h"

#include <algorithm>
#include <utility>

#include "exchange/exchange.h"
#include "exchange/kv.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/signals.h"

namespace {

// "[MODO] ..." for a manager that differs from a plain one, with how many
// operations its journal left pending; "" otherwise.
std::string modeLineOf(const Options& options, const Ledger* ledger) {
  std::string line = describeMode(options);
  if (!options.journal.empty() && ledger != nullptr) {
    const size_t waiting = ledger->pending();
    line += (line.empty() ? "" : "; ") + std::string("diário ") + logText(options.journal) + ": " +
            std::to_string(waiting) +
            (waiting == 1 ? " operação pendente" : " operações pendentes");
  }
  return line.empty() ? line : "[MODO] " + line;
}

// The identifier of a record still being written, where its line is whole;
// "" otherwise.
std::string partialId(const std::string& data) {
  const size_t end = data.rfind('\n');
  KV record;
  if (end == std::string::npos || !parseKVBytes(data.substr(0, end + 1), &record).ok()) return "";
  return record.Get("001-000");
}

}  // namespace

GP::GP(std::string reqDir, std::string respDir, int logLevel, std::unique_ptr<Handler> handler,
       const Clock& clock)
    : reqDir(std::move(reqDir)),
      respDir(std::move(respDir)),
      logLevel(logLevel),
      handler(std::move(handler)),
      clock_(clock),
      takenName_(kTakenName) {}

std::unique_ptr<GP> NewGP(const Options& options, std::unique_ptr<Journal> journal,
                          const std::vector<JournalEvent>& past) {
  static const SystemClock clock;
  std::unique_ptr<Ledger> ledger;
  if (options.check || journal || !options.web.empty() || !options.plan.empty()) {
    ledger = std::make_unique<Ledger>(options.check, std::move(journal), past);
  }
  auto gp =
      std::make_unique<GP>(options.req, options.resp, options.log,
                           std::make_unique<Handler>(options, clock, std::move(ledger)), clock);
  gp->modeLine = modeLineOf(options, gp->handler->ledger());
  gp->debounce = std::chrono::milliseconds(options.debounce);
  gp->staleAfter = std::chrono::seconds(options.stale);
  gp->anyCase = options.anyCase;
  if (options.liveness) gp->liveness = std::make_unique<Liveness>(options.resp);
  return gp;
}

Error GP::Watch() {
  std::unique_ptr<Notifier> notifier;
  Error err = Notifier::Create(&notifier);
  if (!err.ok()) return Error::Wrap(Notifier::kLabel, err);
  err = notifier->Add(reqDir);
  if (!err.ok()) {
    notifier->Close();
    return Error::Wrap("watch " + reqDir, err);
  }
  err = notifier->Guard(respDir);
  if (!err.ok()) {
    notifier->Close();
    return Error::Wrap("watch " + respDir, err);
  }
  notifier_ = std::move(notifier);
  return Error();
}

Error GP::Run() {
  if (!notifier_) {
    Error err = Watch();
    if (!err.ok()) return err;
  }
  // Watched from now on: what came before is looked at as if just written.
  Begin();
  // The liveness file is placed now, unless the manager starts inactive.
  followBehaviour();
  if (logLevel >= 2) logLine("Monitorando " + reqDir);
  if (!modeLine.empty()) logLine(modeLine);
  if (!webLine.empty()) logLine(webLine);
  Error err = Serve(*notifier_);
  // However it ended: a client must not take a manager gone for one there.
  if (liveness) liveness->Follow(false);
  return err;
}

void GP::Begin() {
  // A request that a killed manager left taken but unread goes back first,
  // unless a newer one has its name.
  renameNoReplace(joinPath(reqDir, kTakenName), joinPath(reqDir, kRequestName));
  lookAgain(true);
}

bool GP::Post(Message message) {
  std::lock_guard<std::mutex> lock(mailboxMu_);
  if (mailbox_.size() >= kMaxMessages) return false;
  mailbox_.push_back(std::move(message));
  if (serving_ != nullptr) serving_->Wake();
  return true;
}

void GP::runMessages() {
  std::vector<Message> messages;
  {
    std::lock_guard<std::mutex> lock(mailboxMu_);
    messages.swap(mailbox_);
  }
  for (const Message& message : messages) message(*handler);
}

Error GP::Serve(Notifier& notifier) {
  const std::string requestPath = joinPath(reqDir, kRequestName);
  Error cause;  // why the notifier ends, once it says
  // Wakes for the messages of other threads while it serves; those posted
  // before wait for the first wake.
  struct Serving {
    GP* gp;
    Serving(GP* gp, Notifier* notifier) : gp(gp) {
      std::lock_guard<std::mutex> lock(gp->mailboxMu_);
      gp->serving_ = notifier;
      if (!gp->mailbox_.empty()) notifier->Wake();
    }
    ~Serving() {
      std::lock_guard<std::mutex> lock(gp->mailboxMu_);
      gp->serving_ = nullptr;
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
  } serving(this, &notifier);
  for (;;) {
    notifier.WatchLog(logWaiting());
    const Notice notice = notifier.Next(std::min({due_, nextWork(), leftDue()}));
    switch (notice.type) {
      case Notice::Type::kErrorsClosed:
        notifier.Close();
        return Error::New("canal de erros fechado");
      case Notice::Type::kEventsClosed:
        notifier.Close();
        if (!cause.ok()) return Error::Wrap("canal de eventos fechado", cause);
        return Error::New("canal de eventos fechado");
      case Notice::Type::kError:
        logLine(std::string("[WARN] ") + Notifier::kLabel + ": " + logText(notice.error.message()));
        if (!notice.overflow) cause = notice.error;
        // Changes were dropped: the request may be among them. Looking at a
        // file that is not there costs nothing and logs nothing.
        if (notice.overflow) lookAgain(false);
        break;
      case Notice::Type::kEvent:
        if (!isRequestName(baseName(notice.path))) break;
        if (inactive_) touchIgnored(notice.path);
        if ((notice.kinds & (kCreated | kWritten)) == 0) break;
        if (!turnOf(notice.path)) {
          // Another spelling's request is under way: this one waits its turn.
          enqueue(notice.path, (notice.kinds & kWritten) != 0);
          break;
        }
        // A burst of changes ends in one processing, 50 ms after the last.
        if ((notice.kinds & kWritten) != 0) writtenInPlace_ = true;
        arm(notice.path);
        break;
      case Notice::Type::kTimeout:
        break;
      case Notice::Type::kLogReady:
        flushLog();
        break;
      case Notice::Type::kMessage:
        runMessages();
        break;
      case Notice::Type::kStop:
        stop("sinal " + notice.signal + " recebido");
        notifier.Close();
        return Error();
    }
    runDue();
    if (!finishing_.empty()) {
      stop(finishing_);
      notifier.Close();
      return Error();
    }
  }
}

bool GP::isRequestName(const std::string& name) const {
  return anyCase ? equalFoldingAsciiCase(name, kRequestName) : sameFileName(name, kRequestName);
}

bool GP::turnOf(const std::string& path) const {
  // While a request is looked at, only changes under its own spelling are
  // its; once it is done, the spellings that came meanwhile go first.
  if (due_ != Notifier::kNever || firstChange_ != Notifier::kNever) {
    return sameFileName(baseName(pending_), baseName(path));
  }
  return queued_.empty();
}

void GP::nextSpelling() {
  if (due_ != Notifier::kNever || firstChange_ != Notifier::kNever) return;
  if (queued_.empty()) {
    // Every request found at start has had its look.
    found_.clear();
    return;
  }
  const Queued next = queued_.front();
  queued_.pop_front();
  writtenInPlace_ = next.writtenInPlace;
  arm(next.path);
}

void GP::enqueue(const std::string& path, bool written) {
  for (Queued& queued : queued_) {
    if (sameFileName(baseName(queued.path), baseName(path))) {
      queued.writtenInPlace = queued.writtenInPlace || written;
      return;
    }
  }
  queued_.push_back(Queued{path, written});
}

void GP::lookAgain(bool atStart) {
  const std::string requestPath = joinPath(reqDir, kRequestName);
  std::vector<std::string> paths{requestPath};
  if (anyCase) {
    std::vector<std::string> names;
    bool more = false;
    const Error err = listDirectory(reqDir, maxListed, &names, &more);
    if (!err.ok()) {
      logLine("[WARN] listagem de " + logText(reqDir) + ": " + logText(err.message()));
    } else if (more) {
      logLine("[WARN] " + logText(reqDir) + " tem mais de " + std::to_string(maxListed) +
              " entradas: outras grafias de " + kRequestName +
              " além das lidas só são vistas quando mudarem");
    }
    for (const std::string& name : names) {
      if (isRequestName(name) && !sameFileName(name, kRequestName)) {
        paths.push_back(joinPath(reqDir, name));
      }
    }
  }
  // Those there, oldest first; the lower-case name last when it is not
  // there, looked at all the same, as it may be by the time its turn comes.
  struct Present {
    std::string path;
    FileStamp stamp;
    std::chrono::milliseconds age{};
  };
  std::vector<Present> present;
  bool requestThere = false;
  for (const std::string& path : paths) {
    Present one{path, {}, {}};
    if (fileStamp(path, &one.stamp).ok() && fileAge(path, &one.age).ok()) {
      requestThere = requestThere || path == requestPath;
      present.push_back(std::move(one));
    }
  }
  std::stable_sort(present.begin(), present.end(),
                   [](const Present& a, const Present& b) { return a.age > b.age; });
  const MonoTime now = clock_.Now();
  std::vector<std::string> order;
  for (const Present& one : present) {
    if (atStart) found_.push_back(Found{one.stamp, one.age, now});
    order.push_back(one.path);
  }
  if (!requestThere) order.push_back(requestPath);
  for (const std::string& path : order) {
    if (turnOf(path)) {
      arm(path);
    } else {
      enqueue(path);
    }
  }
}

const GP::Found* GP::foundAs(const FileStamp& seen) const {
  for (const Found& found : found_) {
    if (found.stamp == seen) return &found;
  }
  return nullptr;
}

void GP::forgetFound(unsigned long long id) {
  found_.erase(std::remove_if(found_.begin(), found_.end(),
                              [id](const Found& found) { return found.stamp.id == id; }),
               found_.end());
}

void GP::arm(const std::string& path) {
  pending_ = path;
  lastChange_ = clock_.Now();
  if (firstChange_ == Notifier::kNever) firstChange_ = lastChange_;
  due_ = capped(lastChange_ + debounce);
}

MonoTime GP::capped(MonoTime wanted) const {
  if (firstChange_ == Notifier::kNever) return wanted;
  return std::min(wanted, firstChange_ + kChangingLimit);
}

void GP::stop(const std::string& why) {
  logLine("Encerrando: " + why);
  handler->Abandon();
}

void GP::putBack(const std::string& taken, const std::string& path) {
  // For the next start, which looks at what is there, unless a newer
  // request has the name by now: this one was given up for it.
  if (!renameNoReplace(taken, path).ok()) removeFile(taken);
}

MonoTime GP::nextWork() const {
  MonoTime next = handler->Deadline();
  for (const LoopWork* work : works_) next = std::min(next, work->Deadline());
  return next;
}

void GP::runDue() {
  for (;;) {
    followBehaviour();
    const MonoTime now = clock_.Now();
    const MonoTime handlerDue = handler->Deadline();
    // On a tie the terminal goes first: a sale's time is up at its deadline.
    if (handlerDue <= now && handlerDue <= due_) {
      handler->Tick();
    } else if (due_ <= now) {
      due_ = Notifier::kNever;
      processReq(pending_);
      nextSpelling();
    } else if (leftDue() <= now) {
      for (Standing& standing : ignored_) {
        if (standing.reported || standing.changed + kLeftStandingAge > now) continue;
        standing.reported = true;
        handler->LeftStanding(
            standing.op, standing.id,
            std::chrono::duration_cast<std::chrono::milliseconds>(now - standing.changed));
        break;
      }
    } else {
      // Then the other parts' work, whose time is up once the terminal's
      // and the request's are done.
      bool ran = false;
      for (LoopWork* work : works_) {
        if (work->Deadline() <= now) {
          work->Tick();
          ran = true;
        }
      }
      if (!ran) return;
    }
  }
}

void GP::followBehaviour() {
  const bool inactive = handler->behaviour().inactive;
  // A client that looks for the file before it writes meets a manager not
  // active while it plays one.
  if (liveness) liveness->Follow(!inactive);
  if (inactive == inactive_) return;
  inactive_ = inactive;
  if (!inactive && !ignored_.empty()) {
    if (pending_.empty()) pending_ = joinPath(reqDir, kRequestName);
    due_ = clock_.Now();
    for (const Standing& standing : ignored_) {
      if (!sameFileName(baseName(standing.path), baseName(pending_))) enqueue(standing.path);
    }
  }
}

MonoTime GP::leftDue() const {
  MonoTime due = Notifier::kNever;
  for (const Standing& standing : ignored_) {
    if (!standing.reported) due = std::min(due, standing.changed + kLeftStandingAge);
  }
  return due;
}

std::vector<GP::Standing>::iterator GP::standingAt(const std::string& path) {
  return std::find_if(ignored_.begin(), ignored_.end(), [&path](const Standing& standing) {
    return sameFileName(baseName(standing.path), baseName(path));
  });
}

void GP::withdrawAt(const std::string& path) {
  const auto standing = standingAt(path);
  if (standing == ignored_.end()) return;
  const Standing gone = std::move(*standing);
  ignored_.erase(standing);
  handler->Withdrawn(gone.op, gone.id);
}

void GP::touchIgnored(const std::string& path) {
  const auto standing = standingAt(path);
  if (standing == ignored_.end()) return;
  FileStamp now;
  const Error err = fileStamp(path, &now);
  if (err.isNotFound() || (err.ok() && now.id != standing->stamp.id)) {
    withdrawAt(path);
  } else if (err.ok() && now != standing->stamp) {
    standing->changed = clock_.Now();
  }
}

void GP::lookInactive(const std::string& path) {
  FileStamp seen;
  const Error stamp = fileStamp(path, &seen);
  if (!stamp.ok()) {
    settled();
    incomplete_.reset();
    writtenInPlace_ = false;
    if (stamp.isNotFound()) withdrawAt(path);
    return;
  }
  // Nothing new: the request left standing as it was, or one that could not
  // be read.
  const auto standing = standingAt(path);
  if (standing != ignored_.end() && seen == standing->stamp) {
    settled();
    return;
  }
  if (unreadable_ && seen == *unreadable_) return;
  unreadable_.reset();
  // Read where it stands, with the bounds and refusals of any reading: no
  // link followed, nothing but a regular file with one name.
  std::string data;
  const Error err = readFile(path, kMaxRequestBytes + 1, &data);
  if (!err.ok()) {
    settled();
    if (err.isNotFound()) {
      withdrawAt(path);
      return;
    }
    if (!err.isInUse()) unreadable_ = seen;
    logLine("[WARN] leitura " + logText(path) + ": " + logText(err.message()));
    return;
  }
  // Changing for too long: told as it stands, so that a writer that never
  // stops has it read once a kChangingLimit at most.
  const bool overdue =
      firstChange_ != Notifier::kNever && clock_.Now() >= firstChange_ + kChangingLimit;
  if (data.size() <= kMaxRequestBytes && !hasEndLine(data) && !overdue) {
    // Still being written in place, perhaps: looked at again once still.
    const MonoTime since =
        incomplete_ && incomplete_->stamp == seen ? incomplete_->since : lastChange_;
    if (clock_.Now() < since + kIncompleteWait) {
      incomplete_ = Incomplete{seen, since};
      pending_ = path;
      due_ = since + kIncompleteWait;
      return;
    }
  }
  incomplete_.reset();
  settled();
  writtenInPlace_ = false;
  // Only named: what it holds is enough, even cut short.
  KV record;
  parseKVBytes(data, &record);
  const std::string op = record.Get("000-000");
  const std::string id = record.Get("001-000");
  MonoTime changed = lastChange_;
  if (const Found* found = foundAs(seen)) changed = found->at - found->age;
  forgetFound(seen.id);
  const auto same = standingAt(path);
  if (same != ignored_.end() && same->stamp.id == seen.id && same->op == op && same->id == id) {
    // The same request, rewritten in place.
    same->stamp = seen;
    same->changed = changed;
    return;
  }
  // Another request in its place: the one before was withdrawn. One at
  // another spelling stands beside it.
  withdrawAt(path);
  ignored_.push_back(Standing{path, seen, op, id, changed, false});
  handler->Ignored(op, id);
}

void GP::processReq(const std::string& path) {
  if (inactive_) {
    lookInactive(path);
    return;
  }
  // Looked at again only once changed: an unreadable request warned about
  // once, not on every look; a request still being written left to its
  // writer. Seen before it is tried, so that a newer request that takes its
  // place meanwhile is not taken for it.
  FileStamp seen;
  bool stamped = fileStamp(path, &seen).ok();
  // -inactive was switched off, and the request it left standing went, or
  // another file took its name, before this look: the client did it while
  // the manager was active again, and the manager has nothing to tell of it.
  const auto before = standingAt(path);
  if (before != ignored_.end() && (!stamped || seen.id != before->stamp.id)) ignored_.erase(before);
  if (stamped && unreadable_ && seen == *unreadable_) return;
  // Changing for too long: taken now, still or not.
  const bool overdue =
      firstChange_ != Notifier::kNever && clock_.Now() >= firstChange_ + kChangingLimit;
  if (stamped && incomplete_ && seen == incomplete_->stamp && !overdue &&
      clock_.Now() < incomplete_->since + kIncompleteWait) {
    due_ = capped(incomplete_->since + kIncompleteWait);
    return;
  }
  unreadable_.reset();
  std::string taken = joinPath(reqDir, takenName_);
  Error err = takeFile(path, taken);
  if (err.isBlocked()) {
    // Something that cannot be cleared away holds the private name.
    takenName_ = spareName(kTakenName, clock_.Now());
    taken = joinPath(reqDir, takenName_);
    err = takeFile(path, taken);
  }
  if (!err.ok()) {
    // Not there: already consumed, or taken back by the client. Held open
    // by its writer (Windows): its closing is a change, and tried again.
    settled();
    if (err.isNotFound()) {
      writtenInPlace_ = false;
      return;
    }
    if (stamped && !err.isInUse()) unreadable_ = seen;
    logLine("[WARN] leitura " + logText(path) + ": " + logText(err.message()));
    return;
  }
  // Not there when first looked at, but there when taken: a request that
  // appeared in between (a client writing in place, just started). Its
  // stamp is the one taken, so that a record still without its end line
  // waits for the rest as any other does, instead of being answered half
  // written.
  if (!stamped) stamped = fileStamp(taken, &seen).ok();
  // Room for the whole of it at once: grown as it is read, a large request
  // was copied over and over into memory never touched before, which cost
  // more than reading it.
  std::string data;
  if (stamped)
    data.reserve(static_cast<size_t>(std::min<unsigned long long>(seen.size, kMaxRequestBytes)) +
                 1);
  err = readFile(taken, kMaxRequestBytes + 1, &data);
  if (!err.ok()) {
    settled();
    if (err.isNotFound()) return;
    if (stamped) unreadable_ = seen;
    logLine("[WARN] leitura " + logText(path) + ": " + logText(err.message()));
    // Left as it was found, unless a newer request has its name by now.
    renameNoReplace(taken, path);
    return;
  }
  if (stopPending()) {
    putBack(taken, path);
    return;
  }
  if (data.size() <= kMaxRequestBytes && !hasEndLine(data) && stamped) {
    // Still being written in place, perhaps: it waits, put back, until it
    // has been still for long enough.
    const MonoTime since =
        incomplete_ && incomplete_->stamp == seen ? incomplete_->since : lastChange_;
    if (clock_.Now() < since + kIncompleteWait) {
      incomplete_.reset();
      if (overdue) {
        // Its writer never stops: the name goes back to the clients.
        settled();
        writtenInPlace_ = false;
        removeFile(taken);
        logLine("[WARN] requisição em " + logText(baseName(path)) + " mudando há " +
                std::to_string(kChangingLimit.count() / 1000) +
                " s sem chegar à linha 999-999: descartada (" + std::to_string(data.size()) +
                " bytes)");
        return;
      }
      if (!renameNoReplace(taken, path).ok()) {
        // A newer request has the name: this one is given up for it, and
        // its writer, who may still be writing, learns why from the log.
        settled();
        const std::string id = partialId(data);
        logLine("[WARN] leitura " + logText(path) + ": requisição incompleta" +
                (id.empty() ? "" : " id=" + logText(id)) +
                " descartada, outro arquivo tomou o nome enquanto era lida");
        removeFile(taken);
        return;
      }
      incomplete_ = Incomplete{seen, since};
      pending_ = path;
      due_ = capped(since + kIncompleteWait);
      return;
    }
  }
  incomplete_.reset();
  settled();
  // Only the file found at start, unchanged since, can be left over; or the
  // one -inactive left standing, switched off once it stood too long.
  std::optional<std::chrono::milliseconds> leftOverAge;
  bool whileInactive = false;
  const Found* found = stamped ? foundAs(seen) : nullptr;
  if (found != nullptr && found->age > staleAfter) leftOverAge = found->age;
  const auto stood = standingAt(path);
  if (stood != ignored_.end() && stamped && seen.id == stood->stamp.id) {
    const auto standing =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - stood->changed);
    if (standing >= staleAfter) {
      leftOverAge = standing;
      whileInactive = true;
    }
  }
  if (stamped) forgetFound(seen.id);
  if (stood != ignored_.end()) ignored_.erase(stood);
  KV record;
  MalformedLines malformed;
  const Error parsed =
      data.size() > kMaxRequestBytes ? Error() : parseKVBytes(data, &record, &malformed);
  if (stopPending()) {
    putBack(taken, path);
    return;
  }
  // The changes seen belong to this request, whatever comes of it.
  const bool writtenInPlace = writtenInPlace_;
  writtenInPlace_ = false;
  err = removeFile(taken);
  if (!err.ok() && !err.isNotFound()) {
    logLine("[WARN] apagar " + logText(path) + ": " + logText(err.message()));
  }
  if (data.size() > kMaxRequestBytes) {
    logLine("[ERR] parse: requisição com mais de " + std::to_string(kMaxRequestBytes) + " bytes");
    return;
  }
  if (!parsed.ok()) {
    logLine("[ERR] parse: " + parsed.message());
    return;
  }
  if (logLevel >= 3) {
    logLine("[DEBUG] REQ op=" + logText(record.Get("000-000")) +
            " id=" + logText(record.Get("001-000")));
  }
  if (leftOverAge && handler->LeftOver(record, *leftOverAge, whileInactive)) return;
  handler->Handle(record, writtenInPlace, malformed);
}
