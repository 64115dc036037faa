// build/quillmere-sim as a child process of a test, with its admin API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/fixtures.h"

namespace testsupport {

class QuillmereSim {
 public:
  // Starts the simulator on a free port with these extra options (see
  // quillmere-sim --help). With "--tls" the certificate authority is written
  // to CAFile(). Fails the calling test (and returns null) when it does not
  // come up within 10 s.
  static std::unique_ptr<QuillmereSim> Start(std::vector<std::string> args = {});

  // http://127.0.0.1:PORT, or https:// with --tls.
  const std::string& URL() const { return server_.url; }
  int Port() const { return server_.port; }
  const std::string& CAFile() const { return caFile_; }

  // Admin calls; a failed call fails the calling test and returns null.
  nlohmann::ordered_json Get(const std::string& pathAndQuery);
  nlohmann::ordered_json Post(const std::string& path,
                              const nlohmann::ordered_json& body = nlohmann::ordered_json::object());
  // A shortcut for GET /sim/state's counts member.
  int64_t Count(const std::string& name);
  // What the simulator printed on standard output so far.
  std::string Output() const;

 private:
  QuillmereSim() = default;
  nlohmann::ordered_json call(const std::string& method, const std::string& path, const std::string& body);

  TempDir dir_;
  Listening server_;
  std::string caFile_;
};

}  // namespace testsupport
