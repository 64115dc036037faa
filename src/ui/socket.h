// The settings console's sockets: the loopback listener, one accepted
// connection as the byte stream the HTTP parser reads and writes, and the
// watch that notices a browser going away. One header, one file per
// platform (socket.cpp holds what SocketStream does the same on every
// platform); everything above it is the same on every platform.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/context.h"
#include "base/error.h"

namespace ui {

// A request head larger than this is refused: 1 MiB, the most a browser's
// request head can sensibly hold, and one read buffer of slack.
inline constexpr size_t kMaxHeadBytes = (1 << 20) + 4096;

// The request head at the start of bytes, up to and including the first
// empty line, however its lines end (the guard refuses a head with a bare
// line feed); all of bytes when that line has not come yet.
std::string_view HeadOf(std::string_view bytes);

// A listening TCP socket on 127.0.0.1.
class Listener {
 public:
  // Errors name the operation, the address and the cause: "listen tcp
  // 127.0.0.1:9765: bind: address already in use". Port 0 takes a free port
  // the system picks.
  static base::Result<std::unique_ptr<Listener>> Listen(int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts connections until Close and hands each one to onConn, which
  // owns the socket from then on. No error once Close ended it, else the error
  // that stopped accepting.
  base::Error Serve(const std::function<void(socket_t)>& onConn);
  // Stops Serve at once; new connections are refused from here on. Safe
  // from any thread, more than once.
  void Close();
  // The port the listener is bound to (the one the system picked for 0).
  int Port() const;

 private:
  struct Impl;  // the socket and what wakes Serve's wait, per platform
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One accepted connection as the HTTP parser's stream. Reads are buffered;
// a write sends every byte or fails, and fails when the peer takes none of
// them for writeStall. While a request head is being read the reads stop at
// its deadline and at 1 MiB of head, and the head's bytes are kept as they
// came (RawHead); the body's reads stop at the deadline EndHead gives.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(socket_t fd, std::chrono::milliseconds writeStall) : fd_(fd), writeStall_(writeStall) {}

  // Blocks until the next request's first byte (or the end of the
  // connection) can be read; false when the deadline passed first.
  bool WaitForRequest(std::chrono::steady_clock::time_point deadline);
  // A request head starts: it must be complete by deadline.
  void BeginHead(std::chrono::steady_clock::time_point deadline);
  // The head has been read; its body must be read by bodyDeadline.
  void EndHead(std::chrono::steady_clock::time_point bodyDeadline);
  // The bytes of the current request head as the peer sent them, up to and
  // including the empty line that ends it.
  std::string_view RawHead() const;
  // The first write error; no error when every write went through.
  const base::Error& WriteError() const { return writeErr_; }

  bool is_readable() const override;
  bool is_writable() const override { return !writeErr_; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // The platform's read loop calls filled with each chunk it received into
  // buf_ (false: the head grew past its limit), then hands the buffered
  // bytes out with takeBuffered.
  bool filled(size_t n);
  ssize_t takeBuffered(char* ptr, size_t size);

  socket_t fd_;
  const std::chrono::milliseconds writeStall_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  std::optional<std::chrono::steady_clock::time_point> readDeadline_;
  bool inHead_ = false;
  size_t headBytes_ = 0;
  std::string rawHead_;
  base::Error writeErr_;
};

// Calls gone once when the peer closes or resets the connection while the
// watch lives (a browser that went away). Data the peer sends meanwhile
// does not count.
class DisconnectWatch {
 public:
  DisconnectWatch(socket_t fd, std::function<void()> gone);
  ~DisconnectWatch();
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

 private:
  struct Impl;  // the watching thread and what wakes it, per platform
  std::unique_ptr<Impl> impl_;
};

// Ends both directions of a connection at once: blocked reads and writes on
// it return. The socket stays open until CloseSocket.
void ShutdownSocket(socket_t fd);
void CloseSocket(socket_t fd);

}  // namespace ui
