#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace base {

namespace {

// Go's *PathError text: "op path: cause".
Error pathError(std::string_view op, const std::string& path, int code) {
  return Error::Plain(fmt::format("{} {}: {}", op, path, std::strerror(code)), FromErrno(code));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return std::unexpected(pathError("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, int mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  if (Error err = WriteAll(fd, data)) {
    ::close(fd);
    return pathError("write", path, err.Detail<SysError>()->code);
  }
  if (sync && ::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return pathError("sync", path, code);
  }
  if (::close(fd) != 0) return pathError("close", path, errno);
  return {};
}

Error MkdirAll(const std::string& path, int mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first (skipping trailing and duplicate separators).
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Error err = MkdirAll(path.substr(0, parentEnd), mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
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
    return Error::Plain(fmt::format("rename {} {}: {}", from, to, std::strerror(code)), FromErrno(code));
  }
  return {};
}

Error Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

}  // namespace base
