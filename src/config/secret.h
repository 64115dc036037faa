// Sealing of the client secret at rest. The store keeps the secret only in
// sealed text form; a Sealer turns the secret into that text and back.
//
// Sealed text forms, as stored in client_secret_sealed:
//   ""                 no secret
//   "aesgcm:" + base64 AES-256-GCM under this computer's key file (Linux)
//   "dpapi:" + base64  Windows DPAPI, machine scope (Windows)
//   "plain:" + secret  the secret in the clear, for a hand-edited file
//   anything else      the secret itself, in the clear
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

class Sealer {
 public:
  virtual ~Sealer() = default;
  // How secrets are stored, for display ("AES-256-GCM with this computer's
  // key file").
  virtual std::string Name() const = 0;
  // The secret from its sealed text; the empty text opens to "". The clear
  // forms open to the secret they hold.
  virtual base::Result<std::string> Open(std::string_view sealed) const = 0;
  // The sealed text of secret; "" for the empty secret. Safe to call from
  // several threads.
  virtual base::Result<std::string> Seal(std::string_view secret) const = 0;
  // The sealed text to save again for a secret kept from before: sealed
  // itself while what opens it is still in place, else the secret sealed
  // anew (the Linux key file deleted while the agent ran: the key still
  // held opens it, a new key file seals it). An error when it can no longer
  // be opened: saving it would keep a secret that no restart could open.
  virtual base::Result<std::string> Keep(std::string_view sealed) const { return std::string(sealed); }
};

// The platform's sealer for a data directory: on Linux AES-256-GCM with a
// random machine key kept in the file sealing.key in that directory
// (created 0600 on the first seal); on Windows DPAPI in machine scope.
std::shared_ptr<const Sealer> PlatformSealer(const std::string& dataDir);

// The AES-256-GCM sealer over the given key file.
std::shared_ptr<const Sealer> NewKeyFileSealer(std::string keyPath);

// The secret held by a clear form: the text after "plain:", else the whole
// text.
std::string OpenPlain(std::string_view text);

// True when text holds a secret in a clear form: not empty and neither
// "aesgcm:" nor "dpapi:" sealed.
bool IsClearSecret(std::string_view text);

}  // namespace config
