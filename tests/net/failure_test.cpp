// What the curl backend makes of a failed transfer: for each curl result and
// what was known of the transfer, the failure's kind, its text, the proxy's
// status and the causes kept in the chain.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/failure_internal.h"
#include "net/http.h"

namespace {

using net::FailureKind;
using net::internal::FailedTransfer;

// Has a scheme, a host and a port, so the rows can show which part a text keeps: a failed look-up
// names just "proxy.corp.example".
constexpr const char* kProxy = "http://proxy.corp.example:3128";

// One row of the table. Rows fill the members by position, so a new member belongs at the end with
// a default; put in the middle it would shift the values of the rows that exist.
struct Case {
  const char* name;
  FailedTransfer in;
  FailureKind kind;
  std::string text;
  // Compared in every row, so a row that leaves it out asserts that no proxy status is reported,
  // even where a proxy is set.
  int proxyStatus = 0;
  int sysError = 0;      // a system error code the chain must hold; 0: none asked for
  // Checked both ways: a row that leaves it false asserts that the cause is not a time-out.
  bool timeout = false;  // the cause reports itself as a time-out
};

// The same curl code can give different kinds, depending on how far the transfer got. A receive
// error with ECONNRESET is Closed once connected; not yet connected, it is Proxy for https through
// a proxy, TLS for https without one, and Closed for plain http. When changing one branch of the
// classification, check the neighbouring rows with the same code.
TEST(Classify, TurnsCurlResultsIntoKindsAndTexts) {
  // Time-outs are told apart by what was reached. With no peer known the text is "connect timed
  // out", with "proxy: " in front if a proxy is set. With a peer, https and a proxy but tunnel
  // status 0, the proxy's tunnel timed out; with status 200 the tunnel stood, so it was the TLS
  // handshake. The kind is Timeout in all of these.
  const std::vector<Case> cases = {
      // The proxy's answer to CONNECT comes first, whatever curl's code.
      {"tunnel refused with a login wanted",
       {.code = CURLE_PROXY, .errbuf = "CONNECT tunnel failed, response 407", .tunnelStatus = 407, .proxy = kProxy},
       FailureKind::Proxy,
       "proxy refused the tunnel: HTTP 407",
       407},
      {"tunnel refused with a redirect",
       {.code = CURLE_RECV_ERROR, .tunnelStatus = 302, .https = true, .proxy = kProxy},
       FailureKind::Proxy,
       "proxy refused the tunnel: HTTP 302",
       302},
      {"tunnel status without a proxy is not the proxy's",
       {.code = CURLE_GOT_NOTHING, .tunnelStatus = 403},
       FailureKind::Closed,
       "server closed the connection without answering"},

      {"host name not found",
       {.code = CURLE_COULDNT_RESOLVE_HOST, .errbuf = "Could not resolve host: tally.invalid", .host = "tally.invalid"},
       FailureKind::Resolve,
       "could not resolve host tally.invalid"},
      {"proxy name not found",
       {.code = CURLE_COULDNT_RESOLVE_PROXY, .host = "tally.invalid", .proxy = kProxy},
       FailureKind::Resolve,
       "could not resolve proxy proxy.corp.example"},
      {"proxy named without a scheme",
       {.code = CURLE_COULDNT_RESOLVE_PROXY, .proxy = "squid.lan:8080"},
       FailureKind::Resolve,
       "could not resolve proxy squid.lan"},
      {"proxy that does not parse is named whole",
       {.code = CURLE_COULDNT_RESOLVE_PROXY, .proxy = "http://[::1"},
       FailureKind::Resolve,
       "could not resolve proxy http://[::1"},

      {"server refused the connection",
       {.code = CURLE_COULDNT_CONNECT, .osErrno = ECONNREFUSED, .host = "127.0.0.1"},
       FailureKind::Refused,
       "connection refused",
       0,
       ECONNREFUSED},
      {"proxy refused the connection",
       {.code = CURLE_COULDNT_CONNECT, .osErrno = ECONNREFUSED, .proxy = kProxy},
       FailureKind::Proxy,
       "proxy: connection refused",
       0,
       ECONNREFUSED},
      {"connect timed out in the system",
       {.code = CURLE_COULDNT_CONNECT, .osErrno = ETIMEDOUT},
       FailureKind::Timeout,
       "connect timed out",
       0,
       ETIMEDOUT,
       true},
      {"connect to the proxy timed out in the system",
       {.code = CURLE_COULDNT_CONNECT, .osErrno = ETIMEDOUT, .proxy = kProxy},
       FailureKind::Timeout,
       "proxy: connect timed out",
       0,
       ETIMEDOUT,
       true},
      {"network unreachable",
       {.code = CURLE_COULDNT_CONNECT, .osErrno = ENETUNREACH},
       FailureKind::Other,
       "network is unreachable",
       0,
       ENETUNREACH},
      {"proxy's network unreachable",
       {.code = CURLE_COULDNT_CONNECT, .osErrno = ENETUNREACH, .proxy = kProxy},
       FailureKind::Proxy,
       "proxy: network is unreachable",
       0,
       ENETUNREACH},
      {"connect failed without a system code",
       {.code = CURLE_COULDNT_CONNECT, .errbuf = "Failed to connect to 127.0.0.1 port 9 after 0 ms"},
       FailureKind::Other,
       "could not connect: failed to connect to 127.0.0.1 port 9 after 0 ms"},

      {"curl's connect time-out before any peer",
       {.code = CURLE_OPERATION_TIMEDOUT, .errbuf = "Connection timed out after 5001 milliseconds"},
       FailureKind::Timeout,
       "connect timed out",
       0,
       0,
       true},
      {"curl's connect time-out before the proxy",
       {.code = CURLE_OPERATION_TIMEDOUT, .proxy = kProxy},
       FailureKind::Timeout,
       "proxy: connect timed out",
       0,
       0,
       true},
      {"time-out after the proxy connected, before its tunnel",
       {.code = CURLE_OPERATION_TIMEDOUT, .peerKnown = true, .https = true, .proxy = kProxy},
       FailureKind::Timeout,
       "proxy tunnel timed out",
       0,
       0,
       true},
      {"time-out after the proxy's tunnel",
       {.code = CURLE_OPERATION_TIMEDOUT, .tunnelStatus = 200, .peerKnown = true, .https = true, .proxy = kProxy},
       FailureKind::Timeout,
       "tls handshake timed out",
       0,
       0,
       true},
      {"time-out after the server connected",
       {.code = CURLE_OPERATION_TIMEDOUT, .peerKnown = true, .https = true},
       FailureKind::Timeout,
       "tls handshake timed out",
       0,
       0,
       true},

      {"certificate not trusted",
       {.code = CURLE_PEER_FAILED_VERIFICATION,
        .errbuf = "SSL certificate problem: unable to get local issuer certificate",
        .https = true},
       FailureKind::TLS,
       "tls: SSL certificate problem: unable to get local issuer certificate"},
      {"handshake failed behind a working tunnel",
       {.code = CURLE_SSL_CONNECT_ERROR,
        .errbuf = "Unknown SSL protocol error",
        .tunnelStatus = 200,
        .https = true,
        .proxy = kProxy},
       FailureKind::TLS,
       "tls: unknown SSL protocol error"},
      {"curl's proxy failure",
       {.code = CURLE_PROXY, .errbuf = "Proxy CONNECT aborted", .proxy = kProxy},
       FailureKind::Proxy,
       "proxy: proxy CONNECT aborted"},

      {"reset once connected",
       {.code = CURLE_RECV_ERROR, .osErrno = ECONNRESET, .https = true, .connected = true},
       FailureKind::Closed,
       "connection reset by peer",
       0,
       ECONNRESET},
      {"send failed once connected, no system code",
       {.code = CURLE_SEND_ERROR, .errbuf = "Send failure: Broken pipe", .connected = true},
       FailureKind::Closed,
       "send failure: Broken pipe"},
      {"reset in the proxy's tunnel",
       {.code = CURLE_RECV_ERROR, .osErrno = ECONNRESET, .https = true, .proxy = kProxy},
       FailureKind::Proxy,
       "proxy: connection reset by peer",
       0,
       ECONNRESET},
      {"reset in the TLS handshake",
       {.code = CURLE_RECV_ERROR, .osErrno = ECONNRESET, .https = true},
       FailureKind::TLS,
       "tls: connection reset by peer",
       0,
       ECONNRESET},
      {"reset before a plain connection was usable",
       {.code = CURLE_RECV_ERROR, .osErrno = ECONNRESET},
       FailureKind::Closed,
       "connection reset by peer",
       0,
       ECONNRESET},

      {"request not sent again on a new connection",
       {.code = CURLE_ABORTED_BY_CALLBACK, .connected = true, .replayRefused = true},
       FailureKind::Closed,
       "server closed the connection without answering"},
      {"other callback abort",
       {.code = CURLE_ABORTED_BY_CALLBACK, .connected = true},
       FailureKind::Other,
       "operation was aborted by an application callback"},
      {"empty answer",
       {.code = CURLE_GOT_NOTHING, .connected = true},
       FailureKind::Closed,
       "server closed the connection without answering"},
      {"answer cut short",
       {.code = CURLE_PARTIAL_FILE, .errbuf = "transfer closed with 10 bytes remaining to read", .connected = true},
       FailureKind::Closed,
       "connection closed in the middle of the answer"},
      {"redirect loop",
       {.code = CURLE_TOO_MANY_REDIRECTS, .errbuf = "Maximum (10) redirects followed", .connected = true},
       FailureKind::Other,
       "stopped after 10 redirects"},
      {"gzip body that does not inflate",
       {.code = CURLE_BAD_CONTENT_ENCODING,
        .errbuf = "Error while processing content unencoding: invalid block type",
        .connected = true},
       FailureKind::Malformed,
       "bad content encoding: error while processing content unencoding: invalid block type"},
      {"not an HTTP answer",
       {.code = CURLE_WEIRD_SERVER_REPLY, .errbuf = "Unsupported HTTP version in response", .connected = true},
       FailureKind::Malformed,
       "malformed HTTP answer: unsupported HTTP version in response"},
      {"curl out of memory", {.code = CURLE_OUT_OF_MEMORY, .connected = true}, FailureKind::Other, "out of memory"},
      {"body buffer out of memory",
       {.code = CURLE_WRITE_ERROR, .connected = true, .outOfMemory = true},
       FailureKind::Other,
       "out of memory"},
      {"caller's sink failed",
       {.code = CURLE_WRITE_ERROR, .connected = true, .sinkFailed = true},
       FailureKind::Other,
       "the answer's body could not be taken"},
      {"anything else reads as curl words it",
       {.code = CURLE_WRITE_ERROR, .connected = true},
       FailureKind::Other,
       "failed writing received data to disk/application"},
  };
  // A proxy changes the kind of some connect failures but not of others: ECONNREFUSED goes from
  // Refused to Proxy and ENETUNREACH from Other to Proxy, while ETIMEDOUT stays Timeout and just
  // gains the "proxy: " prefix.
  for (const Case& c : cases) {
    // Names the row in a failure's output, since the checks below share their lines between all
    // rows.
    SCOPED_TRACE(c.name);
    // The input is a plain record of the transfer, so these cases need no network. Its flags
    // matter as much as the code: CURLE_WRITE_ERROR reads as "out of memory" with outOfMemory, as
    // a body that could not be taken with sinkFailed, and in curl's own words with neither.
    net::internal::Failure f = net::internal::classify(c.in);
    EXPECT_EQ(f.kind, c.kind);
    // The whole text must match. Curl's message goes in with its first letter made small, as in
    // "Failed to connect" to "failed to connect", but an opening abbreviation stays: "SSL
    // certificate problem" keeps its capitals. Where the row gives no message, the text comes from
    // the code.
    EXPECT_EQ(f.cause.Message(), c.text);
    // Set when the proxy itself answered CONNECT with a refusal, as with 407 or 302. A tunnel
    // status of 200 is not reported, nor is 403 when no proxy was set.
    EXPECT_EQ(f.proxyStatus, c.proxyStatus);
    // A row with 0 skips this check; it does not assert that the chain is free of system codes.
    if (c.sysError != 0) {
      EXPECT_TRUE(base::HasSysError(f.cause, c.sysError));
    }
    // A system ETIMEDOUT and curl's own time-out must both answer true here, so callers need not
    // know which of the two ran out.
    EXPECT_EQ(base::IsTimeout(f.cause), c.timeout);
  }
}

// An ended context has two outcomes, time run out or cancelled by the caller, and each has its own
// kind.
TEST(Classify, ContextEndsAsDeadlineOrCancel) {
  EXPECT_EQ(net::internal::contextKind(base::ErrDeadlineExceeded()), FailureKind::Deadline);
  // The kind is found through the wrapping, so a context error that gained a prefix such as "poll"
  // on its way up still counts as a deadline.
  EXPECT_EQ(net::internal::contextKind(base::Wrap(base::ErrDeadlineExceeded(), "poll")), FailureKind::Deadline);
  EXPECT_EQ(net::internal::contextKind(base::ErrCanceled()), FailureKind::Canceled);
}

// The error a caller receives has to serve three uses: a readable message, a test for the cause,
// and the details of the transfer.
TEST(Classify, TransportErrorNamesTheRequestAndKeepsTheCause) {
  const base::Error err =
      net::internal::transportError("POST", "http://127.0.0.1:9000/",
                                    {.kind = FailureKind::Deadline, .connected = true}, base::ErrDeadlineExceeded());
  // The format is method, quoted URL, colon, cause. The kind is not spelled out in the text;
  // callers read it from the detail.
  EXPECT_EQ(err.Message(), "POST \"http://127.0.0.1:9000/\": context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
  // The detail is taken out of the chain by its type. It points into err, so err must outlive it.
  const auto* detail = base::As<net::TransportError>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->kind, FailureKind::Deadline);
  EXPECT_TRUE(detail->connected);
  // Left out of the details given above, so it keeps its default of false although connected is
  // true.
  EXPECT_FALSE(detail->requestSent);
}

}  // namespace
