/*
 * Starts child processes with their output in files. StartListening builds on StartChild and polls
 * the child's stdout file until it names an address, or fails the test with what the child wrote
 * to stderr.
 */
#include "support/child.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"

namespace testsupport {

base::Result<base::Process> StartChild(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                       const std::string& stderrPath) {
  return base::Process::Start({.argv = argv,
                               .out = base::Stream::File,
                               .err = base::Stream::File,
                               .outFile = stdoutPath,
                               .errFile = stderrPath,
                               .endWithStarter = true});
}

std::optional<Listening> StartListening(const std::vector<std::string>& argv, const TempDir& dir) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string name = argv.empty() ? "" : argv[0].substr(argv[0].rfind('/') + 1);
  auto child = StartChild(argv, dir / "stdout", dir / "stderr");
  if (!child) {
    ADD_FAILURE() << "start " << name << ": " << child.error().Message();
    return std::nullopt;
  }
  Listening l{.child = std::move(*child)};
  const std::string prefix = "listening on ";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::string out = base::ReadFile(dir / "stdout").value_or("");
    size_t at = out.find(prefix);
    size_t eol = at == std::string::npos ? at : out.find('\n', at);
    if (eol != std::string::npos) {
      l.url = out.substr(at + prefix.size(), eol - at - prefix.size());
      l.port = std::stoi(l.url.substr(l.url.rfind(':') + 1));
      return l;
    }
    if (!l.child->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << name << " did not start: " << base::ReadFile(dir / "stderr").value_or("");
  return std::nullopt;
}

}  // namespace testsupport
