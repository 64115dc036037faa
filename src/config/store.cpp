#include "config/store.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/file.h"

namespace config {

Store::Store(std::string path, std::shared_ptr<const Sealer> sealer)
    : path_(std::move(path)), sealer_(std::move(sealer)), cfg_(Default()) {}

base::Error Store::Load() {
  std::unique_lock lock(mu_);
  auto text = base::ReadFile(path_);
  if (!text) {
    if (base::IsNotExist(text.error())) {
      cfg_ = Default();
      loadErr_ = {};
      unread_ = false;
      return {};
    }
    loadErr_ = base::Wrap(text.error(), "read {}", path_);
    unread_ = true;
    unreadTextKnown_ = false;
    return loadErr_;
  }
  Config cfg = Default();
  if (base::Error err = DecodeJSON(*text, cfg)) {
    loadErr_ = base::Wrap(err, "parse {}", path_);
    unread_ = true;
    unreadText_ = std::move(*text);
    unreadTextKnown_ = true;
    return loadErr_;
  }
  cfg.Normalize();
  cfg_ = std::move(cfg);
  loadErr_ = {};
  unread_ = false;
  return {};
}

base::Error Store::LoadError() const {
  std::shared_lock lock(mu_);
  return loadErr_;
}

std::string Store::MovedAside() const {
  std::shared_lock lock(mu_);
  return movedAside_;
}

Config Store::Get() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

base::Error Store::Update(const std::function<base::Error(Config&)>& fn, std::optional<Sealed> secret) {
  // A kept secret is saved so that a restart can open it: if the data
  // folder lost its key meanwhile, it is sealed anew first, outside the
  // lock like every sealing.
  std::string kept, keep;
  if (!secret) {
    kept = Get().Server.ClientSecretSealed;
    if (!kept.empty()) {
      base::Result<std::string> k = sealer_->Keep(kept);
      if (!k) return base::Wrap(k.error(), "keep client secret");
      keep = std::move(*k);
    }
  }
  std::unique_lock lock(mu_);
  Config working = cfg_;
  if (base::Error err = fn(working)) return err;
  working.Normalize();
  if (secret) {
    working.Server.ClientSecretSealed = std::move(secret->text);
  } else if (!working.Server.ClientSecretSealed.empty() &&
             working.Server.ClientSecretSealed == cfg_.Server.ClientSecretSealed) {
    // The secret kept from before must stay with its server.
    if (base::Error err = SecretStaysWith(cfg_, working)) return err;
    if (working.Server.ClientSecretSealed == kept) working.Server.ClientSecretSealed = keep;
  }
  if (base::Error err = save(working)) return err;
  cfg_ = std::move(working);
  return {};
}

base::Result<Sealed> Store::Seal(std::string_view secret) const {
  auto sealed = sealer_->Seal(secret);
  if (!sealed) return std::unexpected(base::Wrap(sealed.error(), "seal client secret"));
  return Sealed{std::move(*sealed)};
}

base::Result<std::string> Store::ClientSecret() const { return ClientSecretOf(Get()); }

base::Result<std::string> Store::ClientSecretOf(const Config& cfg) const {
  if (cfg.Server.ClientSecretSealed.empty()) return std::string();
  return sealer_->Open(cfg.Server.ClientSecretSealed);
}

base::Error Store::SetClientSecret(std::string_view secret) {
  auto sealed = Seal(secret);
  if (!sealed) return sealed.error();
  return Update([](Config&) { return base::Error(); }, std::move(*sealed));
}

bool Store::HasClientSecret() const {
  std::shared_lock lock(mu_);
  return !cfg_.Server.ClientSecretSealed.empty();
}

// Writes the whole file beside the old one and renames it into place, so
// the settings file is always either the old or the new settings in full.
base::Error Store::save(const Config& cfg) {
  std::string dir = base::UTF8FromPath(base::PathFromUTF8(path_).parent_path());
  if (!dir.empty()) {
    if (base::Error err = base::MkdirAll(dir, 0755)) return err;
  }
  if (unread_) {
    if (base::Error err = moveAside()) return base::Wrap(err, "keep the unreadable settings file");
  }
  std::string data = base::json::EncodeIndented(cfg) + "\n";
  std::string tmp = path_ + ".tmp";
  // A temporary file left by an earlier failed save keeps its old mode when
  // reopened; start afresh so the new file is created owner-only.
  (void)base::Remove(tmp);
  if (base::Error err = base::WriteFile(tmp, data, 0600, true)) return err;
  if (base::Error err = base::Rename(tmp, path_)) {
    (void)base::Remove(tmp);
    return err;
  }
  return {};
}

// A copy of what the unreadable file held (its text when it could be read,
// else the file itself renamed), owner-only, beside it, so that a save over
// a file with one typo loses nothing.
base::Error Store::moveAside() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string aside = fmt::format("{}.bad-{:%Y%m%dT%H%M%SZ}", path_, now);
  base::Error err = unreadTextKnown_ ? base::WriteFile(aside, unreadText_, 0600, true) : base::Rename(path_, aside);
  if (err) return err;
  movedAside_ = std::move(aside);
  unread_ = false;
  unreadText_.clear();
  return {};
}

std::shared_ptr<Store> NewStore(std::string path) {
  std::string dir = base::UTF8FromPath(base::PathFromUTF8(path).parent_path());
  auto sealer = PlatformSealer(dir.empty() ? "." : dir);
  return NewStore(std::move(path), std::move(sealer));
}

std::shared_ptr<Store> NewStore(std::string path, std::shared_ptr<const Sealer> sealer) {
  return std::make_shared<Store>(std::move(path), std::move(sealer));
}

}  // namespace config
