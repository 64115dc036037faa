// A slow office uplink on loopback: a TCP forwarder in front of a server
// that carries what the client sends at a set rate (the server's answers go
// back at full speed). Its sockets have small buffers, so the kernel's
// buffers do not hide the slowness from the client: what the client has
// written is, within a few KiB, what has crossed. It can also stop carrying
// altogether (a stalled uplink) and start again.
//
//   testsupport::SlowUplink uplink(sim->Port(), 128 * 1024);
//   ... a client sends to uplink.URL() ...
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class SlowUplink {
 public:
  // Listens on 127.0.0.1 at a free port and forwards each connection to
  // 127.0.0.1:targetPort, the client's bytes at bytesPerSecond. Throws when
  // it cannot listen.
  SlowUplink(int targetPort, int64_t bytesPerSecond);
  ~SlowUplink();
  SlowUplink(const SlowUplink&) = delete;
  SlowUplink& operator=(const SlowUplink&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Stops (false) or resumes (true) carrying the client's bytes.
  void Carry(bool on) { carrying_.store(on); }
  // The client's bytes carried to the server so far, over every connection.
  int64_t Carried() const { return carried_.load(); }

 private:
  void acceptLoop();
  void forward(int client);

  const int targetPort_;
  const int64_t rate_;
  int listenFD_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> carrying_{true};
  std::atomic<int64_t> carried_{0};
  std::mutex mu_;
  std::vector<int> open_;  // sockets to shut down on stop
  std::list<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace testsupport
