// tally-sim itself: the relay's end-to-end tests lean on it, so it must keep
// serving whatever a client sends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "support/child.h"
#include "support/tally_sim.h"
#include "tally/client.h"

namespace {

using namespace std::chrono_literals;

// Sends bytes over a fresh connection, half-closes it and reads what comes
// back until the simulator closes (or 10 s pass).
std::string exchange(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(TallySim, SurvivesAnyInput) {
  auto sim = testsupport::TallySim::Start();
  ASSERT_TRUE(sim);
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // the status line's start; "" for none
  };
  const std::vector<Case> cases = {
      {"not HTTP", "garbage\r\n\r\n", "HTTP/1.1 400 "},
      {"binary", std::string("\0\xff\x01\r\n\r\n\0", 8), "HTTP/1.1 400 "},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", "HTTP/1.1 400 "},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"endless head", std::string(200 * 1024, 'A'), "HTTP/1.1 431 "},
      {"bad header line", "POST / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 "},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", ""},
      {"head cut short", "POST / HTTP/1.1\r\nHost: x", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = exchange(sim->Port(), c.bytes);
    if (c.answer.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 80);
    }
  }
  EXPECT_TRUE(sim->Requests().empty());  // only whole requests are recorded

  // A GET and an HTTP/1.0 request are requests like any other.
  EXPECT_TRUE(exchange(sim->Port(), "GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  tally::Health h = tally::New("127.0.0.1", sim->Port(), {}, 0s, "")->CheckHealth({});
  EXPECT_TRUE(h.OK) << h.Message;
  ASSERT_EQ(sim->Requests().size(), 2u);
  EXPECT_TRUE(sim->Requests()[0].head.starts_with("GET / HTTP/1.0\r\n"));
}

TEST(TallySim, BadCommandLineIsRefused) {
  testsupport::TempDir dir;
  for (const char* arg : {"--no-such-option", "--encoding=utf16be", "--malform=nulls", "--status=42", "--port"}) {
    SCOPED_TRACE(arg);
    auto child = testsupport::StartChild({QTA_BUILD_DIR "/tally-sim", arg}, dir / "stdout", dir / "stderr");
    ASSERT_TRUE(child) << child.error().Message();
    EXPECT_EQ(child->Wait(10s), std::optional<int>(2));
    EXPECT_NE(base::ReadFile(dir / "stderr").value_or("").find("run tally-sim --help for the options"),
              std::string::npos);
  }
}

}  // namespace
