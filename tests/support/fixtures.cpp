/*
 * Gives tests a temp directory, a free loopback port, a throwaway certificate authority and a
 * running tinyproxy. MakeTestPKI generates two keys, has makeCert build the authority and then the
 * server certificate signed by it, and writes the PEM files through writePEM. TinyProxy::Start
 * writes a config for a port from FreePort into its own TempDir, starts the process and polls with
 * accepts until a connection succeeds. What check catches, and a proxy that does not start, end as
 * std::runtime_error.
 */
#include "support/fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string, and path_ takes the name
  // only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qta-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code remove_all reports a file it cannot remove instead of throwing, which in a
  // destructor would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid:always" read the subject's and the issuer's
  // key data, so both certificates must hold theirs by now.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for key with the given common name; self-signed when issuer
// is null.
Cert makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Needs the public key set above. The authority key identifier of a certificate signed by this
  // one is taken from here, so the authority must have it first.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients check the host they dialled against this list, so a test may use either loopback
    // address or localhost.
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // The signature covers the fields and extensions above, so it comes last; with a null issuerKey
  // the certificate is signed with its own key.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void writePEM(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(file.c_str(), "w");
  check(bio != nullptr, "BIO_new_file");
  bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                 : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Freed before check, which may throw.
  BIO_free(bio);
  check(ok, "PEM write");
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string tinyproxyPath() {
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Port 0 makes the system choose, and getsockname tells which port it took. The socket never
  // listens; a failed bind or getsockname gives 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

TestPKI MakeTestPKI(const std::filesystem::path& dir) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  check(caKey && serverKey, "EVP_EC_gen");
  // The authority's key is not written out, so nothing more can be signed with it once this
  // function returns.
  Cert ca = makeCert(caKey.get(), "Quillmere Test CA", 1, nullptr, nullptr);
  Cert server = makeCert(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get());
  TestPKI pki{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server-key.pem").string()};
  writePEM(pki.caFile, ca.get(), nullptr);
  writePEM(pki.certFile, server.get(), nullptr);
  writePEM(pki.keyFile, nullptr, serverKey.get());
  return pki;
}

std::unique_ptr<TinyProxy> TinyProxy::Start() {
  const std::string binary = tinyproxyPath();
  if (binary.empty()) return nullptr;
  std::unique_ptr<TinyProxy> proxy(new TinyProxy);
  const std::string conf = (proxy->dir_.Path() / "tinyproxy.conf").string();
  // The chosen port may be taken by someone else before tinyproxy binds it:
  // then it exits at once and we try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    proxy->port_ = FreePort();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // tinyproxy reads it.
    std::ofstream(conf) << "Port " << proxy->port_ << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Timeout 30\n"
                        << "MaxClients 20\n"
                        << "Allow 127.0.0.1\n"
                        << "LogLevel Info\n"
                        << "LogFile \"" << (proxy->dir_.Path() / "tinyproxy.log").string() << "\"\n";
    // -d keeps tinyproxy in the foreground, so process_ is the server itself and not a parent that
    // exits.
    auto started = base::Process::Start({.argv = {binary, "-d", "-c", conf},
                                         .out = base::Stream::Null,
                                         .err = base::Stream::Null,
                                         .endWithStarter = true});
    if (!started) throw std::runtime_error("could not start tinyproxy: " + started.error().Message());
    proxy->process_.emplace(std::move(*started));
    // 200 rounds of 50 ms give it about 10 s. An exit ends the loop early and leads to another
    // port, while a process that still runs but accepts nothing is an error.
    for (int i = 0; i < 200 && proxy->process_->Running(); ++i) {
      if (accepts(proxy->port_)) return proxy;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (proxy->process_->Running()) throw std::runtime_error("tinyproxy did not come up");
  }
  throw std::runtime_error("tinyproxy kept failing to start");
}

TinyProxy::~TinyProxy() {
  if (process_) process_->Stop(std::chrono::seconds(10));
}

std::string TinyProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::Log() const {
  std::ifstream in(dir_.Path() / "tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
