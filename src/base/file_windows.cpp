// Files on Windows: the wide API over UTF-8 paths, with the same error texts
// as on Linux ("open PATH: cause") and the system's codes in the chain. Files are opened
// with every share mode, so that, as on Linux, an open file may be read,
// renamed or deleted by someone else meanwhile.
#include "base/platform_windows.h"

#include <sddl.h>

#include <algorithm>
#include <memory>

#include "base/file.h"

namespace base {

namespace {

// The error of an operation on a path: "op path: cause", the cause in the chain.
Error pathError(std::string_view op, const std::string& path, DWORD code) {
  Error cause = OSError(static_cast<int>(code));
  return Error::Plain(fmt::format("{} {}: {}", op, path, cause.Message()), cause);
}

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Writes all of data to h; the error code of a failure, else 0.
DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return GetLastError();
    data.remove_prefix(written);
  }
  return 0;
}

// Writes all of data to the console h as UTF-16, in pieces small enough
// for every console (older ones refuse a large write), a surrogate pair
// never split; the error code of a failure, else 0. A console given bytes
// would read them in its code page (437, 850, ...), where UTF-8 turns into
// other characters.
DWORD writeConsole(HANDLE h, std::string_view data) {
  constexpr size_t kPiece = 8192;
  const std::wstring text = win::Wide(data);
  size_t at = 0;
  while (at < text.size()) {
    size_t n = std::min(text.size() - at, kPiece);
    if (n > 1 && at + n < text.size() && IS_HIGH_SURROGATE(text[at + n - 1])) --n;
    DWORD written = 0;
    if (!WriteConsoleW(h, text.data() + at, static_cast<DWORD>(n), &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    at += written;
  }
  return 0;
}

// Writes all of data to the standard handle which: as text to a console,
// as bytes to anything else; errors read "write NAME: cause".
Error writeStandard(DWORD which, const char* name, std::string_view data) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return pathError("write", name, ERROR_INVALID_HANDLE);
  DWORD mode = 0;
  const DWORD code = GetConsoleMode(h, &mode) ? writeConsole(h, data) : writeAll(h, data);
  if (code != 0) return pathError("write", name, code);
  return {};
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The security descriptor of a file made for its owner alone (mode 0600, as
// the settings file is): an access list of its own in place of the folder's,
// which under ProgramData lets every user of the computer read, granting
// full access to the system, the administrators and this process's user,
// and nothing to anyone else. Null when it cannot be built; the file then
// takes its folder's list.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using OwnerOnlyDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

OwnerOnlyDescriptor ownerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  alignas(TOKEN_USER) char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD len = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
  CloseHandle(token);
  if (!ok) return nullptr;
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return nullptr;
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  return OwnerOnlyDescriptor(sd);
}

}  // namespace

Result<File> OpenFile(const std::string& path, unsigned flags, int mode) {
  DWORD access = GENERIC_READ;
  if (flags & kOpenAppend) {
    access = FILE_APPEND_DATA;  // every write lands at the end, whoever else writes
  } else if (flags & kOpenWrite) {
    access = GENERIC_WRITE;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
    disposition = CREATE_NEW;
  } else if ((flags & kOpenCreate) && (flags & kOpenTruncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & kOpenCreate) {
    disposition = OPEN_ALWAYS;
  } else if (flags & kOpenTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  // Windows has no permission bits: a file made without the owner's write
  // bit is read-only.
  DWORD attrs = (flags & kOpenCreate) && !(mode & 0200) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  if (disposition == TRUNCATE_EXISTING) access |= GENERIC_WRITE;  // which truncating needs
  // Group and other bits stand for the other users of the computer: a file
  // made without them is made for its owner alone.
  OwnerOnlyDescriptor ownerOnly = (flags & kOpenCreate) && !(mode & 077) ? ownerOnlyDescriptor() : nullptr;
  SECURITY_ATTRIBUTES security{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = ownerOnly.get()};
  HANDLE h = CreateFileW(win::Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         ownerOnly ? &security : nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, GetLastError()));
  return File(reinterpret_cast<intptr_t>(h), path);
}

Error File::Write(std::string_view data) {
  if (DWORD code = writeAll(handleOf(handle_), data)) return pathError("write", path_, code);
  return {};
}

Result<size_t> File::Read(char* buf, size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(handleOf(handle_), buf, want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;  // the end of the data, not a failure
    return std::unexpected(pathError("read", path_, code));
  }
  return static_cast<size_t>(got);
}

Error File::Sync() {
  if (!FlushFileBuffers(handleOf(handle_))) return pathError("sync", path_, GetLastError());
  return {};
}

Error File::Close() {
  if (handle_ == kNone) return {};
  BOOL ok = CloseHandle(handleOf(handle_));
  handle_ = kNone;
  if (!ok) return pathError("close", path_, GetLastError());
  return {};
}

const bool kModeSaysWhoMayRead = false;

Result<FileInfo> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &d)) {
    return std::unexpected(pathError("stat", path, GetLastError()));
  }
  const bool dir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  // Permission bits as far as Windows has them: read-only or not, and
  // directories searchable.
  int mode = d.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0666;
  if (dir) mode |= 0111;
  return FileInfo{
      .size = static_cast<int64_t>((uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow), .mode = mode, .isDir = dir};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  // FindFirstFile on a plain file finds the file itself: refuse it, as a
  // directory read on Linux does.
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &d)) {
    return std::unexpected(pathError("open", path, GetLastError()));
  }
  if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(pathError("readdir", path, ERROR_DIRECTORY));
  std::string pattern = path;
  if (!pattern.empty() && !isSeparator(pattern.back())) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(win::Wide(pattern).c_str(), &entry);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return names;  // nothing at all, not even "."
    return std::unexpected(pathError("open", path, code));
  }
  DWORD code = 0;
  do {
    std::string name = win::Narrow(entry.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(find, &entry));
  code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return std::unexpected(pathError("readdir", path, code));
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::path PathFromUTF8(std::string_view path) { return std::filesystem::path(win::Wide(path)); }

std::string UTF8FromPath(const std::filesystem::path& path) { return win::Narrow(path.native()); }

bool IsNotExist(const Error& err) {
  return HasSysError(err, ERROR_FILE_NOT_FOUND) || HasSysError(err, ERROR_PATH_NOT_FOUND);
}

Error WriteStdout(std::string_view data) { return writeStandard(STD_OUTPUT_HANDLE, "stdout", data); }

Error WriteStderr(std::string_view data) { return writeStandard(STD_ERROR_HANDLE, "stderr", data); }

Error MkdirAll(const std::string& path, int mode) {
  if (auto st = Stat(path)) {
    if (st->isDir) return {};
    return pathError("mkdir", path, ERROR_DIRECTORY);
  }
  // Make the parent first (skipping trailing and duplicate separators);
  // a drive ("C:") or a share's root is never made.
  size_t end = path.size();
  while (end > 1 && isSeparator(path[end - 1])) --end;
  size_t sep = end;
  while (sep > 0 && !isSeparator(path[sep - 1])) --sep;
  if (sep > 0) {
    size_t parentEnd = sep - 1;
    while (parentEnd > 0 && isSeparator(path[parentEnd - 1])) --parentEnd;
    std::string parent = path.substr(0, parentEnd);
    const bool root = parent.empty() || (parent.size() == 2 && parent[1] == ':') || parent.starts_with("\\\\");
    if (!root) {
      if (Error err = MkdirAll(parent, mode)) return err;
    }
  }
  if (!CreateDirectoryW(win::Wide(path).c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Made meanwhile by someone else: fine if it is a directory.
    if (auto st = Stat(path); st && st->isDir) return {};
    return pathError("mkdir", path, code);
  }
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Error cause = OSError(static_cast<int>(GetLastError()));
    return Error::Plain(fmt::format("rename {} {}: {}", from, to, cause.Message()), cause);
  }
  return {};
}

Error Remove(const std::string& path) {
  std::wstring wide = win::Wide(path);
  if (DeleteFileW(wide.c_str())) return {};
  DWORD code = GetLastError();
  // A directory: DeleteFile refuses it, RemoveDirectory takes an empty one.
  if (RemoveDirectoryW(wide.c_str())) return {};
  DWORD dirCode = GetLastError();
  if (auto st = Stat(path); st && st->isDir) code = dirCode;
  return pathError("remove", path, code);
}

}  // namespace base
