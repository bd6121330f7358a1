#include <windows.h>

#include "append_file.h"
#include "windows_error.h"
#include "windows_handle.h"

Error AppendFile::Open(const std::string& path, std::unique_ptr<AppendFile>* file) {
  // Appending without FILE_WRITE_DATA puts every write at the end.
  ScopedHandle handle(::CreateFileW(toWide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return windowsError("open", path, ::GetLastError());
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return Error::New("open " + path + ": não é um arquivo comum");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle.get(), &info) == 0) {
    return windowsError("stat", path, ::GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::New("open " + path + ": não é um arquivo comum");
  }
  file->reset(new AppendFile(path, reinterpret_cast<std::intptr_t>(handle.release())));
  return Error();
}

AppendFile::~AppendFile() {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error AppendFile::ReadAll(std::string* data) {
  data->clear();
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  char buf[65536];
  for (ULONGLONG offset = 0;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (::ReadFile(handle, buf, sizeof buf, &n, &at) == 0) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) return Error();
      return windowsError("read", path, code);
    }
    if (n == 0) return Error();
    data->append(buf, n);
    offset += n;
  }
}

Error AppendFile::Append(const std::string& data, size_t* written) {
  *written = 0;
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  for (size_t& done = *written; done < data.size();) {
    DWORD n = 0;
    const DWORD size = static_cast<DWORD>(data.size() - done);
    if (::WriteFile(handle, data.data() + done, size, &n, nullptr) == 0) {
      return windowsError("write", path, ::GetLastError());
    }
    done += n;
  }
  return Error();
}
