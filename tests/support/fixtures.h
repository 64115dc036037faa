// Test fixtures beyond the raw server: a temporary directory, a certificate
// authority with a server certificate for HTTPS tests, and a real HTTP proxy.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace testsupport {

// A fresh directory under the system's temp dir, removed with everything in
// it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // The path of name inside the directory, as text.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Whether files carry POSIX permission bits: on Linux only; Windows keeps a
// read-only flag and guards the data directory with its access list.
#ifdef _WIN32
inline constexpr bool kModeBits = false;
#else
inline constexpr bool kModeBits = true;
#endif

// A 127.0.0.1 port on which nothing listened a moment ago: a connection to it
// is refused (unless another process binds it meanwhile).
int FreePort();

// PEM files made by MakeTestPKI.
struct TestPKI {
  std::string caFile;    // the authority's certificate
  std::string certFile;  // the server's certificate, signed by the authority
  std::string keyFile;   // the server's private key
};

// Makes a new certificate authority and a server certificate it signed, valid
// for 127.0.0.1, ::1 and localhost for a day, and writes them into dir.
// Throws std::runtime_error when OpenSSL fails.
TestPKI MakeTestPKI(const std::filesystem::path& dir);

// A tinyproxy process listening on a free 127.0.0.1 port, with a config
// written into a directory of its own; stopped (SIGTERM, then waited for)
// when the object goes.
class TinyProxy {
 public:
  // Null when tinyproxy is not installed (the caller skips its test); throws
  // std::runtime_error when it is installed but does not come up.
  static std::unique_ptr<TinyProxy> Start();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const;
  // What the proxy logged so far (one line per event, requests included).
  std::string Log() const;

 private:
  TinyProxy() = default;
  TempDir dir_;
  std::optional<base::Process> process_;
  int port_ = 0;
};

}  // namespace testsupport
