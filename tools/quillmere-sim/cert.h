// TLS material made at start-up: a throw-away certificate authority and a
// server certificate it signed for 127.0.0.1 and localhost.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace sim {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TLSMaterial {
  std::unique_ptr<X509, X509Free> cert;     // the server's certificate
  std::unique_ptr<EVP_PKEY, PKeyFree> key;  // its private key
  std::string caPEM;                        // the authority to trust, PEM
};

base::Result<TLSMaterial> MakeTLSMaterial();

}  // namespace sim
