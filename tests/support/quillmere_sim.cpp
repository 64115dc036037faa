/*
 * Starts the simulator, keeps it as a Listening and sends its admin requests through call, which
 * Get, Post and Count share. A failed request marks the test as failed but does not end it, so
 * callers still get a value to handle.
 */
#include "support/quillmere_sim.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/file.h"

namespace testsupport {

std::unique_ptr<QuillmereSim> QuillmereSim::Start(std::vector<std::string> args) {
  std::unique_ptr<QuillmereSim> sim(new QuillmereSim());
  bool tls = std::find(args.begin(), args.end(), "--tls") != args.end();
  std::vector<std::string> argv = {QTA_BUILD_DIR "/quillmere-sim", "--port", "0"};
  if (tls) {
    // Set only with --tls; call takes an empty caFile_ to mean that there is no authority to load.
    sim->caFile_ = sim->dir_ / "ca.pem";
    argv.insert(argv.end(), {"--cert-out", sim->caFile_});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  auto up = StartListening(argv, sim->dir_);
  if (!up) return nullptr;
  sim->server_ = std::move(*up);
  return sim;
}

std::string QuillmereSim::Output() const { return base::ReadFile(dir_ / "stdout").value_or(""); }

nlohmann::ordered_json QuillmereSim::Get(const std::string& pathAndQuery) { return call("GET", pathAndQuery, ""); }

nlohmann::ordered_json QuillmereSim::Post(const std::string& path, const nlohmann::ordered_json& body) {
  return call("POST", path, body.dump());
}

int64_t QuillmereSim::Count(const std::string& name) {
  nlohmann::ordered_json state = Get("/sim/state");
  if (!state.is_object()) return -1;
  // -1 stands both for a failed call and for a name that counts does not hold, so either differs
  // from a count of 0.
  return state["counts"].value(name, int64_t{-1});
}

nlohmann::ordered_json QuillmereSim::call(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client cli(server_.url);
  if (!caFile_.empty()) cli.set_ca_cert_path(caFile_.c_str());
  cli.set_read_timeout(std::chrono::seconds(120));
  httplib::Result res = method == "GET" ? cli.Get(path.c_str()) : cli.Post(path.c_str(), body, "application/json");
  if (!res) {
    ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
    return nullptr;
  }
  if (res->status != 200) {
    ADD_FAILURE() << method << " " << path << ": HTTP " << res->status << ": " << res->body;
    return nullptr;
  }
  // Parsing without exceptions turns a bad body into a discarded value, reported below as a test
  // failure.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(res->body, nullptr, false);
  if (v.is_discarded()) ADD_FAILURE() << method << " " << path << ": not JSON: " << res->body;
  return v;
}

}  // namespace testsupport
