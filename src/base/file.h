// Files whose errors name the operation and the path: "open PATH: cause",
// "rename OLD NEW: cause". The cause carries the system's error number
// (SysError); IsNotExist tells a missing file from every other failure.
// file.cpp builds the whole-file helpers on the few primitives that each
// platform provides (file_posix.cpp, file_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// How OpenFile opens a file; a bit set. Without kOpenWrite or kOpenAppend
// the file is opened for reading only.
enum OpenFlag : unsigned {
  kOpenWrite = 1u << 0,      // write only
  kOpenAppend = 1u << 1,     // write only, every write at the end of the file
  kOpenCreate = 1u << 2,     // create it when missing, with mode (less the umask)
  kOpenExclusive = 1u << 3,  // with kOpenCreate: fail when it already exists
  kOpenTruncate = 1u << 4,   // empty an existing file
};

// An open file. It closes when its last owner goes (it moves, never
// copies); Close reports what closing found.
class File {
 public:
  File() = default;
  File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNone; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)Close(); }

  bool IsOpen() const { return handle_ != kNone; }
  const std::string& Path() const { return path_; }

  // Writes all of data, retrying short writes and interruptions:
  // "write PATH: cause".
  Error Write(std::string_view data);
  // Reads at most size bytes into buf; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t size);
  // Makes what was written reach the disk: "sync PATH: cause".
  Error Sync();
  // Closes the file; nothing the second time: "close PATH: cause".
  Error Close();

 private:
  friend Result<File> OpenFile(const std::string& path, unsigned flags, int mode);
  static constexpr intptr_t kNone = -1;
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = kNone;  // a descriptor (Linux), a HANDLE (Windows)
  std::string path_;
};

// Opens path as flags say (OpenFlag bits); mode applies to a file it
// creates: "open PATH: cause".
Result<File> OpenFile(const std::string& path, unsigned flags, int mode = 0);

// What Stat knows about a file.
struct FileInfo {
  int64_t size = 0;
  int mode = 0;  // the permission bits (0777)
  bool isDir = false;
};

// Whether FileInfo's mode says who may read and write the file, so that a
// copy made with it lets the same people in. On Windows it does not: who
// may read is the file's access list, and the mode read back is 0666 or
// 0444 whatever that list says.
extern const bool kModeSaysWhoMayRead;

// The file at path (links followed): "stat PATH: cause".
Result<FileInfo> Stat(const std::string& path);

// The names in the directory at path, sorted, without "." and "..":
// "open PATH: cause".
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

// True when err's chain says that a file or directory does not exist.
bool IsNotExist(const Error& err);

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates path (new files get mode, less the umask), writes
// data and closes it. With sync set the data reaches the disk before the
// call returns.
Error WriteFile(const std::string& path, std::string_view data, int mode, bool sync = false);

// A path held as UTF-8 text (as every path in the agent is) as a
// std::filesystem::path, and back. std::filesystem would read a char
// string in Windows' ANSI code page; these read and write UTF-8 there (the
// UTF-16 of the wide API), and keep the bytes as they are on Linux.
std::filesystem::path PathFromUTF8(std::string_view path);
std::string UTF8FromPath(const std::filesystem::path& path);

// Write all of data to the process's standard output or standard error,
// unbuffered. The text is UTF-8: a console shows it as that text whatever
// its code page (on Windows it reaches a console as UTF-16); a pipe or a
// file gets the bytes unchanged.
Error WriteStdout(std::string_view data);
Error WriteStderr(std::string_view data);

// Writes all of data to out: standard output and standard error through
// WriteStdout and WriteStderr (after what the C library holds for them),
// any other stream as it is.
Error WriteStream(std::FILE* out, std::string_view data);

// Creates path and every missing parent with mode (less the umask). An
// existing directory is no error; an existing file in the way is.
Error MkdirAll(const std::string& path, int mode);

// Renames from to to, replacing to.
Error Rename(const std::string& from, const std::string& to);

// Deletes the file (or empty directory) at path.
Error Remove(const std::string& path);

}  // namespace base
