#include "exchange/exchange.h"

#include <cstdio>
#include <utility>

#include "platform/fs.h"

namespace {

// Steps one and two of a placement: the temporary file made anew, then
// written whole. Whatever stands at its name goes first, so that nothing a
// user left there is opened: a link (the reply would go into its target), a
// hard link (into the other name's file), a FIFO (open would wait for ever),
// an empty directory. A directory with files stays, and the creation fails
// on it as blocked.
Error stage(const std::string& dir, const std::string& temp, const std::string& data) {
  const std::string tempPath = joinPath(dir, temp);
  clearEntry(tempPath);
  bool created = false;
  const Error err = createNewFile(tempPath, data, &created);
  if (err.ok()) return Error();
  if (!created) return Error::Wrap("criar temp", err);
  removeFile(tempPath);
  return Error::Wrap("escrever temp", err);
}

Error renameFailed(const std::string& dir, const std::string& temp, const std::string& name,
                   const Error& cause) {
  removeFile(joinPath(dir, temp));
  return Error::Wrap("rename → " + name, cause);
}

// The rename onto the reply's name. The rename replaces a file or a link
// there, never a directory: that one is moved aside (reported), so that a
// user's directory cannot fail every reply.
Error placeTemp(const ReplyQueue::Rename& rename, const std::string& dir, const std::string& temp,
                const std::string& name) {
  const std::string target = joinPath(dir, name);
  Error err = rename(joinPath(dir, temp), target);
  if (!err.ok() && !err.isInUse() && clearSquatter(target).ok()) {
    err = rename(joinPath(dir, temp), target);
  }
  return err;
}

}  // namespace

std::string spareName(const std::string& base, MonoTime now) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%llx",
                static_cast<unsigned long long>(now.time_since_epoch().count()));
  return base + suffix;
}

Error writeAtomic(const std::string& dir, const std::string& data, const std::string& name) {
  std::string temp = kTempName;
  Error err = stage(dir, temp, data);
  if (err.isBlocked()) {
    temp = spareName(kTempName, std::chrono::steady_clock::now());
    err = stage(dir, temp, data);
  }
  if (!err.ok()) return err;
  err = placeTemp(renameReplace, dir, temp, name);
  if (!err.ok()) return renameFailed(dir, temp, name, err);
  return Error();
}

ReplyQueue::ReplyQueue(std::string dir, const Clock& clock, Rename rename)
    : dir_(std::move(dir)),
      clock_(clock),
      rename_(rename ? std::move(rename) : Rename(renameReplace)) {}

void ReplyQueue::Place(std::string data, std::string name, OnFailure onFailure, MonoTime notBefore,
                       OnPlaced onPlaced) {
  waiting_.push_back(Reply{std::move(data), std::move(name), std::move(onFailure), notBefore,
                           std::move(onPlaced)});
  // A reply given from a failure callback waits for the drain under way.
  if (waiting_.size() == 1 && !draining_) drain();
}

MonoTime ReplyQueue::Deadline() const {
  // A reply that is not in the temporary file waits only for its time.
  if (retryAt_ != MonoTime::max() || waiting_.empty()) return retryAt_;
  return waiting_.front().notBefore;
}

void ReplyQueue::Tick() {
  const MonoTime now = clock_.Now();
  if (retryAt_ != MonoTime::max()) {
    if (now < retryAt_) return;
    if (!rename(now)) return;
  }
  drain();
}

void ReplyQueue::drain() {
  draining_ = true;
  while (!waiting_.empty()) {
    Reply& reply = waiting_.front();
    if (clock_.Now() < reply.notBefore) break;
    Error err = stage(dir_, tempName_, reply.data);
    if (err.isBlocked()) {
      tempName_ = spareName(kTempName, clock_.Now());
      err = stage(dir_, tempName_, reply.data);
    }
    if (!err.ok()) {
      const OnFailure onFailure = std::move(reply.onFailure);
      waiting_.pop_front();
      onFailure(err);
      continue;
    }
    // The file itself keeps its identity through the rename.
    if (!fileStamp(joinPath(dir_, tempName_), &staged_).ok()) staged_ = FileStamp{};
    const MonoTime now = clock_.Now();
    giveUp_ = now + kRetryLimit;
    pause_ = std::chrono::milliseconds(1);
    if (!rename(now)) break;
  }
  draining_ = false;
}

bool ReplyQueue::rename(MonoTime now) {
  Reply& reply = waiting_.front();
  const Error err = placeTemp(rename_, dir_, tempName_, reply.name);
  if (!err.ok() && err.isInUse() && now < giveUp_) {
    // Nothing tells when the client lets go: look again soon, less often
    // the longer it holds on.
    retryAt_ = now + pause_;
    if (pause_ < std::chrono::milliseconds(16)) pause_ *= 2;
    return false;
  }
  retryAt_ = MonoTime::max();
  const std::string name = std::move(reply.name);
  const OnFailure onFailure = std::move(reply.onFailure);
  const OnPlaced onPlaced = std::move(reply.onPlaced);
  waiting_.pop_front();
  if (err.ok()) {
    placed_[name] = staged_;
    if (onPlaced) onPlaced();
  } else {
    onFailure(renameFailed(dir_, tempName_, name, err));
  }
  return true;
}

bool ReplyQueue::Placed(const std::string& name) const {
  const auto last = placed_.find(name);
  FileStamp now;
  return last != placed_.end() && last->second.id != 0 &&
         fileStamp(joinPath(dir_, name), &now).ok() && now.ours && now.id == last->second.id;
}

void ReplyQueue::Abandon() {
  if (retryAt_ != MonoTime::max()) removeFile(joinPath(dir_, tempName_));
  retryAt_ = MonoTime::max();
  waiting_.clear();
}
