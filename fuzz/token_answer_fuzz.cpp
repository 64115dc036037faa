// The sign-in answer, whatever its bytes, with every "$T" in the input
// standing for a real-looking access token: decoding either gives a record
// or fails with a message that never quotes the token, since that message
// reaches the log, the status and the console. The server's explanation
// in an error answer is bounded in size whatever the body.
#include <cstdint>
#include <string>

#include "check.h"
#include "input.h"
#include "quillmere/internal.h"

namespace {

constexpr std::string_view kToken = "tok3nQ8vZ2xLmW5pR7sK9dF4";
// Any run this long of the token in a message counts as quoting it.
constexpr size_t kQuoted = 8;

std::string withToken(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in.substr(i, 2) == "$T") {
      out += kToken;
      i++;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool quotesToken(std::string_view message) {
  for (size_t i = 0; i + kQuoted <= kToken.size(); i++) {
    if (message.find(kToken.substr(i, kQuoted)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = withToken(fuzz::Text(data, size));
  quillmere::TokenResponse answer;
  if (base::Error err = quillmere::decoderFor(answer)(body)) {
    FUZZ_CHECK(!err.Message().empty());
    FUZZ_CHECK(!quotesToken(err.Message()));
  } else {
    FUZZ_CHECK(fuzz::ValidUTF8(answer.AccessToken) && fuzz::ValidUTF8(answer.TokenType));
  }

  // The same bytes as an error answer: the error record's own text, or at
  // most 200 bytes of the body and an ellipsis.
  std::string message = quillmere::extractMessage(body);
  quillmere::ErrorBody record;
  if (quillmere::decoderFor(record)(body) || (record.Error.empty() && record.Message.empty())) {
    FUZZ_CHECK(message.size() <= quillmere::kMaxMessageBytes + std::string_view("\u2026").size());
    FUZZ_CHECK(base::TrimSpace(body).starts_with(std::string_view(message).substr(0, quillmere::kMaxMessageBytes)));
  } else {
    FUZZ_CHECK(message == (record.Error.empty() ? record.Message : record.Error));
  }
  return 0;
}
