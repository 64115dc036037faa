// The page's files, built into the executable (src/ui/web/), served for
// every path that is not an API route.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "embed/web.h"
#include "ui/internal.h"
#include "ui/server.h"

namespace ui {

namespace {

std::string_view contentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  // Only a dot in the last path segment starts an extension: in "/v1.2/readme" a slash follows the
  // last dot, so the type falls back to application/octet-stream.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    // Lower-cased to match the table, so "/LOGO.PNG" is image/png.
    std::string ext = base::ToLower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace

void Server::serveFile(const httplib::Request& req, httplib::Response& res) const {
  std::string_view path = req.path;
  std::optional<std::string_view> data;
  if (path == "/") {
    path = "/index.html";
  }
  // Embedded names have no leading slash: "/index.html" is looked up as "index.html". A path that
  // ends in a slash is not looked up, so apart from "/" itself directories get the 404.
  if (path.starts_with('/') && !path.ends_with('/')) data = embedded::web().Read(path.substr(1));
  // Tests for a missing file, not for an empty one, which is still served with 200.
  if (!data) {
    writeText(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.set_content(data->data(), data->size(), std::string(contentType(path)));
}

}  // namespace ui
