#include <windows.h>

#include <mutex>

#include "console.h"
#include "windows_text.h"

namespace {

// Keeps lines of different threads apart: a console line may take several
// WriteConsoleW calls.
std::mutex writing;

void writeConsole(HANDLE console, const std::string& line) {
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
      return;  // nowhere left to report it
    }
    done += written;
  }
}

void writeBytes(HANDLE file, const std::string& line) {
  // A file or a pipe gets the UTF-8 bytes as they are, LF endings included.
  size_t done = 0;
  while (done < line.size()) {
    DWORD written = 0;
    if (!::WriteFile(file, line.data() + done, static_cast<DWORD>(line.size() - done), &written,
                     nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

}  // namespace

void writeStderr(const std::string& text) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // no standard error at all
  std::lock_guard<std::mutex> lock(writing);
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    writeConsole(handle, text);
  } else {
    writeBytes(handle, text);
  }
}

// An anonymous pipe cannot be written without waiting unless its mode is
// changed, and that mode belongs to the pipe end that the parent shares: the
// text is written whole, as before, waiting for the reader if need be.
long writeStderrNow(const char* data, size_t size) {
  writeStderr(std::string(data, size));
  return static_cast<long>(size);
}
