#include "support/tally_sim.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace testsupport {

std::unique_ptr<TallySim> TallySim::Start(std::vector<std::string> args, bool record) {
  std::unique_ptr<TallySim> sim(new TallySim());
  std::vector<std::string> argv = {QTA_BUILD_DIR "/tally-sim", "--port", "0"};
  if (record) argv.insert(argv.end(), {"--record-dir", sim->dir_ / "requests"});
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::Start(argv, sim->dir_ / "stdout", sim->dir_ / "stderr");
  if (!child) {
    ADD_FAILURE() << "start tally-sim: " << child.error().Message();
    return nullptr;
  }
  sim->child_ = std::move(*child);

  const std::string prefix = "listening on ";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::string out = sim->Output();
    size_t at = out.find(prefix);
    size_t eol = at == std::string::npos ? at : out.find('\n', at);
    if (eol != std::string::npos) {
      sim->url_ = out.substr(at + prefix.size(), eol - at - prefix.size());
      sim->port_ = std::stoi(sim->url_.substr(sim->url_.rfind(':') + 1));
      return sim;
    }
    if (!sim->child_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "tally-sim did not start: " << base::ReadFile(sim->dir_ / "stderr").value_or("");
  return nullptr;
}

std::string TallySim::Output() const { return base::ReadFile(dir_ / "stdout").value_or(""); }

std::vector<RawRequest> TallySim::Requests() const {
  std::vector<RawRequest> out;
  for (int n = 1;; ++n) {
    // NNNN.headers is written last: once it is there the record is whole.
    base::Result<std::string> head = base::ReadFile(dir_ / fmt::format("requests/{:04d}.headers", n));
    if (!head) break;
    out.push_back(ParseHead(std::move(*head)));
    out.back().body = base::ReadFile(dir_ / fmt::format("requests/{:04d}.body", n)).value_or("");
  }
  return out;
}

}  // namespace testsupport
