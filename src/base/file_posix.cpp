/*
 * Implements the file primitives over POSIX calls. Each failing call's errno becomes an Error
 * whose text names the operation and path and whose cause holds the number, which is what
 * IsNotExist looks for. File writes and the two standard streams share one loop that finishes
 * partial writes, while MkdirAll calls itself to make parents before children.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace base {

namespace {

// A failed file operation's text: "op path: cause".
Error pathError(std::string_view op, const std::string& path, int code) {
  // The code comes in as an argument, so errno is read before formatting can disturb it. Plain
  // doesn't add the cause's text, so the system's words are spelled out here and appear once.
  return Error::Plain(fmt::format("{} {}: {}", op, path, std::strerror(code)), FromErrno(code));
}

// Writes all of data to fd; the errno of a failure, else 0.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write may take only part: if 4 of 10 bytes go out, the next round sends the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int fd(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Result<File> OpenFile(const std::string& path, unsigned flags, int mode) {
  // Keeps the descriptor from being inherited by a program started through exec.
  int oflags = O_CLOEXEC;
  // Append is tested first, so it wins when both write bits are set.
  if (flags & kOpenAppend) {
    oflags |= O_WRONLY | O_APPEND;
  } else if (flags & kOpenWrite) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenExclusive) oflags |= O_EXCL;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  int f = ::open(path.c_str(), oflags, static_cast<mode_t>(mode));
  if (f < 0) return std::unexpected(pathError("open", path, errno));
  return File(f, path);
}

Error File::Write(std::string_view data) {
  if (int code = writeAll(fd(handle_), data)) return pathError("write", path_, code);
  return {};
}

Result<size_t> File::Read(char* buf, size_t size) {
  while (true) {
    ssize_t n = ::read(fd(handle_), buf, size);
    // A short read is returned as it is, so callers must loop until they get 0.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(pathError("read", path_, errno));
  }
}

Error File::Sync() {
  if (::fsync(fd(handle_)) != 0) return pathError("sync", path_, errno);
  return {};
}

Error File::Close() {
  if (handle_ == kNone) return {};
  int rc = ::close(fd(handle_));
  // Cleared before the result is checked: Linux releases the descriptor even when close reports an
  // error, and a second close could hit a number already reused for another file.
  handle_ = kNone;
  if (rc != 0) return pathError("close", path_, errno);
  return {};
}

const bool kModeSaysWhoMayRead = true;

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
  return FileInfo{.size = st.st_size, .mode = static_cast<int>(st.st_mode & 0777), .isDir = S_ISDIR(st.st_mode)};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(pathError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; a zeroed errno beforehand lets the two be
  // told apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  int code = errno;
  ::closedir(d);
  if (code != 0) return std::unexpected(pathError("readdirent", path, code));
  // readdir gives names in no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

bool IsNotExist(const Error& err) { return HasSysError(err, ENOENT); }

std::filesystem::path PathFromUTF8(std::string_view path) { return std::filesystem::path(path); }

std::string UTF8FromPath(const std::filesystem::path& path) { return path.native(); }

// A terminal takes the UTF-8 bytes as they are.
Error WriteStdout(std::string_view data) {
  if (int code = writeAll(STDOUT_FILENO, data)) return pathError("write", "/dev/stdout", code);
  return {};
}

Error WriteStderr(std::string_view data) {
  if (int code = writeAll(STDERR_FILENO, data)) return pathError("write", "/dev/stderr", code);
  return {};
}

Error MkdirAll(const std::string& path, int mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing one.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first (skipping trailing and duplicate separators).
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b//", end drops to 4, the slash is found at 2 and the parent is "/a". For "/a" the
  // slash is at 0 and for "a" there is none, so the recursion stops.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Error err = MkdirAll(path.substr(0, parentEnd), mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Kept because the lstat below may change errno, and the error must report why mkdir failed.
    int code = errno;
    // Made meanwhile by someone else: fine if it is a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, code);
  }
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int code = errno;
    // Built by hand because pathError names a single path and this text needs both.
    return Error::Plain(fmt::format("rename {} {}: {}", from, to, std::strerror(code)), FromErrno(code));
  }
  return {};
}

Error Remove(const std::string& path) {
  // The C library's remove unlinks a file and calls rmdir for a directory, so a directory with
  // entries fails.
  if (::remove(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

}  // namespace base
