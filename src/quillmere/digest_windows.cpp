// SHA-256 from the system's cryptography (CNG): the Windows build has no
// OpenSSL.
#include "base/platform_windows.h"

#include <bcrypt.h>

#include "quillmere/internal.h"

namespace quillmere {

std::string sha256(std::string_view data) {
  // The algorithm provider is opened once and shared between threads; each
  // hash object is this call's own.
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 ? h : nullptr;
  }();
  std::string digest(32, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (alg != nullptr && BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0) {
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(hash);
  }
  return digest;
}

}  // namespace quillmere
