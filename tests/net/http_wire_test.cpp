// What crosses the wire: request headers and bodies, the answer's headers,
// the read limit, gzip and redirects.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "base/text.h"
#include "net/http.h"
#include "support/raw_server.h"

namespace {

using testsupport::Answer;
using testsupport::HTTPAnswer;
using testsupport::RawRequest;
using testsupport::RawServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Takes a copy, so the caller's list keeps its order. Pairs sort by name and then by value, which
// lets two header lists be compared without regard to order and with duplicates still counted.
Pairs sorted(Pairs p) {
  std::ranges::sort(p);
  return p;
}

std::string gzip(std::string_view data) {
  // Zeroing matters: null allocator fields tell zlib to use its own memory functions.
  z_stream z{};
  // A window of 15 bits is the largest, and adding 16 asks zlib for a gzip header and trailer in
  // place of its own format.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the settings above, so it is asked for after initialisation. A buffer
  // this large lets a single deflate call finish the whole stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  // The cast only satisfies zlib's non-const input pointer; deflate reads the input and does not
  // write to it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes, which would otherwise be sent as part of the body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The server's view of one request sent by a fresh client.
RawRequest sendOne(const net::ClientOptions& options, net::Request req) {
  RawServer server(Answer(HTTPAnswer(200, "ok")));
  // Replaces whatever URL the caller's request held, so the cases can leave it out.
  req.url = server.URL("/path?q=1");
  auto resp = net::NewClient(options)->Do({}, req);
  // A non-fatal check is needed here, because gtest's fatal ones return without a value and this
  // function has to return one. For the same reason the last line copes with an empty list.
  EXPECT_TRUE(resp) << resp.error().Message();
  auto seen = server.Requests();
  EXPECT_EQ(seen.size(), 1u);
  return seen.empty() ? RawRequest{} : seen[0];
}

TEST(HTTPWire, SendsExactlyTheCallersHeadersPlusHostAndLength) {
  struct Case {
    const char* name;
    bool keepAlive;
    net::Request req;
    Pairs want;  // besides Host
  };
  // An empty POST still states a length of 0, while GET and DELETE without a body state none. A
  // caller's own Host, Content-Length and Transfer-Encoding are dropped: the claimed 99 becomes 3,
  // the true size of "abc". Spaces around a value are trimmed, and an empty value is still sent.
  const Case cases[] = {
      {"post without content type",
       true,
       {.method = "POST", .headers = {{"X-A", "1"}}, .body = "hello"},
       {{"X-A", "1"}, {"Content-Length", "5"}}},
      {"empty post", true, {.method = "POST"}, {{"Content-Length", "0"}}},
      {"get", true, {.method = "GET"}, {}},
      {"delete without body", true, {.method = "DELETE"}, {}},
      {"put", true, {.method = "PUT", .body = "x"}, {{"Content-Length", "1"}}},
      {"caller's content type and agent",
       true,
       {.method = "POST",
        .headers = {{"Content-Type", "text/xml;charset=utf-16"}, {"User-Agent", "ua/1"}, {"Accept", "a/b"}},
        .body = "<x/>"},
       {{"Content-Type", "text/xml;charset=utf-16"},
        {"User-Agent", "ua/1"},
        {"Accept", "a/b"},
        {"Content-Length", "4"}}},
      {"keep-alive off", false, {.method = "POST", .body = "a"}, {{"Connection", "close"}, {"Content-Length", "1"}}},
      {"framing headers are the client's",
       true,
       {.method = "POST",
        .headers = {{"Host", "elsewhere"}, {"content-length", "99"}, {"Transfer-Encoding", "chunked"}},
        .body = "abc"},
       {{"Content-Length", "3"}}},
      {"empty value",
       true,
       {.method = "GET", .headers = {{"X-Empty", ""}, {"X-Pad", "  v  "}}},
       {{"X-Empty", ""}, {"X-Pad", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawRequest seen = sendOne({.keepAlive = c.keepAlive}, c.req);
    EXPECT_EQ(seen.method, c.req.method);
    EXPECT_EQ(seen.target, "/path?q=1");
    EXPECT_EQ(seen.head.substr(0, seen.head.find("\r\n")), c.req.method + " /path?q=1 HTTP/1.1");
    Pairs want = c.want;
    // The port differs from run to run, so the expected value is taken from the request and only
    // its address is checked. That check also shows that the caller's "elsewhere" was not used.
    want.emplace_back("Host", seen.Header("Host"));
    EXPECT_TRUE(seen.Header("Host").starts_with("127.0.0.1:"));
    // Whole lists are compared, so a header added by the client fails the case just as a missing
    // one does.
    EXPECT_EQ(sorted(seen.headers), sorted(want)) << seen.head;
    EXPECT_EQ(seen.body, c.req.body);
  }
}

TEST(HTTPWire, KeepsTheCallersHeaderOrder) {
  // The names are deliberately out of alphabetical order, so a client that sorted them would be
  // caught.
  RawRequest seen = sendOne({}, {.method = "GET", .headers = {{"X-C", "3"}, {"X-A", "1"}, {"X-B", "2"}}});
  Pairs mine;
  std::ranges::copy_if(seen.headers, std::back_inserter(mine),
                       [](const auto& kv) { return kv.first.starts_with("X-"); });
  EXPECT_EQ(mine, (Pairs{{"X-C", "3"}, {"X-A", "1"}, {"X-B", "2"}}));
}

TEST(HTTPWire, LargeBodyGoesOutWholeWithoutExpect) {
  std::string body(3 << 20, '\0');
  // The first term alone repeats every 256 bytes; the second shifts the pattern every 1000. Byte
  // 1000 is 7001 mod 256 = 89 instead of 88, so lost or swapped blocks are likely to show.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 1000);
  RawRequest seen = sendOne({}, {.method = "POST", .body = body});
  // With Expect, the client would hold the body back until the server sent an interim answer.
  EXPECT_EQ(seen.Count("Expect"), 0u);
  EXPECT_EQ(seen.Count("Content-Type"), 0u);
  EXPECT_EQ(seen.Header("Content-Length"), std::to_string(body.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of binary data.
  EXPECT_TRUE(seen.body == body);
}

TEST(HTTPWire, RejectsUnsafeHeadersBeforeConnecting) {
  struct Case {
    std::string name, value, message;
  };
  // A line break in a value would start a second header line on the wire. The strings with a zero
  // byte are built with an explicit length of 3, since a plain literal would end at that byte and
  // "a\0b" would become a valid "a".
  const Case cases[] = {
      {"X Bad", "v", R"(invalid header field name "X Bad")"},
      {"X-A;", "v", R"(invalid header field name "X-A;")"},
      {"", "v", R"(invalid header field name "")"},
      {"X-A", "a\r\nInjected: 1", R"(invalid header field value for "X-A")"},
      {"X-A", std::string("a\0b", 3), R"(invalid header field value for "X-A")"},
      {std::string("X\0A", 3), "v", R"(invalid header field name "X\x00A")"},
  };
  RawServer server(Answer(HTTPAnswer(200, "ok")));
  auto client = net::NewClient({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto resp = client->Do({}, {.method = "GET", .url = server.URL(), .headers = {{c.name, c.value}}});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "GET " + base::Quote(server.URL()) + ": " + c.message);
    const auto* te = base::As<net::TransportError>(resp.error());
    ASSERT_NE(te, nullptr);
    EXPECT_FALSE(te->connected);
  }
  // Checked after the whole loop: none of the six rejected requests opened a connection, which
  // matches the false flag in each error.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HTTPWire, ResponseHeadersAreThoseOfTheFinalAnswerInOrder) {
  // The interim answer brings a header of its own, which has to vanish together with it.
  RawServer server(
      Answer("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
             "HTTP/1.1 500 Internal Server Error\r\nX-One: 1\r\nSet-Cookie: a\r\nset-cookie: b\r\n"
             "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\nboom"));
  auto resp = net::NewClient({})->Do({}, {.method = "POST", .url = server.URL(), .body = "x"});
  ASSERT_TRUE(resp) << resp.error().Message();
  // A status of 500 is still a successful exchange: the result holds a response and it is up to
  // the caller to judge the status.
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "boom");
  // Names keep the server's spelling and repeated ones stay separate entries, neither merged nor
  // overwritten.
  EXPECT_EQ(resp->headers, (net::Headers{{"X-One", "1"},
                                         {"Set-Cookie", "a"},
                                         {"set-cookie", "b"},
                                         {"Content-Type", "text/plain"},
                                         {"Content-Length", "4"}}));
  // Lookup ignores case and returns the first match, so the second cookie can only be found by
  // walking the list. A missing name gives an empty string, the same as an empty value would.
  EXPECT_EQ(net::HeaderValue(resp->headers, "SET-COOKIE"), "a");
  EXPECT_EQ(net::HeaderValue(resp->headers, "content-type"), "text/plain");
  EXPECT_EQ(net::HeaderValue(resp->headers, "X-Interim"), "");
}

TEST(HTTPWire, ReadLimit) {
  struct Case {
    int64_t limit;
    size_t size;
    bool withLength;  // false: the answer's end is the connection's end
    size_t wantSize;
    bool truncated;
  };
  // Reaching the limit is not truncation: 10 bytes under a limit of 10 are complete, and it takes
  // an 11th to set the flag. A limit of 0 keeps nothing but still reports whether there was
  // something to read, and -1 means no limit.
  const Case cases[] = {
      {10, 10, true, 10, false},
      {10, 11, true, 10, true},
      {10, 11, false, 10, true},
      {10, 9, false, 9, false},
      {0, 0, true, 0, false},
      {0, 1, true, 0, true},
      {-1, 5 << 20, true, 5 << 20, false},
      {1 << 20, 5 << 20, true, 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", size " << c.size << ", length " << c.withLength);
    std::string body(c.size, 'b');
    body.front() = 'A';
    // Without a length the body ends where the connection does, so the server must close after
    // answering.
    std::string answer = c.withLength ? HTTPAnswer(200, body) : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    RawServer server(testsupport::CloseAfter(answer));
    auto resp = net::NewClient({})->Do({}, {.url = server.URL()}, {.bodyLimit = c.limit});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.wantSize);
    // Truncation keeps the beginning of the body and isn't an error.
    EXPECT_EQ(resp->body, body.substr(0, c.wantSize));
    EXPECT_EQ(resp->bodyTruncated, c.truncated);
  }
}

TEST(HTTPWire, GzipOnlyWhenAskedFor) {
  const std::string text(100000, 'z');
  const std::string packed = gzip(text);
  // The server packs its answer whether or not it was asked to, so the difference between the two
  // results comes from the client alone.
  RawServer server([&](testsupport::RawConn& c) {
    while (c.ReadRequest()) {
      c.Write(HTTPAnswer(200, packed, {{"Content-Encoding", "gzip"}, {"X-Kept", "1"}}));
    }
  });
  auto plain = net::NewClient({})->Do({}, {.url = server.URL()});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_TRUE(plain->body == packed);
  EXPECT_EQ(net::HeaderValue(plain->headers, "Content-Encoding"), "gzip");

  auto decoded = net::NewClient({.acceptGzip = true})->Do({}, {.url = server.URL()});
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_TRUE(decoded->body == text);
  // Encoding and length described the packed bytes, so both are removed once the body is decoded.
  // Unrelated headers stay.
  EXPECT_EQ(net::HeaderValue(decoded->headers, "Content-Encoding"), "");
  EXPECT_EQ(net::HeaderValue(decoded->headers, "Content-Length"), "");
  EXPECT_EQ(net::HeaderValue(decoded->headers, "X-Kept"), "1");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Count("Accept-Encoding"), 0u);
  EXPECT_EQ(seen[1].Header("Accept-Encoding"), "gzip");
}

TEST(HTTPWire, RedirectsOnlyWhenFollowing) {
  RawServer server([](testsupport::RawConn& c) {
    while (auto r = c.ReadRequest()) {
      if (r->target == "/old") {
        c.Write(HTTPAnswer(302, "go to /new", {{"Location", "/new"}}));
      } else if (r->target == "/loop") {
        c.Write(HTTPAnswer(302, "", {{"Location", "/loop"}}));
      } else {
        // Echoing the method and target shows how the request looked when it arrived after the
        // redirect.
        c.Write(HTTPAnswer(200, r->method + " " + r->target));
      }
    }
  });
  auto stay = net::NewClient({})->Do({}, {.url = server.URL("/old")});
  ASSERT_TRUE(stay) << stay.error().Message();
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(net::HeaderValue(stay->headers, "Location"), "/new");
  EXPECT_EQ(stay->body, "go to /new");

  auto follow = net::NewClient({.followRedirects = true});
  auto moved = follow->Do({}, {.method = "POST", .url = server.URL("/old"), .body = "x"});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "GET /new");  // a 302 turns a POST into a GET

  auto loop = follow->Do({}, {.url = server.URL("/loop")});
  // Endless redirection ends in an error, not in the last 302 answer, and the message names the
  // URL first asked for.
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "GET " + base::Quote(server.URL("/loop")) + ": stopped after 10 redirects");
}

}  // namespace
