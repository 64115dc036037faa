// The protocol records key for key, their decoding, and the error helpers.
#include <gtest/gtest.h>

#include "base/json.h"
#include "quillmere/api.h"
#include "quillmere/client.h"
#include "quillmere/internal.h"

namespace {

using base::json::Encode;
using quillmere::Health;
using quillmere::LastRPC;
using quillmere::LogEntry;
using quillmere::PollAnswer;
using quillmere::PollRequest;
using quillmere::Result;

TEST(Records, EncodeTheirKeysInOrderAndLeaveOutTheEmptyOnes) {
  // The fields are filled by position, so their order in the struct matters. The empty last error
  // is left out of the JSON, while the missing last call is written as null.
  PollRequest first{"0123456789abcdef01234567", "till-1", "0.2.0", "linux", "amd64", "connecting", "", std::nullopt};
  EXPECT_EQ(Encode(first), R"({"instance_id":"0123456789abcdef01234567","hostname":"till-1","agent_version":"0.2.0",)"
                           R"("os":"linux","arch":"amd64","state":"connecting","last_rpc":null})");

  PollRequest later = first;
  later.State = "degraded";
  later.LastError = "Cannot reach Quillmere: <x> & y";
  // A status of 0 means there was none and is left out, as the expected text shows.
  later.LastRPC = LastRPC{"r1", "unknown", 0, 1500};
  EXPECT_EQ(Encode(later), R"({"instance_id":"0123456789abcdef01234567","hostname":"till-1","agent_version":"0.2.0",)"
                           R"("os":"linux","arch":"amd64","state":"degraded",)"
                           R"("last_error":"Cannot reach Quillmere: \u003cx\u003e \u0026 y",)"
                           R"("last_rpc":{"id":"r1","outcome":"unknown","elapsed_ms":1500}})");
  // Zero is treated differently by field: an elapsed time of 0 is a real measurement and is
  // written, unlike a status of 0.
  EXPECT_EQ(Encode(LastRPC{"r2", "answered", 200, 0}),
            R"({"id":"r2","outcome":"answered","status":200,"elapsed_ms":0})");

  // A result without a Tally answer keeps only truncated and elapsed_ms besides the outcome and error.
  EXPECT_EQ(Encode(Result{"not_sent", 0, "", "", false, 0, "dial tcp: connection refused"}),
            R"({"outcome":"not_sent","truncated":false,"elapsed_ms":0,"error":"dial tcp: connection refused"})");
  // Here the error is the empty one and disappears, while the answer's fields appear. The flag and
  // the time are written in both cases.
  EXPECT_EQ(Encode(Result{"answered", 200, "text/xml; charset=utf-16", "H4sI", true, 42, ""}),
            R"({"outcome":"answered","status":200,"content_type":"text/xml; charset=utf-16",)"
            R"("body_gzip_b64":"H4sI","truncated":true,"elapsed_ms":42})");

  // An entry without attributes has no "attrs" key at all, rather than an empty object.
  EXPECT_EQ(Encode(LogEntry{"2026-03-01T09:15:02.5Z", "INFO", "relay started", {}}),
            R"({"time":"2026-03-01T09:15:02.5Z","level":"INFO","message":"relay started"})");
  // Attributes come out sorted by key, so "error" precedes "retry_in" although it was given
  // second. That keeps the text stable enough to compare.
  EXPECT_EQ(Encode(LogEntry{"t", "WARN", "poll failed", {{"retry_in", "1s"}, {"error", "boom"}}}),
            R"({"time":"t","level":"WARN","message":"poll failed","attrs":{"error":"boom","retry_in":"1s"}})");
  EXPECT_EQ(Encode(quillmere::LogsRequest{{LogEntry{"t", "INFO", "m", {}}}}),
            R"({"entries":[{"time":"t","level":"INFO","message":"m"}]})");

  EXPECT_EQ(Encode(quillmere::TokenRequest{"agent-7", "s3cret"}),
            R"({"client_id":"agent-7","client_secret":"s3cret"})");

  // A failed check with nothing else to tell still writes ok, base_url, client_id and duration_ms,
  // even when they are empty or 0. The remaining keys appear only when they have a value, and
  // not_deployed only when true.
  EXPECT_EQ(Encode(Health{false, "https://erp.example.com", "", "", "", "", 0, "", "", false}),
            R"({"ok":false,"base_url":"https://erp.example.com","client_id":"","duration_ms":0})");
  EXPECT_EQ(Encode(Health{true, "u", "c", "a1", "Front desk", "2026-03-01T09:15:02Z", 12, "m", "h", true}),
            R"({"ok":true,"base_url":"u","client_id":"c","agent_id":"a1","agent_name":"Front desk",)"
            R"("server_time":"2026-03-01T09:15:02Z","duration_ms":12,"message":"m","hint":"h","not_deployed":true})");
}

TEST(Records, ServerSideRecordsEncodeForTestServers) {
  // No headers are written as null, not as an empty object, and a response limit of 0 is kept. A
  // missing server part is null as well, so both top-level keys are present.
  quillmere::RPC rpc{"r1", "PEVOVkVMT1BFLz4=", "text/xml", {}, 30000, 0};
  EXPECT_EQ(Encode(PollAnswer{rpc, std::nullopt}),
            R"({"rpc":{"rpc_id":"r1","body_b64":"PEVOVkVMT1BFLz4=","content_type":"text/xml","headers":null,)"
            R"("deadline_ms":30000,"max_response_bytes":0},"server":null})");
  rpc.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  EXPECT_EQ(Encode(PollAnswer{rpc, quillmere::ServerInfo{"0.3.0", true}}),
            R"({"rpc":{"rpc_id":"r1","body_b64":"PEVOVkVMT1BFLz4=","content_type":"text/xml",)"
            R"("headers":{"X-A":"1","X-B":"2"},"deadline_ms":30000,"max_response_bytes":0},)"
            R"("server":{"min_agent_version":"0.3.0","too_old":true}})");
}

// Returns the record even when decoding failed, and hands the error only to callers that pass a
// pointer. A test that passes none has to judge by the fields alone.
PollAnswer decodeAnswer(std::string_view body, base::Error* err = nullptr) {
  PollAnswer a;
  base::Error e = quillmere::decodeBody(body, a);
  if (err) *err = e;
  return a;
}

TEST(Records, PollAnswersDecodeLenientKeysStrictValues) {
  // A null, a missing key and an unknown extra key all mean the same: no work and no server
  // information.
  for (const char* idle : {R"({"rpc":null})", "{}", R"({"rpc":null,"server":null,"extra":[1,2]})"}) {
    PollAnswer a = decodeAnswer(idle);
    EXPECT_FALSE(a.RPC) << idle;
    EXPECT_FALSE(a.Server) << idle;
  }

  // Keys match regardless of case ("RPC", "Rpc_Id") and the unknown "priority" is skipped, so a
  // newer server can add fields without breaking this decoder.
  PollAnswer a = decodeAnswer(
      R"({"RPC":{"Rpc_Id":"r9","body_b64":"QQ==","content_type":"text/xml","headers":{"X-Co":"A"},)"
      R"("deadline_ms":5000,"max_response_bytes":1048576,"priority":7},"server":{"min_agent_version":"0.3.0","too_old":true}})");
  ASSERT_TRUE(a.RPC);
  EXPECT_EQ(a.RPC->ID, "r9");
  EXPECT_EQ(a.RPC->BodyB64, "QQ==");
  EXPECT_EQ(a.RPC->ContentType, "text/xml");
  EXPECT_EQ(a.RPC->Headers, (std::map<std::string, std::string>{{"X-Co", "A"}}));
  EXPECT_EQ(a.RPC->DeadlineMS, 5000);
  EXPECT_EQ(a.RPC->MaxResponseBytes, 1048576);
  // Any integer the server sends decodes; the relay decides what it means.
  EXPECT_EQ(decodeAnswer(R"({"rpc":{"deadline_ms":99999999999}})").RPC->DeadlineMS, 99999999999);
  ASSERT_TRUE(a.Server);
  EXPECT_EQ(a.Server->MinAgentVersion, "0.3.0");
  EXPECT_TRUE(a.Server->TooOld);

  struct Bad {
    const char* body;
    const char* want;
  };
  // Values get no such leniency: a quoted number or a fraction is an error, not converted. The
  // message gives the dotted path of the field and the type it needs, so a nested mistake can be
  // located. When the body as a whole has the wrong type there is no path to give.
  const Bad bad[] = {
      {R"({"rpc":{"rpc_id":7}})", "json: cannot unmarshal number into field rpc.rpc_id of type string"},
      {R"({"rpc":{"deadline_ms":"60000"}})", "json: cannot unmarshal string into field rpc.deadline_ms of type int64"},
      {R"({"rpc":{"deadline_ms":1.5}})", "json: cannot unmarshal number 1.5 into field rpc.deadline_ms of type int64"},
      {R"({"server":{"too_old":"yes"}})", "json: cannot unmarshal string into field server.too_old of type bool"},
      {R"({"rpc":"r1"})", "json: cannot unmarshal string into field rpc of type object"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"", "unexpected end of JSON input"},
  };
  for (const Bad& b : bad) {
    base::Error err;
    decodeAnswer(b.body, &err);
    // An error converts to true when it is set, so this also guards the message check below.
    ASSERT_TRUE(err) << b.body;
    EXPECT_EQ(err.Message(), b.want) << b.body;
  }
}

TEST(ExtractMessage, PrefersErrorThenMessageThenTheTrimmedText) {
  EXPECT_EQ(quillmere::extractMessage(R"({"error":"e","message":"m"})"), "e");
  // An empty "error" does not hide a useful "message".
  EXPECT_EQ(quillmere::extractMessage(R"({"error":"","message":"m"})"), "m");
  EXPECT_EQ(quillmere::extractMessage(R"({"message":"m","code":3})"), "m");
  // With nothing usable in either key, the raw text is better than an empty message. The same
  // holds when "error" is an object instead of a string, as in the next check.
  EXPECT_EQ(quillmere::extractMessage(R"({"error":"","message":""})"), R"({"error":"","message":""})");
  EXPECT_EQ(quillmere::extractMessage(R"({"error":{"code":5}})"), R"({"error":{"code":5}})");
  EXPECT_EQ(quillmere::extractMessage("  \n Bad Gateway\r\n"), "Bad Gateway");
  EXPECT_EQ(quillmere::extractMessage(""), "");

  std::string long_text(300, 'x');
  // Only the first 200 characters are kept, and the ellipsis comes on top of them, marking the
  // cut.
  EXPECT_EQ(quillmere::extractMessage(long_text), std::string(200, 'x') + "\u2026");
  std::string html = "<html><body><h1>502 Bad Gateway</h1>" + std::string(400, ' ') + "</body></html>";
  std::string got = quillmere::extractMessage(html);
  // Tags are left in place. The heading takes 36 characters, so the cut falls in the padding and
  // 164 spaces stay before the ellipsis: trimming is not repeated after the cut.
  EXPECT_EQ(got, html.substr(0, 200) + "\u2026");
}

TEST(APIError, ReadsAndIsFoundThroughWrapping) {
  base::Error withMessage = quillmere::NewAPIError(500, "/backend/tally-agent/ping", "boom");
  EXPECT_EQ(withMessage.Message(), "/backend/tally-agent/ping: HTTP 500: boom");
  // Without a message the text ends at the status, with no dangling colon.
  EXPECT_EQ(quillmere::NewAPIError(404, "/backend/tally-agent/v3/poll", "").Message(),
            "/backend/tally-agent/v3/poll: HTTP 404");

  struct Case {
    int status;
    bool auth, notDeployed;
  };
  // Both 401 and 403 count as authentication failures and 404 as not deployed. The last two
  // statuses are neither, so the two helpers don't cover every API error.
  for (Case c : {Case{401, true, false}, Case{403, true, false}, Case{404, false, true}, Case{409, false, false},
                 Case{500, false, false}}) {
    // Wrapped twice, as when an error passes up through two callers, so the helpers must search
    // the whole chain and not just the outermost error.
    base::Error err = base::Wrap(base::Wrap(quillmere::NewAPIError(c.status, "/p", "m"), "poll"), "relay");
    EXPECT_EQ(quillmere::StatusOf(err), c.status);
    EXPECT_EQ(quillmere::IsAuth(err), c.auth) << c.status;
    EXPECT_EQ(quillmere::IsNotDeployed(err), c.notDeployed) << c.status;
    const auto* detail = base::As<quillmere::APIError>(err);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Path, "/p");
    // The detail keeps the original text; the words added by wrapping appear only in the full
    // message.
    EXPECT_EQ(detail->Message, "m");
  }

  base::Error none = base::Wrap(quillmere::ErrNoCredentials(), "poll");
  EXPECT_EQ(none.Message(), "poll: no Quillmere credentials configured");
  EXPECT_TRUE(base::Is(none, quillmere::ErrNoCredentials()));
  // The match goes by identity, not by text: a new error with the same words isn't the same error.
  // Callers should therefore test with base::Is and not compare messages.
  EXPECT_FALSE(base::Is(base::New("no Quillmere credentials configured"), quillmere::ErrNoCredentials()));
  // Zero stands for an error that did not come from an HTTP status, such as missing credentials
  // here or the expired deadline below.
  EXPECT_EQ(quillmere::StatusOf(none), 0);
  EXPECT_FALSE(quillmere::IsAuth(none));
  EXPECT_EQ(quillmere::StatusOf(base::ErrDeadlineExceeded()), 0);
}

}  // namespace
