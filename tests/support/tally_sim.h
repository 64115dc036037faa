// build/tally-sim as a child process of a test: started on a free port with
// any of its options, recording every request it reads into a temp dir.
//
//   auto sim = testsupport::TallySim::Start({"--hang"});
//   ASSERT_TRUE(sim);
//   auto client = tally::New("127.0.0.1", sim->Port(), {}, 0s, "");
//   ... client->Do(ctx, req) ...
//   EXPECT_EQ(sim->Requests().size(), 1u);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/fixtures.h"
#include "support/raw_server.h"

namespace testsupport {

class TallySim {
 public:
  // Starts the simulator on a free port with these extra options (see
  // tally-sim --help), recording into a temp dir unless record is false
  // (benchmarks). Fails the calling test (and returns null) when it does not
  // come up within 10 s.
  static std::unique_ptr<TallySim> Start(std::vector<std::string> args = {}, bool record = true);

  // http://127.0.0.1:PORT
  const std::string& URL() const { return server_.url; }
  int Port() const { return server_.port; }
  // Every request recorded so far, in the order they were read: the head
  // exactly as received (and parsed), and the body.
  std::vector<RawRequest> Requests() const;
  // What the simulator printed on standard output so far.
  std::string Output() const;
  // Kills the simulator at once (SIGKILL), whatever it is doing; its
  // records stay readable.
  void Kill();

 private:
  TallySim() = default;

  TempDir dir_;
  Listening server_;
};

}  // namespace testsupport
