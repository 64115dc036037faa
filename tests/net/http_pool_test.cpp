// Connection reuse: keep-alive on and off, the idle close, and one client
// shared by several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "net/http.h"
#include "support/raw_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::HTTPAnswer;
using testsupport::RawServer;

// Three requests arrive over one accepted connection. A client that reconnected each time would
// get the same answers and the same request count but leave the connection count at 3, so that
// count is what proves reuse.
TEST(HTTPPool, KeepAliveReusesTheConnection) {
  RawServer server(Answer(HTTPAnswer(200, "ok")));
  auto client = net::NewClient({.keepAlive = true});
  for (int i = 0; i < 3; ++i) {
    auto resp = client->Do({}, {.method = "POST", .url = server.URL(), .body = "x"});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "ok");
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(HTTPPool, WithoutKeepAliveEveryRequestHasItsOwnConnection) {
  RawServer server(Answer(HTTPAnswer(200, "ok")));
  auto client = net::NewClient({.keepAlive = false});
  for (int i = 0; i < 2; ++i) {
    auto resp = client->Do({}, {.method = "POST", .url = server.URL(), .body = "x"});
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  EXPECT_EQ(server.Connections(), 2);
  // Turning keep-alive off also changes what is sent: the client announces the end of the
  // connection in both requests.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("Connection"), "close");
}

TEST(HTTPPool, IdleConnectionsAreClosed) {
  // Declared before the server because the handler holds a reference to it, so it must be
  // destroyed after the server. It is atomic because the handler raises it while the test body
  // polls it.
  std::atomic<int> closedByClient{0};
  RawServer server([&](testsupport::RawConn& c) {
    if (!c.ReadRequest() || !c.Write(HTTPAnswer(200, "ok"))) return;
    // Counts only a close made by the client. The 30 s wait outlasts the polling below, which
    // gives up after 300 x 50 ms = 15 s.
    if (c.WaitPeerClose(30s)) ++closedByClient;
  });
  auto client = net::NewClient({.keepAlive = true, .idleTimeout = 200ms});
  ASSERT_TRUE(client->Do({}, {.url = server.URL()}));
  // The client closes the idle connection by itself, without another request.
  for (int i = 0; i < 300 && closedByClient == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closedByClient, 1);
  // The client must stay usable after dropping its idle connection: this request opens a second
  // one, hence 2.
  ASSERT_TRUE(client->Do({}, {.url = server.URL()}));
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HTTPPool, ARequestReadOnADyingConnectionIsResentOnlyWhenIdempotent) {
  // The first connection answers one request, then reads the next and closes
  // without a word; later connections answer normally.
  struct Case {
    std::string method;
    bool resent;
  };
  // PUT is expected to behave like POST here, although HTTP itself defines PUT as idempotent. Of
  // these three methods only GET is sent again.
  for (const Case& c : {Case{"POST", false}, Case{"PUT", false}, Case{"GET", true}}) {
    SCOPED_TRACE(c.method);
    std::atomic<int> accepted{0};
    RawServer server([&](testsupport::RawConn& conn) {
      if (++accepted == 1) {
        if (conn.ReadRequest()) conn.Write(HTTPAnswer(200, "first"));
        // Reading the second request before closing leaves the client unable to know whether the
        // server acted on it, which is why a blind resend would be wrong for POST.
        conn.ReadRequest();
        conn.Close();
        return;
      }
      while (conn.ReadRequest()) conn.Write(HTTPAnswer(200, "again"));
    });
    auto client = net::NewClient({.keepAlive = true});
    ASSERT_TRUE(client->Do({}, {.method = c.method, .url = server.URL()}));
    auto second = client->Do({}, {.method = c.method, .url = server.URL(), .body = c.method == "GET" ? "" : "second"});
    // Subtracts the warm-up request. POST is read twice in all, giving 1; GET is read three times,
    // giving 2, the lost try and the resend.
    const size_t seenSecond = server.Requests().size() - 1;
    if (c.resent) {
      ASSERT_TRUE(second) << second.error().Message();
      EXPECT_EQ(second->body, "again");
      EXPECT_EQ(seenSecond, 2u);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().Message(),
                c.method + " " + base::Quote(server.URL()) + ": server closed the connection without answering");
      const auto* detail = base::As<net::TransportError>(second.error());
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->kind, net::FailureKind::Closed);
      // Tells the caller that the request may have reached the server, unlike a failure before
      // connecting.
      EXPECT_TRUE(detail->connected);
      EXPECT_EQ(seenSecond, 1u);
    }
  }
}

TEST(HTTPPool, OneClientServesSeveralThreads) {
  RawServer server([](testsupport::RawConn& c) {
    while (auto r = c.ReadRequest()) {
      if (!c.Write(HTTPAnswer(200, "echo " + r->body))) return;
    }
  });
  auto client = net::NewClient({.keepAlive = true});
  constexpr int kThreads = 4, kRequests = 10;
  std::atomic<int> good{0};
  {
    // The inner scope joins the threads when the vector is destroyed, so all 40 requests are over
    // before the count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          // A body such as "2/7" is unique to one thread and round, so an answer handed to the
          // wrong thread fails the comparison.
          const std::string body = std::to_string(t) + "/" + std::to_string(i);
          auto resp = client->Do({}, {.method = "POST", .url = server.URL(), .body = body});
          if (resp && resp->body == "echo " + body) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, kThreads * kRequests);
  // Never more connections than requests in flight at once.
  EXPECT_LE(server.Connections(), kThreads);
}

}  // namespace
