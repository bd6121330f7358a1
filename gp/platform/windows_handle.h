// Ownership of a Windows HANDLE.
#ifndef GP_PLATFORM_WINDOWS_HANDLE_H_
#define GP_PLATFORM_WINDOWS_HANDLE_H_

#include <windows.h>

// Closes the handle it holds. Both INVALID_HANDLE_VALUE (what CreateFileW
// fails with) and null (what CreateEventW fails with) mean "none".
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Closes now; false when the close failed (GetLastError() says why).
  bool reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    const bool ok = !valid() || ::CloseHandle(handle_) != 0;
    handle_ = handle;
    return ok;
  }
  // Hands the handle over without closing it.
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

#endif  // GP_PLATFORM_WINDOWS_HANDLE_H_
