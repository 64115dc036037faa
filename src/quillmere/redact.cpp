#include <algorithm>

#include "base/text.h"
#include "quillmere/internal.h"

namespace quillmere {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Texts shorter than this are not hunted for: they would match ordinary
// words, and no issued secret or token is that short.
constexpr size_t kShortest = 4;

// s with every byte but the unreserved ones as %XX, in upper or lower case
// hex, spaces as %20 or, in a form body, as "+".
std::string percentEncode(std::string_view s, bool lowerHex, bool plusForSpace) {
  const char* digits = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ' && plusForSpace) {
      out += '+';
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

}  // namespace

void Redactor::Add(std::string_view secret) {
  if (secret.size() < kShortest) return;
  std::string json = base::json::Encode(std::string(secret));
  const std::string forms[] = {
      std::string(secret),
      base::Base64Encode(secret),
      percentEncode(secret, false, true),
      percentEncode(secret, false, false),
      percentEncode(secret, true, true),
      percentEncode(secret, true, false),
      json.substr(1, json.size() - 2),
  };
  for (const std::string& f : forms) {
    if (std::find(forms_.begin(), forms_.end(), f) == forms_.end()) forms_.push_back(f);
  }
  // The longer forms first, so that a form that contains another is
  // replaced whole.
  std::stable_sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::Apply(std::string_view text) const {
  std::string out(text);
  for (const std::string& form : forms_) {
    for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + kRedacted.size())) {
      out.replace(at, form.size(), kRedacted);
    }
  }
  return out;
}

base::Error Redactor::Apply(const base::Error& err) const {
  if (forms_.empty()) return err;
  return err.MapMessages([this](std::string_view text) { return Apply(text); });
}

}  // namespace quillmere
