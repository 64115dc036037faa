// The body of a settings save from the console, whatever it holds: an error
// with a message, or a request that ignores what follows its first JSON
// value, never puts the secret into the settings record, and yields
// settings that keep every invariant once normalised and read back the same.
#include <cstdint>
#include <string>

#include "check.h"
#include "config/config.h"
#include "config_check.h"
#include "input.h"
#include "ui/save_request.h"

namespace {

bool same(const ui::SaveRequest& a, const ui::SaveRequest& b) {
  return a.ServerURL == b.ServerURL && a.ClientID == b.ClientID && a.ClientSecret == b.ClientSecret &&
         a.Proxy == b.Proxy && a.TallyHost == b.TallyHost && a.TallyPort == b.TallyPort &&
         a.TallyEncoding == b.TallyEncoding && a.TallyTimeoutMS == b.TallyTimeoutMS && a.TallyCompany == b.TallyCompany;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  ui::SaveRequest req;
  if (base::Error err = req.Decode(in)) {
    FUZZ_CHECK(!err.Message().empty());
    return 0;
  }

  ui::SaveRequest followed;
  FUZZ_CHECK(!followed.Decode(std::string(in) + "\n}{\"server_url\": 1, \"tally_port\": \"x\"}"));
  FUZZ_CHECK(same(req, followed));

  config::Config cfg = config::Default();
  // Default settings hold no proxy password that a masked one could keep:
  // a refusal is about a setting that cannot work, and names its field.
  if (base::Error err = req.ApplyTo(cfg)) {
    FUZZ_CHECK(!config::FieldOf(err).empty());
    FUZZ_CHECK(!err.Message().empty());
    return 0;
  }
  FUZZ_CHECK(cfg.Server.ClientSecretSealed.empty());
  cfg.Normalize();
  fuzz::CheckNormalized(cfg);
  fuzz::CheckSavedReadsBack(cfg);
  return 0;
}
