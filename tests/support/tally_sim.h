// The built tally-sim as a child process for tests: started with the given
// options on a free port, recording every request into a temp dir, and
// stopped (SIGTERM, then waited for) when the object goes.
//
//   testsupport::TallySim sim({"--hang"});
//   auto client = tally::New("127.0.0.1", sim.Port(), {}, 0s, "");
//   ... client->Do(ctx, req) ...
//   EXPECT_EQ(sim.Requests().size(), 1u);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.h"
#include "support/raw_server.h"

namespace testsupport {

class TallySim {
 public:
  // Starts build/tally-sim with --port 0 --record-dir <temp dir> (unless
  // record is false: benchmarks) and args; throws std::runtime_error when it
  // does not come up. The simulator stops by itself if the thread that
  // started it ends first (a crashed test).
  explicit TallySim(const std::vector<std::string>& args = {}, bool record = true);
  ~TallySim();
  TallySim(const TallySim&) = delete;
  TallySim& operator=(const TallySim&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string URL() const;
  // Every request recorded so far, in the order they arrived: the head
  // exactly as received, parsed, and the body.
  std::vector<RawRequest> Requests() const;
  // What the simulator printed so far (standard output and error).
  std::string Output() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The path of an executable of this build (QTA_BUILD_DIR/name).
std::string BuildPath(std::string_view name);

}  // namespace testsupport
