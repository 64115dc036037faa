/*
 * Makes two P-256 keys and two certificates in memory with OpenSSL: an authority that signs itself
 * and a server certificate signed by it. The authority must be finished first, because the server
 * certificate takes its issuer name, key identifier and signature from it. The authority's key is
 * freed when the call returns, so only its certificate, as PEM, and the server's pair are left.
 */
#include "cert.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace sim {

namespace {

using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Takes the oldest entry off this thread's OpenSSL error queue; when the queue is empty the code
// is 0 and the text stays "unknown error".
base::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", what, buf);
}

Key newKey() { return Key(EVP_EC_gen("P-256")); }

bool setName(X509_NAME* name, const char* cn) {
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillmere-sim"),
                                    -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) ==
             1;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid" be worked out from the two certificates, so
  // the subject's public key must be set before.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for subject key `key`, valid from an hour ago for a week,
// signed by issuerKey (the issuer's certificate, or itself when null).
base::Result<Cert> makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(opensslError("make certificate"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(opensslError("draw serial number"));
  // Clears the sign bit, so the number is never negative and fits 16 bytes: a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Version 2 means X.509 v3, which extensions need.
  ok = ok && X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) && X509_set_pubkey(cert.get(), key) == 1 &&
       setName(X509_get_subject_name(cert.get()), cn);
  // With no issuer the certificate names itself, which works only because its subject was set
  // above.
  X509* signer = issuer ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  if (ca) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field set above; success is the
  // signature's length, hence > 0.
  ok = ok && X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0;
  if (!ok) return std::unexpected(opensslError("make certificate"));
  return cert;
}

base::Result<std::string> toPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_X509(bio, cert) != 1) {
    BIO_free(bio);
    return std::unexpected(opensslError("write certificate"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

base::Result<TLSMaterial> MakeTLSMaterial() {
  Key caKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !serverKey) return std::unexpected(opensslError("make key"));
  auto ca = makeCert(caKey.get(), "quillmere-sim test authority", nullptr, nullptr, true);
  if (!ca) return std::unexpected(ca.error());
  auto server = makeCert(serverKey.get(), "127.0.0.1", ca->get(), caKey.get(), false);
  if (!server) return std::unexpected(server.error());
  auto pem = toPEM(ca->get());
  if (!pem) return std::unexpected(pem.error());
  return TLSMaterial{std::move(*server), std::move(serverKey), std::move(*pem)};
}

}  // namespace sim
