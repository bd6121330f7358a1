// A console is written at once, as UTF-16. A pipe or file is written by a
// thread of its own: an anonymous pipe cannot be written without waiting for
// its reader (it has no overlapped writes, and the mode that would make it
// return at once belongs to the pipe end that the parent shares), so a
// stalled reader would stop the watch loop in its write. The loop hands the
// bytes over into a bounded buffer and never waits; the writer waits in
// WriteFile in its place, and tells the notifier when there is room again.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "console.h"
#include "console_windows.h"
#include "windows_text.h"

namespace {

// Keeps lines of different threads apart: a console line may take several
// WriteConsoleW calls.
std::mutex writing;

bool writeConsole(HANDLE console, const std::string& line) {
  // The console shows UTF-16 as it is, whatever its code page.
  const std::wstring wide = toWide(line);
  // Bounded pieces: old consoles refuse very large writes.
  constexpr size_t kPiece = 8192;
  size_t done = 0;
  while (done < wide.size()) {
    size_t length = wide.size() - done < kPiece ? wide.size() - done : kPiece;
    // Never split a surrogate pair between two writes.
    if (length == kPiece && IS_HIGH_SURROGATE(wide[done + length - 1])) length--;
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(length), &written,
                         nullptr) ||
        written == 0) {
      return false;  // nowhere left to report it
    }
    done += written;
  }
  return true;
}

// The most that waits between the loop and the writer: the pipe's own
// buffer comes after it, the log's (kLogBufferBytes) before it.
constexpr size_t kHandOverBytes = size_t{64} * 1024;

// The bytes handed over and the writer that writes them. Made once and never
// freed: the writer may still be in WriteFile when the process ends, and
// ExitProcess ends it there. It allocates nothing and takes no lock of the C
// runtime's, so ending it cannot leave one held.
struct Writer {
  HANDLE file = nullptr;  // standard error
  HANDLE room = nullptr;  // manual reset: see logRoomEvent()
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;  // bytes handed over or written
  // Guarded by `lock`. The ring holds handed - written bytes, from
  // written % kHandOverBytes on; the writer reads them without the lock, the
  // loop fills the rest of the ring.
  unsigned long long handed = 0;
  unsigned long long written = 0;  // or lost to a failed write
  bool wanted = false;             // the loop waits for room: set `room` when there is
  bool gone = false;               // the reader has gone: nothing more is written
  char ring[kHandOverBytes];
};

DWORD WINAPI writeLoop(void* arg) {
  Writer& w = *static_cast<Writer*>(arg);
  ::AcquireSRWLockExclusive(&w.lock);
  for (;;) {
    while (w.handed == w.written) ::SleepConditionVariableSRW(&w.changed, &w.lock, INFINITE, 0);
    const size_t start = static_cast<size_t>(w.written % kHandOverBytes);
    const size_t length = static_cast<size_t>(
        std::min<unsigned long long>(w.handed - w.written, kHandOverBytes - start));
    ::ReleaseSRWLockExclusive(&w.lock);
    DWORD n = 0;
    const bool ok = ::WriteFile(w.file, w.ring + start, static_cast<DWORD>(length), &n, nullptr);
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    ::AcquireSRWLockExclusive(&w.lock);
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
      w.gone = true;
      w.written = w.handed;
    } else {
      // A write that fails otherwise (a full disk) loses its bytes: nowhere
      // is left to report it.
      w.written += !ok || n == 0 ? length : n;
    }
    if (w.wanted || w.gone) {
      w.wanted = false;
      ::SetEvent(w.room);
    }
    ::WakeAllConditionVariable(&w.changed);
    if (w.gone) break;
  }
  ::ReleaseSRWLockExclusive(&w.lock);
  return 0;
}

// The writer of standard error, or null where there is none: a console, no
// standard error at all, or a system that refused the thread (then writes
// wait for the reader, as they must).
Writer* startWriter() {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return nullptr;
  auto* w = new Writer;
  w->file = handle;
  w->room = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (w->room == nullptr) {
    delete w;
    return nullptr;
  }
  // Its stack holds a few frames: a small one, reserved rather than taken.
  const HANDLE thread =
      ::CreateThread(nullptr, 64 * 1024, writeLoop, w, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    ::CloseHandle(w->room);
    delete w;
    return nullptr;
  }
  ::CloseHandle(thread);  // it ends with the process
  return w;
}

Writer* writer() {
  static Writer* const w = startWriter();
  return w;
}

// Copies as much of `data` as the ring has room for; returns how much.
// REQUIRES: w.lock held, !w.gone.
size_t handOver(Writer& w, const char* data, size_t size) {
  const size_t taken =
      std::min<size_t>(size, kHandOverBytes - static_cast<size_t>(w.handed - w.written));
  const size_t start = static_cast<size_t>(w.handed % kHandOverBytes);
  const size_t first = std::min(taken, kHandOverBytes - start);
  std::memcpy(w.ring + start, data, first);
  std::memcpy(w.ring, data + first, taken - first);
  w.handed += taken;
  if (taken > 0) ::WakeAllConditionVariable(&w.changed);
  return taken;
}

bool writeUnbuffered(HANDLE file, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!::WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                     nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

HANDLE logRoomEvent() {
  Writer* w = writer();
  return w != nullptr ? w->room : nullptr;
}

void writeStderr(const std::string& text) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // no standard error at all
  std::lock_guard<std::mutex> lock(writing);
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    writeConsole(handle, text);
    return;
  }
  Writer* w = writer();
  // A file or a pipe gets the UTF-8 bytes as they are, LF endings included.
  if (w == nullptr) {
    writeUnbuffered(handle, text);
    return;
  }
  // Behind what was handed over before, and written before returning.
  ::AcquireSRWLockExclusive(&w->lock);
  size_t done = 0;
  while (!w->gone) {
    done += handOver(*w, text.data() + done, text.size() - done);
    if (done == text.size()) break;
    ::SleepConditionVariableSRW(&w->changed, &w->lock, INFINITE, 0);
  }
  const unsigned long long end = w->handed;
  while (!w->gone && w->written < end) {
    ::SleepConditionVariableSRW(&w->changed, &w->lock, INFINITE, 0);
  }
  ::ReleaseSRWLockExclusive(&w->lock);
}

bool writeStdout(const std::string& text) {
  const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) ? writeConsole(handle, text)
                                         : writeUnbuffered(handle, text);
}

long writeStderrNow(const char* data, size_t size) {
  Writer* w = writer();
  if (w == nullptr) {
    writeStderr(std::string(data, size));
    return static_cast<long>(size);
  }
  ::AcquireSRWLockExclusive(&w->lock);
  long taken = kStderrGone;
  if (!w->gone) {
    taken = static_cast<long>(handOver(*w, data, size));
    if (static_cast<size_t>(taken) < size) {
      // The rest waits in the log: the notifier waits for room.
      w->wanted = true;
      ::ResetEvent(w->room);
    }
  }
  ::ReleaseSRWLockExclusive(&w->lock);
  return taken;
}

bool drainStderr(std::chrono::steady_clock::time_point deadline) {
  Writer* w = writer();
  if (w == nullptr) return true;
  ::AcquireSRWLockExclusive(&w->lock);
  for (;;) {
    if (w->gone || w->written == w->handed) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ::SleepConditionVariableSRW(&w->changed, &w->lock,
                                ms < INFINITE ? static_cast<DWORD>(ms) : INFINITE - 1, 0);
  }
  const bool drained = w->gone || w->written == w->handed;
  ::ReleaseSRWLockExclusive(&w->lock);
  return drained;
}
