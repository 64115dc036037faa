/*
 * Starts the simulator as a child and reads its output and request records back from files in a
 * temp dir, afresh on each call, so both can still be read after Kill().
 */
#include "support/tally_sim.h"

#include <signal.h>

#include <fmt/format.h>

#include "base/file.h"

namespace testsupport {

std::unique_ptr<TallySim> TallySim::Start(std::vector<std::string> args, bool record) {
  std::unique_ptr<TallySim> sim(new TallySim());
  std::vector<std::string> argv = {QTA_BUILD_DIR "/tally-sim", "--port", "0"};
  if (record) argv.insert(argv.end(), {"--record-dir", sim->dir_ / "requests"});
  argv.insert(argv.end(), args.begin(), args.end());
  auto up = StartListening(argv, sim->dir_);
  if (!up) return nullptr;
  sim->server_ = std::move(*up);
  return sim;
}

std::string TallySim::Output() const { return base::ReadFile(dir_ / "stdout").value_or(""); }

void TallySim::Kill() {
  // Without a child there is nothing to kill.
  if (!server_.child) return;
  server_.child->Signal(SIGKILL);
  server_.child->Wait();
}

std::vector<RawRequest> TallySim::Requests() const {
  std::vector<RawRequest> out;
  // Records count up from 0001 without gaps, so the first missing head ends the list.
  for (int n = 1;; ++n) {
    // NNNN.headers is written last: once it is there the record is whole.
    base::Result<std::string> head = base::ReadFile(dir_ / fmt::format("requests/{:04d}.headers", n));
    if (!head) break;
    out.push_back(ParseHead(std::move(*head)));
    // A body file that cannot be read counts as an empty body.
    out.back().body = base::ReadFile(dir_ / fmt::format("requests/{:04d}.body", n)).value_or("");
  }
  return out;
}

}  // namespace testsupport
