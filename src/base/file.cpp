// The whole-file helpers, built on the File primitives of each platform.
#include "base/file.h"

namespace base {

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the very handle it should keep.
  if (this != &other) {
    (void)Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    // The source's destructor also calls Close, which does nothing once the handle is kNone.
    other.handle_ = kNone;
  }
  return *this;
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = OpenFile(path, 0);
  if (!f) return std::unexpected(f.error());
  std::string out;
  // The size is only a hint that saves regrowth; the loop reads until 0 bytes come back, so a
  // wrong or missing size does no harm.
  if (auto st = Stat(path); st && !st->isDir && st->size > 0) out.reserve(static_cast<size_t>(st->size));
  char buf[64 * 1024];
  while (true) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Error WriteStream(std::FILE* out, std::string_view data) {
  if (out == stdout || out == stderr) {
    // Text still buffered by the C library must go first, because the write below bypasses that
    // buffer.
    std::fflush(out);
    return out == stdout ? WriteStdout(data) : WriteStderr(data);
  }
  if (std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fflush(out) != 0) {
    return Error::Plain("write stream: short write");
  }
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, int mode, bool sync) {
  auto f = OpenFile(path, kOpenWrite | kOpenCreate | kOpenTruncate, mode);
  if (!f) return f.error();
  if (Error err = f->Write(data)) return err;
  if (sync) {
    if (Error err = f->Sync()) return err;
  }
  // Closed by hand because the destructor would discard a close error.
  return f->Close();
}

}  // namespace base
