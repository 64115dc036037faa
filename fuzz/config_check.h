// What holds for every settings record the store keeps (it normalises on
// each load and each change), and that such a record survives being saved
// and loaded again unchanged.
#pragma once

#include "base/json.h"
#include "base/text.h"
#include "check.h"
#include "config/config.h"
#include "input.h"

namespace fuzz {

inline bool Trimmed(const std::string& s) { return base::TrimSpace(s).size() == s.size(); }

inline void CheckNormalized(const config::Config& c) {
  FUZZ_CHECK(Trimmed(c.Server.BaseURL) && !c.Server.BaseURL.ends_with('/'));
  FUZZ_CHECK(Trimmed(c.Server.ClientID));
  FUZZ_CHECK(Trimmed(c.Server.Proxy) && !base::EqualFold(c.Server.Proxy, "system"));
  FUZZ_CHECK(Trimmed(c.Tally.Company));
  FUZZ_CHECK(!c.Tally.Host.empty());
  FUZZ_CHECK(c.Tally.Port >= 1 && c.Tally.TimeoutMS >= 1 && c.UI.Port >= 1);
  FUZZ_CHECK(c.Tally.Encoding == "utf16le" || c.Tally.Encoding == "utf8");

  // Normalising again changes nothing.
  config::Config again = c;
  again.Normalize();
  FUZZ_CHECK(base::json::Encode(again) == base::json::Encode(c));

  // Validation never fails without saying why, nor with an empty problem.
  if (base::Error err = c.Validate()) {
    FUZZ_CHECK(!err.Message().empty());
    for (std::string_view problem : base::Split(err.Message(), "; ")) FUZZ_CHECK(!problem.empty());
  }
}

// The record as the store saves it reads back as the same record, and the
// file it gives is what the store writes: one line feed at the end.
inline void CheckSavedReadsBack(const config::Config& c) {
  std::string file = base::json::EncodeIndented(c) + "\n";
  FUZZ_CHECK(file.ends_with("}\n") && !file.ends_with("\n\n"));
  config::Config back = config::Default();
  base::Error err = config::DecodeJSON(file, back);
  FUZZ_CHECK(!err);
  back.Normalize();
  FUZZ_CHECK(base::json::EncodeIndented(back) + "\n" == file);
}

}  // namespace fuzz
