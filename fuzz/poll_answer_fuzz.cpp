// A poll answer from the server, whatever its bytes: an error with a
// message, or a record whose texts are valid UTF-8 and which encodes to
// JSON of bounded size that decodes back to the same record.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "check.h"
#include "input.h"
#include "quillmere/api.h"
#include "quillmere/internal.h"

namespace {

// Each input byte gives at most six bytes of output (a byte that is not
// UTF-8 becomes \ufffd, a "<" becomes \u003c); absent records and
// defaulted members add a fixed amount.
constexpr size_t kGrowth = 6;
constexpr size_t kFixed = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  quillmere::PollAnswer answer;
  if (base::Error err = quillmere::decoderFor(answer)(in)) {
    FUZZ_CHECK(!err.Message().empty());
    return 0;
  }
  if (const auto& rpc = answer.RPC) {
    FUZZ_CHECK(fuzz::ValidUTF8(rpc->ID) && fuzz::ValidUTF8(rpc->BodyB64) && fuzz::ValidUTF8(rpc->ContentType));
    for (const auto& [name, value] : rpc->Headers) FUZZ_CHECK(fuzz::ValidUTF8(name) && fuzz::ValidUTF8(value));
  }
  if (answer.Server) FUZZ_CHECK(fuzz::ValidUTF8(answer.Server->MinAgentVersion));

  std::string once = base::json::Encode(answer);
  FUZZ_CHECK(once.size() <= kGrowth * size + kFixed);
  quillmere::PollAnswer again;
  FUZZ_CHECK(!quillmere::decoderFor(again)(once));
  FUZZ_CHECK(base::json::Encode(again) == once);
  return 0;
}
