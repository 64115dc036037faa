#include "base/text.h"
#include "base/url.h"
#include "quillmere/client.h"
#include "quillmere/internal.h"

namespace quillmere {

base::Result<PollAnswer> Client::Poll(const base::Context& ctx, const PollRequest& req) {
  PollAnswer answer;
  if (base::Error err = doCall(ctx, "POST", kPollPath, base::json::Encode(req), decoderFor(answer))) {
    return std::unexpected(err);
  }
  return answer;
}

base::Error Client::PostResult(const base::Context& ctx, std::string_view id, const Result& result) {
  return PostResultJSON(ctx, id, base::json::Encode(result));
}

base::Error CheckRequestID(std::string_view id) {
  if (id.empty()) return base::New("the request has no id, so its result cannot be posted");
  if (id == "." || id == "..") {
    return base::Errorf("the request id {} is a dot segment, so its result cannot be posted", base::Quote(id));
  }
  return {};
}

base::Error Client::PostResultJSON(const base::Context& ctx, std::string_view id, std::string_view json) {
  if (base::Error err = CheckRequestID(id)) return err;
  // The status alone decides: a server may answer 204, or 200 with any body.
  return doCall(ctx, "POST", std::string(kResultPath) + base::PathEscape(id), json, nullptr);
}

}  // namespace quillmere
