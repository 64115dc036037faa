#include "support/tally_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string BuildPath(std::string_view name) { return std::string(QTA_BUILD_DIR) + "/" + std::string(name); }

TallySim::TallySim(const std::vector<std::string>& args, bool record) {
  const std::string binary = BuildPath("tally-sim");
  const std::string log = (dir_.Path() / "output.txt").string();
  const std::string records = (dir_.Path() / "requests").string();
  std::vector<std::string> words{binary, "--port", "0", "--exit-with-parent"};
  if (record) words.insert(words.end(), {"--record-dir", records});
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + binary);

  const std::string marker = "listening on http://127.0.0.1:";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = readFile(log);
    if (size_t at = out.find(marker); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = std::stoi(out.substr(at + marker.size()));
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("tally-sim exited at start: " + out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("tally-sim did not come up: " + readFile(log));
}

TallySim::~TallySim() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string TallySim::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<RawRequest> TallySim::Requests() const {
  std::vector<RawRequest> out;
  const std::filesystem::path dir = dir_.Path() / "requests";
  for (int n = 1;; ++n) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "%04d", n);
    const std::filesystem::path head = dir / (std::string(stem) + ".headers");
    if (!std::filesystem::exists(head)) break;
    out.push_back(ParseHead(readFile(head)));
    out.back().body = readFile(dir / (std::string(stem) + ".body"));
  }
  return out;
}

std::string TallySim::Output() const { return readFile(dir_.Path() / "output.txt"); }

}  // namespace testsupport
