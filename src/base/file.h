// Whole-file helpers with Go's os-package error texts: "open PATH: cause",
// "rename OLD NEW: cause". The cause carries the system's error number
// (SysError), so callers can ask for ENOENT and friends.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates path (new files get mode, less the umask), writes
// data and closes it. With sync set the data reaches the disk before the
// call returns.
Error WriteFile(const std::string& path, std::string_view data, int mode, bool sync = false);

// Writes all of data to the open descriptor fd, retrying short writes and
// interruptions; the cause of a failure carries the errno.
Error WriteAll(int fd, std::string_view data);

// Creates path and every missing parent with mode (less the umask). An
// existing directory is no error; an existing file in the way is.
Error MkdirAll(const std::string& path, int mode);

// Renames from to to, replacing to.
Error Rename(const std::string& from, const std::string& to);

// Deletes the file (or empty directory) at path.
Error Remove(const std::string& path);

}  // namespace base
