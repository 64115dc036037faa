// The settings store: the one live Config of a process, the settings file
// behind it (config.json), and the sealed client secret. Shared by the relay
// and the settings console; every access goes through one reader-writer
// lock, readers get copies, and every change is normalised and saved to disk
// atomically before it becomes visible.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/secret.h"

namespace config {

// A client secret sealed by the store's sealer, ready for Update.
struct Sealed {
  std::string text;
};

class Store {
 public:
  // A store for the file at path, holding Default() settings; reads nothing.
  Store(std::string path, std::shared_ptr<const Sealer> sealer);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the file: a missing file gives Default() settings; an unreadable
  // file fails with "read PATH: cause", a malformed or wrongly typed one with
  // "parse PATH: cause", and the store keeps what it held. Such a file is
  // never overwritten: the first save moves it aside first (MovedAside).
  base::Error Load();

  // Why the last Load could not read the file; nothing after a good Load.
  base::Error LoadError() const;
  // Where the first save after a failed Load moved the unreadable file
  // (PATH.bad-YYYYMMDDTHHMMSSZ, owner-only); "" when nothing was moved.
  std::string MovedAside() const;

  // A copy of the live settings.
  Config Get() const;

  // Runs fn on a working copy under the exclusive lock, then normalises and
  // saves it and makes it live. fn's error is returned unchanged and changes
  // nothing; so does a failed save (with its own error). fn must only change
  // the record it is given and must not call the store.
  //
  // With secret (from Seal), the new client secret goes into the same save
  // as fn's changes, so that the address and the secret change together or
  // not at all. Without it, a change that would carry the stored secret to
  // another server or proxy fails (SecretStaysWith) and changes nothing.
  base::Error Update(const std::function<base::Error(Config&)>& fn, std::optional<Sealed> secret = std::nullopt);

  // Seals a client secret for Update, outside any lock ("seal client
  // secret: cause" when it fails). The empty secret seals to the empty
  // text, which clears the stored one.
  base::Result<Sealed> Seal(std::string_view secret) const;

  // The client secret in plain text; "" when none is stored. An error (the
  // sealer's, unchanged) when the sealed text cannot be opened.
  base::Result<std::string> ClientSecret() const;
  // The secret of a copy of the settings (Get), so that a caller uses the
  // secret saved together with the address it holds.
  base::Result<std::string> ClientSecretOf(const Config& cfg) const;
  // Seals secret and saves it ("seal client secret: cause" when sealing
  // fails). The empty secret clears the stored one.
  base::Error SetClientSecret(std::string_view secret);
  bool HasClientSecret() const;

  const std::string& Path() const { return path_; }
  // How the secret is sealed, for display.
  std::string SealerName() const { return sealer_->Name(); }

 private:
  base::Error save(const Config& cfg);
  base::Error moveAside();

  mutable std::shared_mutex mu_;
  const std::string path_;
  const std::shared_ptr<const Sealer> sealer_;
  Config cfg_;
  base::Error loadErr_;
  bool unread_ = false;     // the file on disk was not read: save moves it aside first
  std::string unreadText_;  // what it held, when it could be read at all
  bool unreadTextKnown_ = false;
  std::string movedAside_;
};

// A store for path with the platform's sealer, whose key (where it has one)
// lives in the settings file's directory.
std::shared_ptr<Store> NewStore(std::string path);
// A store for path with the given sealer.
std::shared_ptr<Store> NewStore(std::string path, std::shared_ptr<const Sealer> sealer);

}  // namespace config
