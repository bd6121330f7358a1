#include "gp.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "kv.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/notifier.h"
#include "timer.h"

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(50);

// The debounce table of one call of Run. Held by shared pointer because the
// actions of fired timers use it on their own threads.
struct Debounce {
  std::mutex timerMu;  // guards `timers`; held only to look up, arm and stop
  std::map<std::string, TimerQueue::Id> timers;  // request path -> pending timer
  TimerQueue queue;
};

// (Re-)arms the request path's timer: a burst of changes ends in one
// processing, 50 ms after the last of them.
void armTimer(GP* gp, const std::shared_ptr<Debounce>& debounce, const std::string& path) {
  std::lock_guard<std::mutex> lock(debounce->timerMu);
  const auto it = debounce->timers.find(path);
  if (it != debounce->timers.end()) debounce->queue.Stop(it->second);
  // The action learns its own id under timerMu, which it takes only after
  // this function has stored the id and let go.
  auto self = std::make_shared<TimerQueue::Id>(0);
  const TimerQueue::Id id = debounce->queue.Arm(kDebounce, [gp, debounce, path, self] {
    gp->processReq(path);
    std::lock_guard<std::mutex> lock(debounce->timerMu);
    const auto entry = debounce->timers.find(path);
    // A newer timer armed while this one ran keeps its entry, so that the
    // next change still stops it.
    if (entry != debounce->timers.end() && entry->second == *self) debounce->timers.erase(entry);
  });
  *self = id;
  debounce->timers[path] = id;
}

}  // namespace

GP::GP(std::string reqDir, std::string respDir, int logLevel, std::unique_ptr<Handler> handler)
    : reqDir(std::move(reqDir)),
      respDir(std::move(respDir)),
      logLevel(logLevel),
      handler(std::move(handler)) {}

std::unique_ptr<GP> NewGP(const std::string& reqDir, const std::string& respDir, int logLevel) {
  return std::make_unique<GP>(reqDir, respDir, logLevel,
                              std::make_unique<Handler>(respDir, logLevel));
}

Error GP::Run() {
  std::unique_ptr<Notifier> notifier;
  Error err = Notifier::Create(&notifier);
  if (!err.ok()) return Error::Wrap(Notifier::kLabel, err);
  err = notifier->Add(reqDir);
  if (!err.ok()) {
    notifier->Close();
    return Error::Wrap("watch " + reqDir, err);
  }
  if (logLevel >= 2) logLine("Monitorando " + reqDir);

  const auto debounce = std::make_shared<Debounce>();
  const std::string requestPath = joinPath(reqDir, kRequestName);
  for (;;) {
    Notice notice = notifier->Next(Notifier::kNever);
    switch (notice.type) {
      case Notice::Type::kErrorsClosed:
        notifier->Close();
        return Error::New("canal de erros fechado");
      case Notice::Type::kEventsClosed:
        notifier->Close();
        return Error::New("canal de eventos fechado");
      case Notice::Type::kError:
        logLine(std::string("[WARN] ") + Notifier::kLabel + ": " + notice.error.message());
        // Changes were dropped: the request may be among them. Looking at a
        // file that is not there costs nothing and logs nothing.
        if (notice.overflow) armTimer(this, debounce, requestPath);
        break;
      case Notice::Type::kEvent:
        if (!sameFileName(baseName(notice.path), kRequestName)) break;
        if ((notice.kinds & (kCreated | kWritten)) == 0) break;
        armTimer(this, debounce, notice.path);
        break;
      case Notice::Type::kTimeout:
        break;
    }
  }
}

void GP::processReq(const std::string& path) {
  std::string data;
  Error err = readFile(path, &data);
  if (!err.ok()) {
    if (!err.isNotFound()) logLine("[WARN] leitura " + path + ": " + err.message());
    return;
  }
  err = removeFile(path);
  if (!err.ok() && !err.isNotFound()) logLine("[WARN] apagar " + path + ": " + err.message());

  KV record;
  err = parseKVBytes(data, &record);
  if (!err.ok()) {
    logLine("[ERR] parse: " + err.message());
    return;
  }
  if (logLevel >= 3) {
    logLine("[DEBUG] REQ op=" + record.Get("000-000") + " id=" + record.Get("001-000"));
  }
  handler->Handle(record);
}

Error writeAtomic(const std::string& dir, const std::string& data, const std::string& name) {
  // Every reply passes through the one temporary name: one write at a time.
  static std::mutex placing;
  std::lock_guard<std::mutex> lock(placing);

  const std::string tempPath = joinPath(dir, "intpos.temp");
  const std::string finalPath = joinPath(dir, name);
  Error err = writeFile(tempPath, "");
  if (!err.ok()) return Error::Wrap("criar temp", err);
  err = writeFile(tempPath, data);
  if (!err.ok()) {
    removeFile(tempPath);
    return Error::Wrap("escrever temp", err);
  }
  err = renameReplace(tempPath, finalPath);
  if (!err.ok()) {
    removeFile(tempPath);
    return Error::Wrap("rename → " + name, err);
  }
  return Error();
}
