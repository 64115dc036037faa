#include "base/text.h"
#include "quillmere/client.h"
#include "quillmere/internal.h"

namespace quillmere {

std::string APIError::Error() const {
  if (Message.empty()) return fmt::format("{}: HTTP {}", Path, Status);
  return fmt::format("{}: HTTP {}: {}", Path, Status, Message);
}

base::Error NewAPIError(int status, std::string path, std::string message) {
  APIError detail{status, std::move(path), std::move(message)};
  std::string text = detail.Error();
  return base::Error::WithDetail(std::move(detail), std::move(text));
}

const base::Error& ErrNoCredentials() {
  static const base::Error err = base::New("no Quillmere credentials configured");
  return err;
}

int StatusOf(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e ? e->Status : 0;
}

bool IsAuth(const base::Error& err) {
  int status = StatusOf(err);
  return status == 401 || status == 403;
}

bool IsNotDeployed(const base::Error& err) { return StatusOf(err) == 404; }

bool IsProxyLogin(const base::Error& err) {
  if (StatusOf(err) == 407) return true;
  const net::TransportError* t = base::As<net::TransportError>(err);
  return t != nullptr && t->proxyStatus == 407;
}

std::string extractMessage(std::string_view body) {
  ErrorBody e;
  if (!decodeBody(body, e)) {
    if (!e.Error.empty()) return e.Error;
    if (!e.Message.empty()) return e.Message;
  }
  std::string_view text = base::TrimSpace(body);
  if (text.size() <= kMaxMessageBytes) return std::string(text);
  return std::string(text.substr(0, kMaxMessageBytes)) + "\u2026";
}

}  // namespace quillmere
