// Transport failures: what kind they are, whether a connection existed, the
// error text and the causes kept in the chain; cancellation and time-outs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "net/http.h"
#include "support/fixtures.h"
#include "support/raw_server.h"
#include "support/slow_uplink.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HTTPAnswer;
using testsupport::RawServer;

// One Do with a connection counter, and what came of it.
struct Outcome {
  // Empty when the request unexpectedly succeeded.
  base::Error err;
  // A copy, since the error found in the chain belongs to the response that fails() drops on
  // return. It keeps its defaults if the chain held no such error.
  net::TransportError detail;
  // Counts the onConnected calls, so a test can tell "once" from "never" or "twice".
  int connectedCalls = 0;
};

// Runs one request that is expected to fail. The checks are EXPECT and not ASSERT because ASSERT
// returns without a value, which a function returning Outcome cannot do; hence the explicit early
// return when the request succeeds.
Outcome fails(const net::ClientOptions& options, const base::Context& ctx, const net::Request& req) {
  Outcome out;
  auto resp = net::NewClient(options)->Do(ctx, req, {.onConnected = [&] { ++out.connectedCalls; }});
  EXPECT_FALSE(resp) << "status " << resp->status;
  if (resp) return out;
  out.err = resp.error();
  const auto* detail = base::As<net::TransportError>(out.err);
  EXPECT_NE(detail, nullptr) << out.err.Message();
  if (detail) out.detail = *detail;
  return out;
}

std::string prefix(const std::string& method, const std::string& url) { return method + " " + base::Quote(url) + ": "; }

TEST(HTTPFailure, RefusedIsNotConnected) {
  // The port is expected to have no listener, so the system refuses the connection at once.
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  Outcome o = fails({}, {}, {.method = "POST", .url = url, .body = "x"});
  EXPECT_EQ(o.err.Message(), prefix("POST", url) + "connection refused");
  EXPECT_EQ(o.detail.kind, net::FailureKind::Refused);
  EXPECT_FALSE(o.detail.connected);
  EXPECT_EQ(o.connectedCalls, 0);
  EXPECT_TRUE(base::HasSysError(o.err, ECONNREFUSED));
  EXPECT_FALSE(base::IsTimeout(o.err));
}

TEST(HTTPFailure, SilentServerRunsIntoTheDeadlineConnected) {
  RawServer server(testsupport::Hang());
  // The time limit is the context's own, so the failure must be Deadline and not Timeout, the kind
  // for the client's own limits.
  auto [ctx, cancel] = base::WithTimeout({}, 300ms);
  Outcome o = fails({}, ctx, {.method = "POST", .url = server.URL(), .body = "x"});
  EXPECT_EQ(o.err.Message(), prefix("POST", server.URL()) + "context deadline exceeded");
  EXPECT_EQ(o.detail.kind, net::FailureKind::Deadline);
  EXPECT_TRUE(o.detail.connected);
  EXPECT_EQ(o.connectedCalls, 1);
  EXPECT_TRUE(base::Is(o.err, base::ErrDeadlineExceeded()));
  EXPECT_TRUE(base::IsTimeout(o.err));
}

// A body on a slow uplink takes the time it needs while it moves; one that
// stops moving ends as a stall, sent in part; and a failure after the whole
// request went out says so, since the peer may have it.
TEST(HTTPFailure, AnUploadEndsWhenItStopsMovingNotWhileItMovesSlowly) {
  // Answers with the number of body bytes received, which lets the sender check that a slow upload
  // arrived whole without the server keeping it.
  RawServer server([](testsupport::RawConn& c) {
    size_t n = 0;
    if (c.ReadRequestDroppingBody(n)) c.Write(HTTPAnswer(200, std::to_string(n)));
  });
  // The uplink below carries 512 KiB/s, eight times the minimum rate given here, so a steady
  // upload stays well clear of it.
  const net::DoOptions watched{.uploadStall = 500ms, .minUploadRate = 64 * 1024};
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  const std::string body(1536 * 1024, 'x');

  {
    SCOPED_TRACE("moving at 512 KiB/s: about 3 s, six stall periods");
    testsupport::SlowUplink uplink(server.Port(), 512 * 1024);
    auto resp = net::NewClient({})->Do(ctx, {.method = "POST", .url = uplink.URL() + "/", .body = body}, watched);
    ASSERT_TRUE(resp) << resp.error().Message();
    // The server's count has to be 1536 × 1024 = 1572864, so nothing was lost or sent twice on the
    // slow way.
    EXPECT_EQ(resp->body, std::to_string(body.size()));
  }
  {
    SCOPED_TRACE("stopped");
    testsupport::SlowUplink uplink(server.Port(), 512 * 1024);
    // Stopped before the request starts. The connection is still made, as the check of connected
    // below shows, but the body does not get through.
    uplink.Carry(false);
    // More than the kernel's socket buffers take in before the stop shows.
    const std::string big(16 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    auto resp = net::NewClient({})->Do(ctx, {.method = "POST", .url = uplink.URL() + "/", .body = big}, watched);
    ASSERT_FALSE(resp);
    // Well under the context's 60 s, so it was the stall watch that ended the upload and not the
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    const auto* detail = base::As<net::TransportError>(resp.error());
    ASSERT_NE(detail, nullptr);
    // A stall is a limit of the client, hence Timeout; the context is still running and Deadline
    // would be wrong.
    EXPECT_EQ(detail->kind, net::FailureKind::Timeout);
    EXPECT_TRUE(detail->connected);
    // Part of the body was still unsent, so the peer cannot have the whole request.
    EXPECT_FALSE(detail->requestSent);
    EXPECT_TRUE(base::IsTimeout(resp.error()));
    EXPECT_NE(resp.error().Message().find(": the upload stalled: "), std::string::npos) << resp.error().Message();
  }
  {
    SCOPED_TRACE("sent whole, never answered");
    RawServer silent(testsupport::Hang());
    // Shorter than the 500 ms stall period, so the context ends this request first and the kind is
    // Deadline.
    auto [short_, cancelShort] = base::WithTimeout({}, 300ms);
    auto resp = net::NewClient({})->Do(short_, {.method = "POST", .url = silent.URL(), .body = "result"}, watched);
    ASSERT_FALSE(resp);
    const auto* detail = base::As<net::TransportError>(resp.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->kind, net::FailureKind::Deadline);
    EXPECT_TRUE(detail->requestSent);
  }
}

TEST(HTTPFailure, BrokenAnswersAreClosedAndConnected) {
  // Promises 100 bytes of body. The cases that add "0123456789" deliver 10, so the client can tell
  // that the answer was cut short.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    const char* name;
    RawServer::Handler handler;
    std::string cause;
  };
  // In the chunked case the one chunk is complete: size "a" is 10 bytes. What is missing is the
  // closing chunk of size 0, without which the body has not ended.
  const Case cases[] = {
      {"close without answering", testsupport::CloseAfter(), "server closed the connection without answering"},
      {"close inside the head", testsupport::CloseAfter("HTTP/1.1 200 OK\r\nContent-Len"),
       "connection closed in the middle of the answer"},
      {"close mid-body", testsupport::CloseAfter(head + "0123456789"), "connection closed in the middle of the answer"},
      {"reset without answering", testsupport::ResetAfter(), "connection reset by peer"},
      {"reset mid-body", testsupport::ResetAfter(head + "0123456789"), "connection reset by peer"},
      {"close mid-chunks",
       testsupport::CloseAfter("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n"),
       "connection closed in the middle of the answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and a new client for each case, so no connection is carried over from the case
    // before.
    RawServer server(c.handler);
    Outcome o = fails({}, {}, {.method = "POST", .url = server.URL(), .body = "x"});
    EXPECT_EQ(o.detail.kind, net::FailureKind::Closed) << o.err.Message();
    EXPECT_TRUE(o.detail.connected);
    EXPECT_EQ(o.connectedCalls, 1);
    EXPECT_EQ(o.err.Message(), prefix("POST", server.URL()) + c.cause);
  }
}

// A client may repeat a request when a kept connection turns out to be closed. Without keep-alive
// there is no such connection, so the server must see one connection and one request, although it
// closed without answering.
TEST(HTTPFailure, WithoutKeepAliveARequestIsNeverSentTwice) {
  RawServer server(testsupport::CloseAfter());
  Outcome o = fails({.keepAlive = false}, {}, {.method = "POST", .url = server.URL(), .body = "once"});
  EXPECT_EQ(o.detail.kind, net::FailureKind::Closed);
  EXPECT_TRUE(o.detail.connected);
  EXPECT_EQ(server.Connections(), 1);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "once");
}

TEST(HTTPFailure, CancelFromAnotherThreadStopsAtOnce) {
  RawServer server(testsupport::Hang());
  // The outer limit of a minute keeps the test from hanging if cancelling does not work; the
  // cancel under test is the inner one.
  auto [timeout, stopTimer] = base::WithTimeout({}, 60s);
  auto [ctx, cancel] = base::WithCancel(timeout);
  std::atomic<bool> connected{false};
  // Started before Do because Do blocks this thread. It is declared after the flag it reads, so it
  // is joined before that flag goes away.
  std::jthread canceller([&, cancel = cancel] {
    while (!connected) std::this_thread::sleep_for(5ms);
    // Gives the client time to get from connecting to waiting for the answer, which is where the
    // cancel should find it.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = base::Clock::now();
  auto resp =
      net::NewClient({})->Do(ctx, {.method = "POST", .url = server.URL()}, {.onConnected = [&] { connected = true; }});
  const auto took = base::Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_LT(took, 20s);  // the deadline is a minute away
  EXPECT_EQ(resp.error().Message(), prefix("POST", server.URL()) + "context canceled");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled()));
  const auto* detail = base::As<net::TransportError>(resp.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->kind, net::FailureKind::Canceled);
  EXPECT_TRUE(detail->connected);
}

TEST(HTTPFailure, EndedContextSendsNothing) {
  RawServer server(testsupport::Answer(HTTPAnswer(200, "ok")));
  auto [canceled, cancel] = base::WithCancel({});
  cancel();
  // A deadline one second in the past: the context has ended before the request begins.
  auto [expired, stop] = base::WithDeadline({}, base::Clock::now() - 1s);
  const std::pair<base::Context, net::FailureKind> cases[] = {{canceled, net::FailureKind::Canceled},
                                                              {expired, net::FailureKind::Deadline}};
  for (const auto& [ctx, kind] : cases) {
    Outcome o = fails({}, ctx, {.url = server.URL()});
    EXPECT_EQ(o.detail.kind, kind) << o.err.Message();
    EXPECT_FALSE(o.detail.connected);
  }
  // The server would have answered 200, so zero connections shows that the context is checked
  // before the client dials.
  EXPECT_EQ(server.Connections(), 0);
}

// A listening socket whose accept queue is full, so that a further connect
// gets no answer to its SYN and hangs.
class FullListener {
 public:
  // Port 0 in the zeroed address lets the system choose a free port. getsockname then writes the
  // chosen one back into addr, which both port_ and the connects below need, so it must come
  // first.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 0 asks for the shortest queue the system allows, and nothing here calls accept,
    // so what enters the queue stays there.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "could not listen on loopback: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    for (int& c : fillers_) {
      c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // Non-blocking: "in progress" is the answer expected; the queue fills.
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // The connects return before their handshakes are done; the pause lets them take their places
    // in the queue before a test dials.
    std::this_thread::sleep_for(50ms);
  }
  // The fillers stay open as long as the object lives, because they are what keeps the queue full.
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int fillers_[2] = {-1, -1};
};

// Of the two limits, 300 ms for connecting and 60 s for the context, the first runs out. The error
// is then a time-out but must not match ErrDeadlineExceeded, so callers can tell a slow peer from
// their own expired context.
TEST(HTTPFailure, ConnectTimeoutIsAClientTimeout) {
  FullListener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/";
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  Outcome o = fails({.connectTimeout = 300ms}, ctx, {.url = url});
  EXPECT_EQ(o.err.Message(), prefix("GET", url) + "connect timed out");
  EXPECT_EQ(o.detail.kind, net::FailureKind::Timeout);
  EXPECT_FALSE(o.detail.connected);
  EXPECT_TRUE(base::IsTimeout(o.err));
  EXPECT_FALSE(base::Is(o.err, base::ErrDeadlineExceeded()));
}

TEST(HTTPFailure, TLSHandshakeTimeoutIsAClientTimeoutBeforeConnecting) {
  // The server accepts and never speaks, so the handshake cannot finish.
  RawServer server([](testsupport::RawConn& c) { c.WaitPeerClose(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  Outcome o = fails({.tlsHandshakeTimeout = 300ms}, ctx, {.url = url});
  EXPECT_EQ(o.err.Message(), prefix("GET", url) + "tls handshake timed out");
  EXPECT_EQ(o.detail.kind, net::FailureKind::Timeout);
  EXPECT_FALSE(o.detail.connected);
  // TCP was up, yet the callback did not run: for https a connection counts as made after the
  // handshake, not before it.
  EXPECT_EQ(o.connectedCalls, 0);
  EXPECT_TRUE(base::IsTimeout(o.err));
  EXPECT_FALSE(base::Is(o.err, base::ErrDeadlineExceeded()));
}

// Each of these requests is turned down before anything is dialled: a scheme the client does not
// speak, a line break in the URL, a space in the method, and a proxy choice that returns an error.
TEST(HTTPFailure, RequestsThatCannotBeSent) {
  RawServer server(testsupport::Answer(HTTPAnswer(200, "ok")));
  struct Case {
    net::ClientOptions options;
    net::Request req;
    net::FailureKind kind;
    std::string message;
  };
  const std::string url = server.URL();
  const Case cases[] = {
      {{},
       {.url = "ftp://127.0.0.1/"},
       net::FailureKind::Other,
       R"(GET "ftp://127.0.0.1/": unsupported protocol scheme "ftp")"},
      {{},
       {.url = "http://127.0.0.1:1/\r\nX: y"},
       net::FailureKind::Other,
       R"(GET "http://127.0.0.1:1/\r\nX: y": invalid control character in URL)"},
      {{}, {.method = "G T", .url = url}, net::FailureKind::Other, prefix("G T", url) + R"(invalid method "G T")"},
      {{.proxy = [](const std::string&) -> base::Result<std::string> {
         // The function that picks the proxy can fail. Its error becomes the cause, word for word,
         // and the kind is Proxy although no proxy was contacted.
         return std::unexpected(base::New("no proxy for you"));
       }},
       {.url = url},
       net::FailureKind::Proxy,
       prefix("GET", url) + "no proxy for you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = fails(c.options, {}, c.req);
    EXPECT_EQ(o.err.Message(), c.message);
    EXPECT_EQ(o.detail.kind, c.kind);
    EXPECT_FALSE(o.detail.connected);
  }
  // The bad method and the failing proxy choice both used this server's URL, so a request that
  // slipped through would be counted here.
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
