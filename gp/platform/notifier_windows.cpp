// The directory notifier on ReadDirectoryChangesW. An overlapped read is kept
// pending on the directory from Add() on, and one on its parent, which is where
// the directory's own removal or renaming shows. Next() waits on both, on a
// stop event, on room for the log while lines wait for it (console_windows.h)
// and on a waitable timer set to its deadline, so an idle watch costs no CPU
// and Close() or Wake() from another thread wakes it at once. The system
// cancels a read when the thread that started it ends, so Add() and Next()
// belong on the one thread of the watch.
#include <windows.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "console_windows.h"
#include "fs.h"
#include "notifier.h"
#include "signals_windows.h"
#include "windows_error.h"
#include "windows_handle.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x2
#endif

namespace {

// One directory handle with its one overlapped read.
class DirectoryRead {
 public:
  DirectoryRead(HANDLE completed, DWORD filter, DWORD bufferSize)
      : completed_(completed), filter_(filter), buffer_(bufferSize / sizeof(DWORD)) {}
  ~DirectoryRead() { close(); }
  DirectoryRead(const DirectoryRead&) = delete;
  DirectoryRead& operator=(const DirectoryRead&) = delete;

  // Shares everything: a watch must not keep clients from their files, nor
  // keep a directory from being removed or renamed (which ends the watch).
  DWORD open(const std::wstring& path) {
    dir_.reset(::CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    return dir_.valid() ? ERROR_SUCCESS : ::GetLastError();
  }

  bool active() const { return dir_.valid(); }
  HANDLE handle() const { return dir_.get(); }
  HANDLE completed() const { return completed_; }

  // REQUIRES: no read pending. Returns a GetLastError() code.
  DWORD start() {
    ::ResetEvent(completed_);
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = completed_;
    if (!::ReadDirectoryChangesW(dir_.get(), buffer_.data(),
                                 static_cast<DWORD>(buffer_.size() * sizeof(DWORD)), FALSE, filter_,
                                 nullptr, &overlapped_, nullptr)) {
      return ::GetLastError();
    }
    pending_ = true;
    return ERROR_SUCCESS;
  }

  // REQUIRES: the read has completed. Its byte count, or a GetLastError()
  // code; a zero count means that changes were dropped.
  DWORD finish(DWORD* bytes) {
    pending_ = false;
    *bytes = 0;
    return ::GetOverlappedResult(dir_.get(), &overlapped_, bytes, FALSE) ? ERROR_SUCCESS
                                                                         : ::GetLastError();
  }

  // Calls `visit(action, name)` for each change of a finished read.
  template <typename Visit>
  void forEach(DWORD bytes, Visit visit) const {
    const auto* base = reinterpret_cast<const BYTE*>(buffer_.data());
    for (DWORD offset = 0; offset < bytes;) {
      const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
      visit(entry->Action, std::wstring(entry->FileName, entry->FileNameLength / sizeof(WCHAR)));
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }

  // Cancels the read, waits until the system is done with the buffer, and
  // lets the directory go.
  void close() {
    if (!dir_.valid()) return;
    if (pending_) {
      ::CancelIoEx(dir_.get(), &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(dir_.get(), &overlapped_, &ignored, TRUE);
      pending_ = false;
    }
    dir_.reset();
  }

 private:
  const HANDLE completed_;  // manual-reset event, owned by the notifier
  const DWORD filter_;
  ScopedHandle dir_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  std::vector<DWORD> buffer_;  // DWORDs for the alignment the records need
};

// The watched directory's full path as the system knows it ("\\?\C:\x\REQ"),
// or "" when it cannot tell.
std::wstring finalPath(HANDLE dir) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(dir, &path[0], static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);  // n counts the terminating null here
  }
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

class DirectoryNotifier : public Notifier {
 public:
  DirectoryNotifier(HANDLE stop, HANDLE message, HANDLE dirCompleted, HANDLE parentCompleted,
                    HANDLE timer)
      : stop_(stop),
        message_(message),
        dirCompleted_(dirCompleted),
        parentCompleted_(parentCompleted),
        timer_(timer),
        // Directory names too: one named as the request is reported, not
        // left unseen.
        dir_(dirCompleted,
             FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                 FILE_NOTIFY_CHANGE_LAST_WRITE,
             64 * 1024),  // the largest that also works on network shares
        parent_(parentCompleted, FILE_NOTIFY_CHANGE_DIR_NAME, 4 * 1024) {}

  ~DirectoryNotifier() override { Close(); }

  Error Add(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error::New("notificador fechado");
    if (dir_.active()) return Error::New("já monitora " + dirName_);
    DWORD code = dir_.open(toWide(dir));
    if (code != ERROR_SUCCESS) return windowsError("open", dir, code);
    // The system collects changes for the handle only from the first read on:
    // start it now, so that nothing between Add() and Next() is lost.
    code = dir_.start();
    if (code != ERROR_SUCCESS) {
      dir_.close();
      return windowsError("ReadDirectoryChangesW", dir, code);
    }
    dirName_ = dir;
    watchParent();
    return Error();
  }

  Notice Next(Time deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    bool drained = false;  // a wait without time found nothing more
    while (queue_.empty()) {
      if (closed_ || gone_ || !dir_.active()) return Notice::EventsClosed();
      std::vector<HANDLE> events = {stop_.get(), dirCompleted_.get()};
      const DWORD parentIndex = parent_.active() ? add(&events, parentCompleted_.get()) : 0;
      const DWORD stopIndex =
          stopSignalEvent() != nullptr && !stopReported_ ? add(&events, stopSignalEvent()) : 0;
      const DWORD logIndex =
          logWaiting_ && logRoomEvent() != nullptr ? add(&events, logRoomEvent()) : 0;
      const DWORD messageIndex = add(&events, message_.get());
      DWORD timerIndex = 0;
      DWORD timeout = INFINITE;
      if (deadline != kNever) {
        const Time now = std::chrono::steady_clock::now();
        if (deadline <= now) {
          // Past it: only what has completed already, as a read may be done
          // without its changes having been collected.
          if (drained) return Notice::Timeout();
          timeout = 0;
        } else if (arm(deadline - now)) {
          timerIndex = add(&events, timer_.get());
        } else {
          timeout = milliseconds(deadline - now);  // coarser, but still a deadline
        }
      }
      waiting_ = true;
      lock.unlock();
      const DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(),
                                                  FALSE, timeout);
      const DWORD waitCode = ::GetLastError();
      lock.lock();
      waiting_ = false;
      if (closed_) {
        // Close() left the release to this thread, which was using the reads.
        release();
        return Notice::EventsClosed();
      }
      if (woke == WAIT_OBJECT_0 + 1) {
        finishDirRead();
      } else if (parentIndex != 0 && woke == WAIT_OBJECT_0 + parentIndex) {
        finishParentRead();
      } else if (stopIndex != 0 && woke == WAIT_OBJECT_0 + stopIndex) {
        stopReported_ = true;
        queue_.push_back(Notice::Stop(stopSignalName()));
      } else if (logIndex != 0 && woke == WAIT_OBJECT_0 + logIndex) {
        logWaiting_ = false;
        queue_.push_back(Notice::LogReady());
      } else if (woke == WAIT_OBJECT_0 + messageIndex) {
        queue_.push_back(Notice::Message());  // the event resets itself
      } else if (woke == WAIT_TIMEOUT && timeout == 0) {
        drained = true;
      } else if (woke == WAIT_TIMEOUT || (timerIndex != 0 && woke == WAIT_OBJECT_0 + timerIndex)) {
        // The timer may fire a little before the steady clock reaches the
        // deadline: the loop looks at the clock again rather than time out
        // early.
      } else {
        fail(windowsError("WaitForMultipleObjects", "", waitCode));
      }
    }
    Notice notice = std::move(queue_.front());
    queue_.pop_front();
    return notice;
  }

  void WatchLog(bool waiting) override {
    std::lock_guard<std::mutex> lock(mu_);
    logWaiting_ = waiting;
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) ::SetEvent(message_.get());
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (waiting_) {
      ::SetEvent(stop_.get());  // Next() releases the directory on its way out
    } else {
      release();
    }
  }

 private:
  using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>;  // 100 ns

  // Appends `handle` and returns its index.
  static DWORD add(std::vector<HANDLE>* events, HANDLE handle) {
    events->push_back(handle);
    return static_cast<DWORD>(events->size() - 1);
  }

  // Sets the timer to fire `left` from now, rounded up; false when the system
  // refuses.
  bool arm(Time::duration left) {
    LARGE_INTEGER due;
    due.QuadPart = -std::chrono::ceil<Ticks>(left).count();  // negative: relative
    return ::SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE) != 0;
  }

  // `left` as a wait's timeout, rounded up and short of INFINITE.
  static DWORD milliseconds(Time::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < INFINITE ? static_cast<DWORD>(ms) : INFINITE - 1;
  }

  void pushError(Error error, bool overflow) {
    queue_.push_back(Notice::Failure(std::move(error), overflow));
  }

  // Reports an error after which nothing more can be watched.
  void fail(Error error) {
    pushError(std::move(error), false);
    gone_ = true;
  }

  void pushGone() { fail(Error::New("diretório " + dirName_ + " removido, movido ou desmontado")); }

  // Best effort: without it the watch still works, and a removed directory
  // still ends it where the system fails the directory's own read (Windows
  // does; Wine leaves that read pending).
  void watchParent() {
    path_ = finalPath(dir_.handle());
    const size_t slash = path_.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash + 1 == path_.size()) return;  // a root
    name_ = path_.substr(slash + 1);
    std::wstring parent = path_.substr(0, slash);
    if (!parent.empty() && parent.back() == L':') parent += L'\\';  // "\\?\C:" is no directory
    if (parent_.open(parent) != ERROR_SUCCESS) return;
    if (parent_.start() != ERROR_SUCCESS) parent_.close();
  }

  // Whether the directory is still where it was: same volume and file index
  // under its path, and not waiting to be deleted.
  bool stillThere() {
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(dir_.handle(), FileStandardInfo, &standard,
                                       sizeof standard) &&
        standard.DeletePending) {
      return false;
    }
    if (path_.empty()) return true;  // cannot tell
    ScopedHandle now(::CreateFileW(path_.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!now.valid()) return false;
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    if (!::GetFileInformationByHandle(now.get(), &a) ||
        !::GetFileInformationByHandle(dir_.handle(), &b)) {
      return true;
    }
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  }

  // Queues what the directory's read brought and starts the next one.
  void finishDirRead() {
    DWORD bytes = 0;
    DWORD code = dir_.finish(&bytes);
    if (code == ERROR_NOTIFY_ENUM_DIR || (code == ERROR_SUCCESS && bytes == 0)) {
      // Changes were dropped (more than the buffer holds). A directory being
      // removed can end a read the same way.
      if (!stillThere()) return pushGone();
      pushError(Error::New("fila de eventos cheia: eventos perdidos"), true);
    } else if (code != ERROR_SUCCESS) {
      // A removed directory fails its read with "access denied"; any other
      // failure would repeat on every read.
      if (code == ERROR_ACCESS_DENIED || !stillThere()) return pushGone();
      return fail(windowsError("ReadDirectoryChangesW", dirName_, code));
    } else {
      dir_.forEach(bytes,
                   [this](DWORD action, const std::wstring& name) { translate(action, name); });
    }
    code = dir_.start();
    if (code == ERROR_SUCCESS) return;
    if (code == ERROR_ACCESS_DENIED || !stillThere()) return pushGone();
    fail(windowsError("ReadDirectoryChangesW", dirName_, code));
  }

  void translate(DWORD action, const std::wstring& name) {
    unsigned kinds = 0;
    switch (action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME:
        kinds = kCreated;
        break;
      case FILE_ACTION_MODIFIED:
        kinds = kWritten;
        break;
      case FILE_ACTION_REMOVED:
        kinds = kRemoved;
        break;
      case FILE_ACTION_RENAMED_OLD_NAME:
        kinds = kMovedAway;
        break;
      default:
        return;
    }
    queue_.push_back(Notice::Change(joinPath(dirName_, toUtf8(name)), kinds));
  }

  // Looks in the parent's changes for the directory's own removal or renaming.
  void finishParentRead() {
    DWORD bytes = 0;
    const DWORD code = parent_.finish(&bytes);
    bool gone = false;
    if (code == ERROR_SUCCESS && bytes > 0) {
      parent_.forEach(bytes, [this, &gone](DWORD action, const std::wstring& name) {
        if ((action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) &&
            sameName(name, name_)) {
          gone = true;
        }
      });
    } else {
      gone = !stillThere();  // dropped changes, or the parent itself went wrong
    }
    if (gone) return pushGone();
    if (code == ERROR_SUCCESS || code == ERROR_NOTIFY_ENUM_DIR) {
      if (parent_.start() == ERROR_SUCCESS) return;
    }
    parent_.close();  // the directory's own read still goes on
  }

  // REQUIRES: no thread waiting on the reads.
  void release() {
    parent_.close();
    dir_.close();
  }

  const ScopedHandle stop_;     // manual reset; set once, by Close()
  const ScopedHandle message_;  // auto reset; set by Wake()
  const ScopedHandle dirCompleted_;
  const ScopedHandle parentCompleted_;
  const ScopedHandle timer_;  // set to the deadline by Next(), on its thread only

  std::mutex mu_;  // guards everything below
  DirectoryRead dir_;
  DirectoryRead parent_;
  std::string dirName_;        // the directory as given to Add()
  std::wstring path_;          // its full path, "" when unknown
  std::wstring name_;          // its name in its parent
  bool waiting_ = false;       // a thread waits in Next() without mu_
  bool stopReported_ = false;  // the stop request has been reported
  bool logWaiting_ = false;    // wait for room for the log too
  bool closed_ = false;
  bool gone_ = false;  // the directory can no longer be watched
  std::deque<Notice> queue_;
};

// A timer that fires within about a millisecond of its time. Systems before
// Windows 10 1803 refuse the high-resolution kind; their plain timer fires on
// the system tick (15.6 ms), which is still a deadline.
HANDLE createTimer() {
  const HANDLE timer = ::CreateWaitableTimerExW(
      nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (timer != nullptr) return timer;
  return ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
}

}  // namespace

Error Notifier::Create(std::unique_ptr<Notifier>* out) {
  ScopedHandle events[4];
  for (ScopedHandle& event : events) {
    // The messages' event resets itself as a wait takes it; the others, manual.
    const BOOL manual = &event == &events[1] ? FALSE : TRUE;
    event.reset(::CreateEventW(nullptr, manual, FALSE, nullptr));
    if (!event.valid()) return windowsError("CreateEvent", "", ::GetLastError());
  }
  ScopedHandle timer(createTimer());
  if (!timer.valid()) return windowsError("CreateWaitableTimer", "", ::GetLastError());
  *out = std::make_unique<DirectoryNotifier>(events[0].release(), events[1].release(),
                                             events[2].release(), events[3].release(),
                                             timer.release());
  return Error();
}
