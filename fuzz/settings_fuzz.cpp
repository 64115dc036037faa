// The settings file's text, whatever it holds: the store's decoding either
// fails with a message, or gives a record that, once normalised, keeps
// every invariant of the live settings and is saved and read back unchanged.
#include <cstdint>

#include "check.h"
#include "config/config.h"
#include "config_check.h"
#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  config::Config cfg = config::Default();
  if (base::Error err = config::DecodeJSON(in, cfg)) {
    FUZZ_CHECK(!err.Message().empty());
    return 0;
  }
  cfg.Normalize();
  fuzz::CheckNormalized(cfg);
  fuzz::CheckSavedReadsBack(cfg);
  return 0;
}
