// A scripted raw-TCP server on 127.0.0.1 for testing HTTP clients byte by
// byte: the test decides, for every connection, what to read and how to
// answer: given bytes, silence, an orderly close, a reset.
//
//   testsupport::RawServer server(testsupport::Answer(testsupport::HTTPAnswer(200, "hello")));
//   ... client.Do(ctx, {.method = "POST", .url = server.URL(), .body = "x"}) ...
//   EXPECT_EQ(server.Requests().at(0).Header("Content-Length"), "1");
//
// The handler runs on its own thread for each accepted connection; several
// connections are served at once. Destroying the server stops accepting,
// wakes every handler that is blocked reading (its reads then see the end of
// the stream) and joins all threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One HTTP request as it arrived.
struct RawRequest {
  std::string head;    // request line and header lines, up to and including the blank line
  std::string body;    // the Content-Length bytes that followed (chunked bodies are not decoded)
  std::string method;  // from the request line
  std::string target;  // from the request line, e.g. "/" or "http://host/" through a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent, values trimmed

  // The first value of the header (name compared ignoring ASCII case), "" when absent.
  std::string Header(std::string_view name) const;
  // How many header lines carry this name (ignoring ASCII case).
  size_t Count(std::string_view name) const;
};

// A request head (request line, header lines, blank line) parsed into a
// RawRequest without body.
RawRequest ParseHead(std::string head);

class RawServer;

// One accepted connection, handed to the handler. Every operation is a no-op
// (or fails) once the connection is closed.
class RawConn {
 public:
  // Reads the next request: the head up to the blank line and then as many
  // body bytes as its Content-Length says. Also records it in the server's
  // Requests(). Empty when the peer closed (or the server stops) first.
  std::optional<RawRequest> ReadRequest();
  // The same without keeping the body: it is read and dropped as it comes,
  // its length goes to length, and nothing is recorded. For a stand-in that
  // takes large bodies as fast as the loopback brings them.
  std::optional<RawRequest> ReadRequestDroppingBody(size_t& length);
  // Writes all the bytes; false when the connection broke.
  bool Write(std::string_view bytes);
  // Orderly close: the peer reads the end of the stream.
  void Close();
  // Abortive close: the peer sees a reset (RST).
  void Reset();
  // Blocks, discarding whatever arrives, until the peer closes the
  // connection (true) or the time passes or the server stops (false).
  bool WaitPeerClose(std::chrono::milliseconds timeout = std::chrono::hours(1));

 private:
  friend class RawServer;
  RawConn(RawServer& server, int fd) : server_(server), fd_(fd) {}
  // Reads once into chunk and keeps what came; false at the end.
  bool fill(char* chunk, size_t size);
  // Reads up to the blank line after the head and parses it.
  std::optional<RawRequest> readHead();
  RawServer& server_;
  int fd_;
  std::string buffered_;  // bytes read past the last request
};

class RawServer {
 public:
  using Handler = std::function<void(RawConn&)>;

  // Listens on 127.0.0.1 at a port the system picks; throws when it cannot.
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string URL(std::string_view path = "/") const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Every request read by any handler so far, in the order they were read.
  std::vector<RawRequest> Requests() const;

 private:
  friend class RawConn;
  void acceptLoop();
  void serve(int fd);
  void closeConn(int& fd, bool reset);

  Handler handler_;
  int listenFD_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<int> openFDs_;  // connections not closed yet, shut down on stop
  std::vector<RawRequest> requests_;
  std::list<std::jthread> workers_;
  std::jthread acceptor_;
};

// "HTTP/1.1 <status> <reason>", the given headers, Content-Length, a blank
// line and the body.
std::string HTTPAnswer(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// Ready-made handlers.
// Answers every request on the connection with these bytes, keeping it open
// between requests, until the peer closes.
RawServer::Handler Answer(std::string bytes);
// Reads the request, then says nothing until the peer gives up.
RawServer::Handler Hang();
// Reads the request, writes these bytes (may be none), then closes.
RawServer::Handler CloseAfter(std::string bytes = {});
// Reads the request, writes these bytes (may be none), then resets.
RawServer::Handler ResetAfter(std::string bytes = {});

}  // namespace testsupport
