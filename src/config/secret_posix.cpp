// The Linux sealer: AES-256-GCM under a random 32-byte key that lives in its
// own file (mode 0600) in the data directory. Whoever can read that file can
// open the secret, which on a service machine means root and the service's
// account; a copy of config.json without the key file opens to nothing.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "base/file.h"
#include "base/sys.h"
#include "base/text.h"
#include "config/paths.h"
#include "config/secret.h"

namespace config {

namespace {

constexpr std::string_view kPrefix = "aesgcm:";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

base::Error notOpened(base::Error cause) {
  return base::Wrap(std::move(cause),
                    "could not open the sealed secret (was config.json copied from another machine?)");
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

class KeyFileSealer final : public Sealer {
 public:
  explicit KeyFileSealer(std::string keyPath) : keyPath_(std::move(keyPath)) {}

  std::string Name() const override { return "AES-256-GCM with this computer's key file"; }

  base::Result<std::string> Seal(std::string_view secret) const override {
    if (secret.empty()) return std::string();
    auto key = loadKey(true);
    if (!key) return std::unexpected(key.error());
    auto nonce = base::RandomBytes(kNonceSize);
    if (!nonce) return std::unexpected(nonce.error());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string out = *nonce;
    out.resize(kNonceSize + secret.size() + kTagSize);
    auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(*nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(secret), static_cast<int>(secret.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + secret.size()) != 1) {
      return std::unexpected(base::New("AES-256-GCM encryption failed"));
    }
    return std::string(kPrefix) + base::Base64Encode(out);
  }

  base::Result<std::string> Keep(std::string_view sealed) const override {
    if (!sealed.starts_with(kPrefix)) return std::string(sealed);
    auto onDisk = base::ReadFile(keyPath_);
    {
      std::lock_guard lock(mu_);
      if (onDisk && !key_.empty() && *onDisk == key_) return std::string(sealed);
    }
    if (onDisk && onDisk->size() == kKeySize) {
      // Not opened yet in this process: the key on disk is the one to judge by.
      std::lock_guard lock(mu_);
      if (key_.empty()) return std::string(sealed);
    }
    // The key that sealed it is no longer the one on disk: seal it again
    // under the one that is (made anew when missing), with the key held.
    auto secret = Open(sealed);
    if (!secret) {
      return std::unexpected(base::Wrap(secret.error(),
                                        "the key file {} that sealed the client secret is gone; "
                                        "enter the client secret again",
                                        keyPath_));
    }
    return Seal(*secret);
  }

  base::Result<std::string> Open(std::string_view sealed) const override {
    if (sealed.empty()) return std::string();
    if (sealed.starts_with("dpapi:")) {
      return std::unexpected(
          base::New("the client secret was sealed by Windows on another computer and cannot be opened here; "
                    "enter it again in the settings"));
    }
    if (!sealed.starts_with(kPrefix)) return OpenPlain(sealed);

    auto raw = base::Base64Decode(sealed.substr(kPrefix.size()));
    if (!raw) return std::unexpected(base::Wrap(raw.error(), "sealed secret is not valid base64"));
    if (raw->size() < kNonceSize + kTagSize) return std::unexpected(notOpened(base::New("sealed data is too short")));
    auto key = loadKey(false);
    if (!key) return std::unexpected(notOpened(key.error()));

    std::string_view nonce = std::string_view(*raw).substr(0, kNonceSize);
    std::string_view ct = std::string_view(*raw).substr(kNonceSize, raw->size() - kNonceSize - kTagSize);
    std::string tag = raw->substr(raw->size() - kTagSize);
    std::string out(ct.size(), '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(ct),
                          static_cast<int>(ct.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
      return std::unexpected(notOpened(base::New("wrong key or damaged data")));
    }
    return out;
  }

 private:
  static const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

  // The machine key. Opening reads it once and then keeps it. Sealing
  // (create set) reads the file every time and makes it when missing: a
  // secret is only ever sealed with a key that is on disk, so a key file
  // deleted while the agent runs does not leave a secret that no later
  // start can open.
  base::Result<std::string> loadKey(bool create) const {
    std::lock_guard lock(mu_);
    if (!key_.empty() && !create) return key_;
    auto key = base::ReadFile(keyPath_);
    if (!key && create && base::IsNotExist(key.error())) {
      key = createKey();
      if (!key) return std::unexpected(base::Wrap(key.error(), "create key file {}", keyPath_));
    }
    if (!key) return std::unexpected(key.error());
    if (key->size() != kKeySize) {
      return std::unexpected(
          base::Errorf("key file {} is damaged ({} bytes, want {})", keyPath_, key->size(), kKeySize));
    }
    key_ = std::move(*key);
    return key_;
  }

  // Writes a fresh key to a private temporary file and links it into place,
  // so that a key file appears whole or not at all, and a key made at the
  // same moment by another process wins over ours rather than replacing it.
  base::Result<std::string> createKey() const {
    std::string dir = std::filesystem::path(keyPath_).parent_path().string();
    if (!dir.empty()) {
      if (base::Error err = base::MkdirAll(dir, 0755)) return std::unexpected(err);
    }
    auto key = base::RandomBytes(kKeySize);
    if (!key) return key;
    auto suffix = base::RandomBytes(6);
    if (!suffix) return suffix;
    std::string tmp = keyPath_ + ".tmp-" + base::HexEncode(*suffix);
    // A failure reads as its bare cause: the caller names the key file, and
    // the temporary name would only confuse.
    auto f = base::OpenFile(tmp, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0600);
    if (!f) return std::unexpected(f.error().Unwrap());
    base::Error err = f->Write(*key);
    if (!err) err = f->Sync();
    (void)f->Close();
    if (err) err = err.Unwrap();
    if (!err && ::link(tmp.c_str(), keyPath_.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      if (e == EEXIST) return base::ReadFile(keyPath_);
      return std::unexpected(base::FromErrno(e));
    }
    ::unlink(tmp.c_str());
    if (err) return std::unexpected(err);
    return key;
  }

  std::string keyPath_;
  mutable std::mutex mu_;
  mutable std::string key_;
};

}  // namespace

std::shared_ptr<const Sealer> NewKeyFileSealer(std::string keyPath) {
  return std::make_shared<KeyFileSealer>(std::move(keyPath));
}

std::shared_ptr<const Sealer> PlatformSealer(const std::string& dataDir) {
  return NewKeyFileSealer(JoinPath(dataDir, "sealing.key"));
}

}  // namespace config
