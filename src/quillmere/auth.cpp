#include <algorithm>

#include "quillmere/client.h"
#include "quillmere/internal.h"

namespace quillmere {

namespace {

// A token is used for this share of the lifetime the server announces.
constexpr double kTokenLifetimeShare = 0.8;
// The lifetime assumed when the server announces none.
constexpr int64_t kDefaultTokenLifetimeSeconds = 15 * 60;
// Lifetimes beyond this many seconds (about 30 years) are cut to it, so the
// expiry stays representable.
constexpr int64_t kMaxTokenLifetimeSeconds = int64_t{1} << 30;

}  // namespace

base::Result<std::string> Client::Token(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!token_.empty() && now_() < expires_) return token_;
  }
  if (clientID_.empty() || clientSecret_.empty()) return std::unexpected(ErrNoCredentials());

  TokenResponse answer;
  std::string body = base::json::Encode(TokenRequest{clientID_, clientSecret_});
  if (base::Error err = request(ctx, "POST", kTokenPath, "", body, decoderFor(answer))) {
    return std::unexpected(err);
  }
  if (answer.AccessToken.empty()) {
    return std::unexpected(NewAPIError(200, std::string(kTokenPath), "server returned no access_token"));
  }
  int64_t seconds =
      answer.ExpiresIn > 0 ? std::min(answer.ExpiresIn, kMaxTokenLifetimeSeconds) : kDefaultTokenLifetimeSeconds;
  auto keep = base::Duration(static_cast<int64_t>(static_cast<double>(seconds) * 1e9 * kTokenLifetimeShare));

  std::lock_guard lock(mu_);
  if (!token_.empty()) previousToken_ = token_;
  token_ = answer.AccessToken;
  expires_ = now_() + keep;
  return token_;
}

void Client::invalidateToken() {
  std::lock_guard lock(mu_);
  if (!token_.empty()) previousToken_ = token_;
  token_.clear();
  expires_ = base::Time{};
}

}  // namespace quillmere
