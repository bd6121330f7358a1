#include <windows.h>

#include "append_file.h"
#include "windows_error.h"
#include "windows_handle.h"
#include "windows_text.h"

namespace {

// Not shared for deletion: while the manager runs nobody can remove or
// rename the file, so it cannot be replaced under it. A link (or any other
// reparse point) at the name is opened as itself, and refused.
HANDLE openFile(const std::string& path, DWORD disposition) {
  return ::CreateFileW(toWide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

struct Identity {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const Identity& other) const {
    return volume == other.volume && high == other.high && low == other.low;
  }
};

bool identify(const std::wstring& path, Identity* id) {
  ScopedHandle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle.valid() || ::GetFileInformationByHandle(handle.get(), &info) == 0) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Why the open `handle` is not a plain file: a link or other reparse point,
// a directory, a device or pipe. `*info` gets what the system says of it.
Error plainFile(HANDLE handle, const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return Error::New(path + ": não é um arquivo comum");
  if (::GetFileInformationByHandle(handle, info) == 0) {
    return windowsError("stat", path, ::GetLastError());
  }
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error::New(path + ": é um link (ponto de nova análise)");
  }
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::New(path + ": não é um arquivo comum (é um diretório)");
  }
  return Error();
}

// Why the open `handle` is not one the manager may take as its own.
Error ownFile(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  Error err = plainFile(handle, path, &info);
  if (!err.ok()) return err;
  if (info.nNumberOfLinks > 1) {
    return Error::New(path + ": tem " + std::to_string(info.nNumberOfLinks) +
                      " nomes (links físicos)");
  }
  return Error();
}

// Whether the directory of the open `handle`, or one above it, is `inside`.
Error checkNotInside(HANDLE handle, const std::string& path, const std::string& inside) {
  Identity target;
  if (!identify(toWide(inside), &target)) return Error();  // nothing there to be inside
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, &final[0], static_cast<DWORD>(final.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Error();  // a file system that cannot name it: nothing to compare
    const bool fits = n < final.size();
    final.resize(n);
    if (fits) break;
  }
  for (size_t cut = final.find_last_of(L'\\'); cut != std::wstring::npos && cut > 0;
       cut = final.find_last_of(L'\\', cut - 1)) {
    Identity here;
    if (identify(final.substr(0, cut + 1), &here) && here == target) {
      return Error::New(path + ": está dentro de " + inside);
    }
  }
  return Error();
}

}  // namespace

Error AppendFile::Open(const std::string& path, const std::vector<std::string>& notInside,
                       std::unique_ptr<AppendFile>* file) {
  ScopedHandle handle(openFile(path, OPEN_ALWAYS));
  if (!handle.valid()) return windowsError("open", path, ::GetLastError());
  Error err = ownFile(handle.get(), path);
  for (size_t i = 0; err.ok() && i < notInside.size(); i++) {
    err = checkNotInside(handle.get(), path, notInside[i]);
  }
  if (!err.ok()) return err;
  const size_t slash = path.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  file->reset(new AppendFile(path, name, -1, reinterpret_cast<std::intptr_t>(handle.release())));
  return Error();
}

Error AppendFile::OpenToRead(const std::string& path, std::unique_ptr<AppendFile>* file) {
  ScopedHandle handle(::CreateFileW(
      toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return windowsError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  Error err = plainFile(handle.get(), path, &info);
  if (!err.ok()) return err;
  file->reset(new AppendFile(path, "", -1, reinterpret_cast<std::intptr_t>(handle.release())));
  (*file)->readOnly_ = true;
  return Error();
}

AppendFile::~AppendFile() {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error AppendFile::Size(std::uint64_t* size) {
  LARGE_INTEGER value{};
  if (::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &value) == 0) {
    return windowsError("stat", path, ::GetLastError());
  }
  *size = static_cast<std::uint64_t>(value.QuadPart);
  return Error();
}

Error AppendFile::ReadAt(std::uint64_t offset, char* buf, size_t size, size_t* got) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  *got = 0;
  if (::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, static_cast<DWORD>(size), &n, &at) == 0) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return Error();
    return windowsError("read", path, code);
  }
  *got = n;
  return Error();
}

Error AppendFile::Append(const std::string& data, size_t* written, std::string* notice) {
  if (readOnly_) return Error::New(path + ": aberto só para leitura");
  // The file cannot be removed or renamed while open: nothing to notice.
  notice->clear();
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

Error AppendFile::MoveAside(const std::string& archive) {
  if (readOnly_) return Error::New(path + ": aberto só para leitura");
  const size_t slash = path.find_last_of("\\/");
  const std::string target =
      slash == std::string::npos ? archive : path.substr(0, slash + 1) + archive;
  // Closed first: not shared for deletion, it cannot be renamed while open.
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  if (::MoveFileExW(toWide(path).c_str(), toWide(target).c_str(), 0) == 0) {
    const DWORD code = ::GetLastError();
    handle_ = reinterpret_cast<std::intptr_t>(openFile(path, OPEN_EXISTING));
    return windowsError("rename " + path + " para", target, code);
  }
  HANDLE handle = openFile(path, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // The lines go on to the file moved aside.
    handle_ = reinterpret_cast<std::intptr_t>(openFile(target, OPEN_EXISTING));
    return windowsError("open", path, code);
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return Error();
}
