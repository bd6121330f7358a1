#include <windows.h>

// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs.h"
#include "windows_error.h"
#include "windows_handle.h"

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isDirectory(DWORD attrs) {
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The parent of `path`, or "" when there is none to create: a drive ("C:"),
// the root, or a relative name without separators.
std::string parentDir(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) end--;
  while (end > 0 && !isSeparator(path[end - 1])) end--;
  while (end > 0 && isSeparator(path[end - 1])) end--;
  const std::string parent = path.substr(0, end);
  if (parent.empty() || parent.back() == ':') return "";
  return parent;
}

// Directories held open by holdDirectory(): each as given and as the system
// names it, every link and junction on the way resolved.
struct HeldDirectory {
  std::string given;
  std::wstring final;
};

std::vector<HeldDirectory>& heldDirectories() {
  static std::vector<HeldDirectory> held;
  return held;
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && isSeparator(path.back()) && path[path.size() - 2] != ':') {
    path.pop_back();
  }
  return path;
}

// `path` for the wide-character calls. A name directly in a held directory
// is put under the directory's final path: what it passes through can no
// longer be renamed or removed, so the name reaches that very directory.
std::wstring widePath(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash + 1 < path.size()) {
    const std::string dir = withoutTrailingSeparators(path.substr(0, slash + 1));
    for (const HeldDirectory& held : heldDirectories()) {
      if (held.given == dir) return held.final + L"\\" + toWide(path.substr(slash + 1));
    }
  }
  return toWide(path);
}

// INVALID_FILE_ATTRIBUTES when `path` does not exist (or cannot be seen).
DWORD attributes(const std::string& path) {
  return ::GetFileAttributesW(widePath(path).c_str());
}

// Whether a rename onto `target` failing with `code` may be the target being
// open elsewhere, rather than something that trying again cannot change (a
// directory, a read-only file).
bool heldByReader(DWORD code, const std::wstring& target) {
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// MoveFileExW, and whether it moved the file. Wine looks the new name up
// again once the file is moved, and reports "not enough memory" when a client
// has already taken the file away from it (one that deletes a reply the moment
// it appears does): the file was moved, and the source name is free. A move
// that truly failed leaves the source where it was.
bool moveFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
  if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
  const DWORD code = ::GetLastError();
  if (code != ERROR_NOT_ENOUGH_MEMORY && code != ERROR_OUTOFMEMORY) return false;
  if (::GetFileAttributesW(from.c_str()) != INVALID_FILE_ATTRIBUTES ||
      ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    ::SetLastError(code);
    return false;
  }
  return true;
}

// Attributes of anything but a plain file.
constexpr DWORD kNotRegular =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

// What stands at `path` instead of a plain file, as an error.
Error notRegular(const std::string& path, DWORD attrs) {
  const char* kind = "um dispositivo";
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    kind = "um link simbólico ou junção";
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    kind = "um diretório";
  }
  return Error::New(path + " é " + kind + ", não um arquivo regular");
}

std::function<void(const std::string&)>& squatterReport() {
  static std::function<void(const std::string&)> report;
  return report;
}

void reportSquatter(const std::string& text) {
  if (squatterReport()) squatterReport()(text);
}

// A suffix of our own for what is moved aside: nobody can have planted the
// name in advance, and a second one in the same tick differs.
std::string asideSuffix() {
  static unsigned long long count = 0;
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".aside.%llx",
                static_cast<unsigned long long>(now.QuadPart) + count++);
  return suffix;
}

// Clears away `path`, which is not a plain file (`attrs`): a link or junction
// removed (itself, not its target), anything else moved aside. Reported.
Error clearNonRegular(const std::string& path, const std::wstring& wide, DWORD attrs) {
  const std::string what = notRegular(path, attrs).message();
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const bool removed = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(wide.c_str())
                                                                 : ::DeleteFileW(wide.c_str());
    if (!removed) return windowsError("remove", path, ::GetLastError());
    reportSquatter(what + ": removido");
    return Error();
  }
  for (int attempt = 0;; attempt++) {
    const std::string suffix = asideSuffix();
    if (::MoveFileExW(wide.c_str(), (wide + toWide(suffix)).c_str(), 0)) {
      reportSquatter(what + ": posto de lado como " + path + suffix);
      return Error();
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt == 8) {
      return windowsError("rename " + path, path + suffix, code);
    }
  }
}

// How many names the file at `wide` has; 0 when it cannot be told.
DWORD linkCount(const std::wstring& wide) {
  ScopedHandle file(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) return 0;
  return info.nNumberOfLinks;
}

// The volume and file index of what `path` names, links followed.
Error identify(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  ScopedHandle file(::CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return windowsError("open", path, ::GetLastError());
  if (!::GetFileInformationByHandle(file.get(), info)) {
    return windowsError("stat", path, ::GetLastError());
  }
  return Error();
}

}  // namespace

Error makeDirs(const std::string& path) {
  const DWORD attrs = attributes(path);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return isDirectory(attrs) ? Error() : windowsError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  const std::string parent = parentDir(path);
  if (!parent.empty()) {
    Error err = makeDirs(parent);
    if (!err.ok()) return err;
  }
  // No permission bits here: the new directory inherits its parent's access
  // rules, which is what 0755 stands for on this system.
  if (!::CreateDirectoryW(toWide(path).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isDirectory(attributes(path))) return Error();
    return windowsError("mkdir", path, code);
  }
  return Error();
}

void reportClearedSquatters(std::function<void(const std::string&)> report) {
  squatterReport() = std::move(report);
}

Error clearSquatter(const std::string& path) {
  const std::wstring wide = widePath(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return windowsError("open", path, ::GetLastError());
  if ((attrs & kNotRegular) == 0) return Error::New(path + " é um arquivo regular");
  return clearNonRegular(path, wide, attrs);
}

Error takeFile(const std::string& from, const std::string& to) {
  // The attributes of a link or junction are its own, not its target's: it
  // is cleared away, not followed; so is a second name of a file (a hard
  // link to a file the clients may not read).
  const std::wstring wideFrom = widePath(from);
  const DWORD attrs = ::GetFileAttributesW(wideFrom.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return windowsError("open", from, ::GetLastError());
  if ((attrs & kNotRegular) != 0) {
    const Error err = clearNonRegular(from, wideFrom, attrs);
    if (!err.ok()) return Error::Wrap(notRegular(from, attrs).message(), err);
    return Error::New(from + " posto de lado", Error::Code::kNotFound);
  }
  const DWORD links = linkCount(wideFrom);
  if (links > 1) {
    if (!::DeleteFileW(wideFrom.c_str())) return windowsError("remove", from, ::GetLastError());
    reportSquatter(from + " tem " + std::to_string(links) +
                   " nomes (link físico), não é lido: removido");
    return Error::New(from + " removido", Error::Code::kNotFound);
  }
  clearEntry(to);
  if (moveFile(wideFrom, widePath(to), 0)) return Error();
  const DWORD code = ::GetLastError();
  // Still there after the clearing: a directory with files, a file held open.
  if (attributes(to) != INVALID_FILE_ATTRIBUTES) {
    return windowsError("rename " + from, to, code, Error::Code::kBlocked);
  }
  // A client still holding the request without sharing its deletion (the C
  // runtime's fopen does not share it) keeps it where it is until it closes it.
  const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
  return windowsError("rename " + from, to, code, held ? Error::Code::kInUse : errorCode(code));
}

Error clearEntry(const std::string& path) {
  const std::wstring wide = widePath(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return windowsError("remove", path, ::GetLastError());
  // A link or junction to a directory is removed as a directory: itself, not
  // its target.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!::RemoveDirectoryW(wide.c_str())) return windowsError("remove", path, ::GetLastError());
    return Error();
  }
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wide.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (!::DeleteFileW(wide.c_str())) return windowsError("remove", path, ::GetLastError());
  return Error();
}

Error removeEmptyDirectory(const std::string& path) {
  if (!::RemoveDirectoryW(widePath(path).c_str())) {
    return windowsError("rmdir", path, ::GetLastError());
  }
  return Error();
}

Error readFile(const std::string& path, size_t limit, std::string* data) {
  // Shares everything, so that reading never stands in a client's way; a
  // client that shares nothing makes this fail instead. Backup semantics let
  // a directory open too, and the reparse flag a link itself, so that they
  // are refused below as what they are.
  ScopedHandle file(::CreateFileW(
      widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return windowsError("open", path, ::GetLastError());
  // A device or a pipe could keep a read waiting for ever.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info)) {
    return notRegular(path, FILE_ATTRIBUTE_DEVICE);
  }
  if ((info.dwFileAttributes & kNotRegular) != 0) return notRegular(path, info.dwFileAttributes);
  if (info.nNumberOfLinks > 1) {
    return Error::New(path + " tem " + std::to_string(info.nNumberOfLinks) +
                      " nomes (link físico)");
  }
  data->clear();
  char buf[8192];
  while (data->size() < limit) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - data->size()));
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, want, &n, nullptr)) {
      return windowsError("read", path, ::GetLastError());
    }
    if (n == 0) break;
    data->append(buf, n);
  }
  return Error();
}

Error NewFile::Create(const std::string& path, std::unique_ptr<NewFile>* file) {
  ScopedHandle handle(::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    const DWORD code = ::GetLastError();
    return windowsError(
        "open", path, code,
        attributes(path) != INVALID_FILE_ATTRIBUTES ? Error::Code::kBlocked : errorCode(code));
  }
  file->reset(new NewFile(path, reinterpret_cast<std::intptr_t>(handle.release())));
  return Error();
}

NewFile::~NewFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error NewFile::Write(const std::string& data) {
  constexpr size_t kMaxPiece = 1u << 30;  // a DWORD count per call
  if (handle_ == -1) return Error::New("write " + path + ": já fechado");
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const size_t left = data.size() - done;
    const DWORD piece = static_cast<DWORD>(left < kMaxPiece ? left : kMaxPiece);
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data.data() + done, piece, &n, nullptr)) {
      return windowsError("write", path, ::GetLastError());
    }
    done += n;
  }
  return Error();
}

Error NewFile::Close() {
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  const bool open = handle_ != -1;
  handle_ = -1;
  if (open && !::CloseHandle(handle)) return windowsError("close", path, ::GetLastError());
  return Error();
}

Error createNewFile(const std::string& path, const std::string& data, bool* created) {
  *created = false;
  std::unique_ptr<NewFile> file;
  Error err = NewFile::Create(path, &file);
  if (!err.ok()) return err;
  *created = true;
  err = file->Write(data);
  if (!err.ok()) return err;
  return file->Close();
}

Error removeFile(const std::string& path) {
  if (!::DeleteFileW(widePath(path).c_str())) return windowsError("remove", path, ::GetLastError());
  return Error();
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  const DWORD attrs = attributes(from);
  if (attrs == INVALID_FILE_ATTRIBUTES) return windowsError("open", from, ::GetLastError());
  if ((attrs & kNotRegular) != 0) return notRegular(from, attrs);
  // A squatter, not a newer request: it goes, so that the request keeps its name.
  const DWORD standing = attributes(to);
  if (standing != INVALID_FILE_ATTRIBUTES && (standing & kNotRegular) != 0) {
    clearNonRegular(to, widePath(to), standing);
  }
  if (!moveFile(widePath(from), widePath(to), 0)) {
    return windowsError("rename " + from, to, ::GetLastError());
  }
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to) {
  // The C runtime's rename refuses an existing target; this replaces it in
  // one step, so a reader sees the old file or the new one.
  const std::wstring wideTo = widePath(to);
  if (moveFile(widePath(from), wideTo, MOVEFILE_REPLACE_EXISTING)) return Error();
  // A reader that opened the target without FILE_SHARE_DELETE (the C
  // runtime's fopen does not share it) blocks the replacement until it closes
  // the file. Nothing tells when that is: the caller tries again later.
  const DWORD code = ::GetLastError();
  return windowsError("rename " + from, to, code,
                      heldByReader(code, wideTo) ? Error::Code::kInUse : errorCode(code));
}

Error holdDirectory(const std::string& dir) {
  // Not shared for deletion: nobody can rename or remove the directory while
  // this handle is open, nor (NTFS) rename a directory above it. Files in it
  // stay everyone's to create, rename and remove, and the notifier's own
  // handles, which share everything, open beside it.
  const HANDLE handle =
      ::CreateFileW(toWide(dir).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windowsError("open", dir, ::GetLastError());
  // A file system that cannot name the directory (some redirectors) still
  // keeps it in place: its names are then resolved as given.
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, &final[0], static_cast<DWORD>(final.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Error();
    const bool fits = n < final.size();
    final.resize(n);  // without the null when it fits; the room it needs when not
    if (fits) break;
  }
  if (!final.empty() && final.back() == L'\\') final.pop_back();  // a drive's root
  heldDirectories().push_back(HeldDirectory{withoutTrailingSeparators(dir), final});
  return Error();  // the handle stays open: the hold with it
}

namespace {

// The prefix of the lock's name in a private namespace that only the
// process's user can create (its boundary is that user's SID) and open (its
// access list names only that user): nobody else can create the lock's name
// first. Empty where the system does not have such namespaces. The namespace
// stays open for the process's life.
std::wstring userNamespace() {
  static const std::wstring prefix = [] {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
    const ScopedHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
      return std::wstring();
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    LPWSTR sidText = nullptr;
    if (!::ConvertSidToStringSidW(sid, &sidText)) return std::wstring();
    const std::wstring who = sidText;
    ::LocalFree(sidText);
    HANDLE boundary = ::CreateBoundaryDescriptorW(L"TolvenkGP", 0);
    if (boundary == nullptr) return std::wstring();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    const std::wstring access = L"D:P(A;;GA;;;" + who + L")";
    const std::wstring alias = L"TolvenkGP-" + who;
    HANDLE space = nullptr;
    if (::AddSIDToBoundaryDescriptor(&boundary, sid) &&
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            access.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr)) {
      space = ::CreatePrivateNamespaceW(&attributes, boundary, alias.c_str());
      if (space == nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        space = ::OpenPrivateNamespaceW(boundary, alias.c_str());
      }
      ::LocalFree(attributes.lpSecurityDescriptor);
    }
    ::DeleteBoundaryDescriptor(boundary);
    // The handle stays open: the namespace with it.
    return space == nullptr ? std::wstring() : alias;
  }();
  return prefix;
}

}  // namespace

Error lockDirectory(const std::string& dir, bool* taken) {
  *taken = false;
  // A named mutex for the directory's identity, whatever name it is reached
  // by; the system releases it when the process ends. First in the user's
  // private namespace, which nobody else can take; where the system has
  // none, the global name, which reaches other sessions (a service's), and
  // without the right to create one, the session's own.
  BY_HANDLE_FILE_INFORMATION info{};
  const Error err = identify(dir, &info);
  if (!err.ok()) return err;
  const std::wstring id = std::to_wstring(info.dwVolumeSerialNumber) + L"-" +
                          std::to_wstring(info.nFileIndexHigh) + L"-" +
                          std::to_wstring(info.nFileIndexLow);
  const std::wstring own = userNamespace();
  std::vector<std::wstring> names;
  if (!own.empty()) names.push_back(own + L"\\dir-" + id);
  names.push_back(L"Global\\TolvenkGP-" + id);
  names.push_back(L"Local\\TolvenkGP-" + id);
  for (const std::wstring& name : names) {
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
      if (::GetLastError() == ERROR_ACCESS_DENIED) continue;
      return windowsError("CreateMutex", dir, ::GetLastError());
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(mutex);
      return Error();
    }
    *taken = true;  // the handle stays open: the name with it
    return Error();
  }
  return windowsError("CreateMutex", dir, ERROR_ACCESS_DENIED);
}

Error listDirectory(const std::string& /*dir*/, size_t /*limit*/, std::vector<std::string>* names,
                    bool* more) {
  // Every spelling of a name is the one file here: nothing to look for.
  names->clear();
  *more = false;
  return Error();
}

Error fileStamp(const std::string& path, FileStamp* stamp) {
  // Opened for its attributes only, sharing everything, a link itself.
  ScopedHandle file(
      ::CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return windowsError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return windowsError("stat", path, ::GetLastError());
  }
  stamp->id = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp->size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp->changed = static_cast<long long>(
      (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  return Error();
}

Error sharedDirectory(const std::string& /*dir*/, bool* shared, std::string* mode) {
  // Who else may write is in the directory's access list, with inherited
  // and group entries: not read here.
  *shared = false;
  mode->clear();
  return Error();
}

Error sameDirectory(const std::string& a, const std::string& b, bool* same) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  Error err = identify(a, &first);
  if (!err.ok()) return err;
  err = identify(b, &second);
  if (!err.ok()) return err;
  *same = first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
          first.nFileIndexHigh == second.nFileIndexHigh &&
          first.nFileIndexLow == second.nFileIndexLow;
  return Error();
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (isSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool defaultExchangeDirs() {
  return true;
}

bool sameFileName(const std::string& a, const std::string& b) {
  // The file system does not tell letter case apart: INTPOS.001 written by a
  // client is the very file intpos.001.
  return equalFoldingAsciiCase(a, b);
}

Error fileAge(const std::string& path, std::chrono::milliseconds* age) {
  ScopedHandle file(
      ::CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return windowsError("open", path, ::GetLastError());
  FILETIME written{};
  if (!::GetFileTime(file.get(), nullptr, nullptr, &written)) {
    return windowsError("stat", path, ::GetLastError());
  }
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const auto ticks = [](const FILETIME& t) {  // of 100 ns
    return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                  t.dwLowDateTime);
  };
  *age = std::chrono::milliseconds(std::max((ticks(now) - ticks(written)) / 10000, 0LL));
  return Error();
}
