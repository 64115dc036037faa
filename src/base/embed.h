// Files built into the executable (see cmake/Embed.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace base {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated: "fonts/a.woff2"
  std::string_view data;
};

class EmbeddedFS {
 public:
  explicit constexpr EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file's bytes, or nothing when no file has that path.
  std::optional<std::string_view> Read(std::string_view path) const {
    for (const EmbeddedFile& f : files_) {
      if (f.path == path) return f.data;
    }
    return std::nullopt;
  }
  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace base
