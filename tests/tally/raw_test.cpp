// The raw pass-through against tally-sim: what reaches the wire, what comes
// back, the size limit and the one-request slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/tally_sim.h"
#include "tally/client.h"
#include "tally/client_internal.h"

namespace {

using namespace std::chrono_literals;

// No test here passes a timeout, so whatever limit a test puts on waiting comes from the context
// it hands to Do.
std::shared_ptr<tally::Client> clientFor(const testsupport::TallySim& sim, std::chrono::nanoseconds timeout = 0ns) {
  return tally::New("127.0.0.1", sim.Port(), {}, timeout, "");
}

TEST(Outcome, EachOutcomeHasOneWordAndReadsBackFromIt) {
  const std::pair<tally::Outcome, std::string_view> words[] = {
      {tally::Outcome::Answered, "answered"},
      {tally::Outcome::NotSent, "not_sent"},
      {tally::Outcome::Unknown, "unknown"},
  };
  // Each word is checked in both directions, so writing and reading cannot drift apart.
  for (const auto& [outcome, word] : words) {
    EXPECT_EQ(tally::OutcomeText(outcome), word);
    EXPECT_EQ(tally::ParseOutcome(word), outcome) << word;
  }
  // An unrecognised word gives nullopt and not Outcome::Unknown, which has a word of its own.
  for (std::string_view other : {"", "Answered", "not sent", "failed"}) {
    EXPECT_EQ(tally::ParseOutcome(other), std::nullopt);
  }
}

// Polls every 10 ms, for at most 30 s, until the simulator has recorded n requests. Tests use it
// to be sure that a request from another thread is under way. A failed ASSERT leaves only this
// function, so the calling test carries on.
void waitForRequests(const testsupport::TallySim& sim, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (sim.Requests().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(sim.Requests().size(), n);
}

TEST(Raw, HeaderNames) {
  struct Case {
    const char* name;
    const char* canonical;
    bool dropped;
  };
  // The canonical form has a capital at the start and after each hyphen and small letters
  // elsewhere, so "TE" becomes "Te". A name with a character that header names may not contain is
  // neither changed nor dropped. "X-Proxy-Id" shows that the proxy rule looks at the start of the
  // name only.
  for (const Case& c : {
           Case{"content-type", "Content-Type", true},
           Case{"TE", "Te", true},
           Case{"host", "Host", true},
           Case{"ACCEPT-ENCODING", "Accept-Encoding", true},
           Case{"keep-alive", "Keep-Alive", true},
           Case{"transfer-encoding", "Transfer-Encoding", true},
           Case{"Proxy-Authorization", "Proxy-Authorization", true},
           Case{"proxy-connection", "Proxy-Connection", true},
           Case{"X-Proxy-Id", "X-Proxy-Id", false},
           Case{"x-tally-company", "X-Tally-Company", false},
           Case{"accept", "Accept", false},
           Case{"proxy auth", "proxy auth", false},  // not a header name: left as it is
           Case{"content-type\n", "content-type\n", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tally::canonicalHeaderKey(c.name), c.canonical);
    EXPECT_EQ(tally::dropHeader(c.name), c.dropped);
  }
}

TEST(Raw, WhatReachesTally) {
  auto sim = testsupport::TallySim::Start({"--echo"});
  ASSERT_TRUE(sim);
  // The length is given because the body holds a zero byte, at which a plain literal would end: 10
  // + 3 + 7 + 2 + 11 = 33 bytes.
  const std::string body("<ENVELOPE>\0\xff\xfe binary\r\n</ENVELOPE>", 33);
  tally::RawRequest req{.Body = body, .ContentType = "text/xml;charset=utf-16"};
  // Three kinds of header are mixed here: those the client sets or drops itself, the pair
  // X-Tally-A that differs only in case, and ordinary ones that must arrive. Names are written in
  // varying case because matching must not depend on it.
  req.Headers = {
      {"content-type", "application/evil"},
      {"Host", "evil.example"},
      {"accept-encoding", "gzip"},
      {"Proxy-Authorization", "Basic c2VjcmV0"},
      {"proxy-connection", "keep-alive"},
      {"X-Proxy-Id", "7"},
      {"x-tally-a", "one"},
      {"X-TALLY-A", "two"},
      {"Connection", "keep-alive"},
      {"te", "trailers"},
      {"Expect", "100-continue"},
      {"Keep-Alive", "300"},
      {"Upgrade", "h2c"},
      {"Transfer-Encoding", "chunked"},
      {"Content-Length", "999"},
      {"accept", "text/xml"},
  };
  tally::RawResult r = clientFor(*sim)->Do({}, req);
  ASSERT_EQ(r.Outcome, tally::Outcome::Answered) << r.Err.Message();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, body);
  EXPECT_EQ(r.ContentType, "text/xml;charset=utf-16");
  EXPECT_FALSE(r.Truncated);
  EXPECT_FALSE(r.Err);

  ASSERT_EQ(sim->Requests().size(), 1u);
  // got refers to an element of this vector, so the copy needs a name that lives as long as the
  // checks below.
  const std::vector<testsupport::RawRequest> requests = sim->Requests();
  const testsupport::RawRequest& got = requests[0];
  EXPECT_TRUE(got.head.starts_with("POST / HTTP/1.1\r\n")) << got.head;
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(sim->Port()));
  EXPECT_EQ(got.Count("Content-Type"), 1u);
  EXPECT_EQ(got.Header("Content-Type"), "text/xml;charset=utf-16");
  // The length is that of the real body, not the 999 given by the caller.
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(got.Header("Connection"), "close");
  EXPECT_EQ(got.Header("X-Proxy-Id"), "7");
  EXPECT_EQ(got.Header("Accept"), "text/xml");
  EXPECT_EQ(got.Count("X-Tally-A"), 1u);
  EXPECT_NE(got.head.find("\r\nX-Tally-A: "), std::string::npos) << got.head;
  // Both spellings become one header. Which value survives is left open, so either is accepted.
  EXPECT_TRUE(got.Header("X-Tally-A") == "one" || got.Header("X-Tally-A") == "two");
  for (const char* gone : {"Accept-Encoding", "Proxy-Authorization", "Proxy-Connection", "Te", "Expect", "Keep-Alive",
                           "Upgrade", "Transfer-Encoding"}) {
    EXPECT_EQ(got.Count(gone), 0u) << gone;
  }
}

TEST(Raw, NoContentTypeUnlessGiven) {
  auto sim = testsupport::TallySim::Start();
  ASSERT_TRUE(sim);
  // Only the ContentType field sets the header. The entry in Headers is dropped even though the
  // field is empty, so nothing is sent.
  tally::RawRequest req{.Body = "<ENVELOPE/>", .Headers = {{"Content-Type", "text/plain"}}};
  ASSERT_EQ(clientFor(*sim)->Do({}, req).Outcome, tally::Outcome::Answered);
  ASSERT_EQ(sim->Requests().size(), 1u);
  EXPECT_EQ(sim->Requests()[0].Count("Content-Type"), 0u) << sim->Requests()[0].head;
}

TEST(Raw, AnswersOfEveryStatusAreAnswered) {
  // Answered means that a reply came back, not that it was a good one: status 500 with a LINEERROR
  // in the body still leaves Err empty.
  auto sim = testsupport::TallySim::Start({"--status", "500", "--line-error", "Internal error", "--encoding", "utf8"});
  ASSERT_TRUE(sim);
  tally::RawResult r = clientFor(*sim)->Do({}, {.Body = "<ENVELOPE/>"});
  EXPECT_EQ(r.Outcome, tally::Outcome::Answered);
  EXPECT_EQ(r.Status, 500);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.ContentType, "text/xml; charset=utf-8");
  EXPECT_NE(r.Body.find("<LINEERROR>Internal error</LINEERROR>"), std::string::npos) << r.Body;
}

TEST(Raw, SizeLimit) {
  auto sim = testsupport::TallySim::Start({"--answer-size", "10", "--encoding", "utf8"});
  ASSERT_TRUE(sim);
  auto c = clientFor(*sim);
  struct Case {
    int64_t max;
    bool truncated;
  };
  // The limit is inclusive: the ten-byte answer is complete with a limit of 10 and truncated with
  // 9. Zero and negative values mean no limit.
  for (const Case& k :
       {Case{10, false}, Case{11, false}, Case{9, true}, Case{1, true}, Case{0, false}, Case{-1, false}}) {
    SCOPED_TRACE(k.max);
    tally::RawResult r = c->Do({}, {.Body = "x", .MaxResponseBytes = k.max});
    EXPECT_EQ(r.Outcome, tally::Outcome::Answered);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Truncated, k.truncated);
    // An answer over the limit is not cut to size; its body comes back empty, and Truncated is
    // what tells it from an empty answer.
    EXPECT_EQ(r.Body.size(), k.truncated ? 0u : 10u);
    EXPECT_FALSE(r.Err);
  }
}

TEST(Raw, LargeAnswerComesBackByteForByte) {
  auto sim = testsupport::TallySim::Start({"--answer-size", "3000000", "--gzip"});
  ASSERT_TRUE(sim);
  // The limit equals the answer size, so this also covers the boundary for an answer of several
  // megabytes.
  tally::RawResult r = clientFor(*sim)->Do({}, {.Body = "x", .MaxResponseBytes = 3000000});
  ASSERT_EQ(r.Outcome, tally::Outcome::Answered);
  EXPECT_FALSE(r.Truncated);
  ASSERT_EQ(r.Body.size(), 3000000u);  // never asked for gzip, so never compressed
  // The bytes are < and E as two UTF-16LE code units. The explicit length keeps the zero bytes in
  // the expected string.
  EXPECT_EQ(r.Body.substr(0, 4), std::string("<\0E\0", 4));
}

// One request at a time: a second Do waits for the first, and the wait
// counts in its Elapsed.
TEST(Raw, SecondRequestWaitsForTheSlot) {
  auto sim = testsupport::TallySim::Start({"--delay", "500"});
  ASSERT_TRUE(sim);
  auto c = clientFor(*sim);
  // launch::async forces a thread of its own; a deferred call would not start before get() and the
  // wait below would run out.
  auto first = std::async(std::launch::async, [&] { return c->Do({}, {.Body = "first"}); });
  // Once the simulator has seen the first request, that request holds the slot. Without this wait
  // the second could get there first.
  waitForRequests(*sim, 1);
  tally::RawResult second = c->Do({}, {.Body = "second"});
  EXPECT_EQ(first.get().Outcome, tally::Outcome::Answered);
  EXPECT_EQ(second.Outcome, tally::Outcome::Answered);
  EXPECT_GE(second.Elapsed, 500ms);
  ASSERT_EQ(sim->Requests().size(), 2u);
  EXPECT_EQ(sim->Requests()[1].body, "second");
}

TEST(Raw, ACallerThatHasGivenUpSendsNothingAndBlamesNoOtherRequest) {
  auto sim = testsupport::TallySim::Start({"--echo"});
  ASSERT_TRUE(sim);
  auto c = clientFor(*sim);
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  // The slot is free but the context is already cancelled, so Do has to look at the context before
  // sending. Its error must not speak of another request, since none was running.
  tally::RawResult r = c->Do(ctx, {.Body = "never"});
  EXPECT_EQ(r.Outcome, tally::Outcome::NotSent);
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled()));
  EXPECT_THAT(r.Err.Message(), testing::EndsWith("context canceled"));
  EXPECT_THAT(r.Err.Message(), testing::Not(testing::HasSubstr("another Tally request")));
  // The slot was given back: the next request goes through.
  EXPECT_EQ(c->Do({}, {.Body = "next"}).Outcome, tally::Outcome::Answered);
  ASSERT_EQ(sim->Requests().size(), 1u);
  EXPECT_EQ(sim->Requests()[0].body, "next");
}

TEST(Raw, WaiterGivesUpAtItsDeadlineUnsent) {
  auto sim = testsupport::TallySim::Start({"--hang"});
  ASSERT_TRUE(sim);
  auto c = clientFor(*sim);
  auto [holderCtx, stopHolder] = base::WithCancel({});
  // This request occupies the slot until stopHolder is called. The context goes in as a copy
  // through an init-capture, because holderCtx is a structured binding and not every compiler lets
  // a lambda capture one directly.
  auto holder = std::async(std::launch::async, [&, ctx = holderCtx] { return c->Do(ctx, {.Body = "held"}); });
  waitForRequests(*sim, 1);

  // The deadline counts from here; Do's own clock starts a little later.
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout({}, 200ms);
  tally::RawResult r = c->Do(ctx, {.Body = "waiting"});
  // Proves that Do really waited for its deadline and did not give up as soon as it found the slot
  // taken.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(r.Outcome, tally::Outcome::NotSent);
  EXPECT_EQ(r.Err.Message(), "another Tally request was still running: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.Err, base::ErrDeadlineExceeded()));
  EXPECT_LE(r.Elapsed, std::chrono::steady_clock::now() - start);

  // The agent's own requests queue on the same slot; a failed wait is the
  // caller's own context error, not a Tally failure.
  auto [postCtx, cancelPost] = base::WithTimeout({}, 200ms);
  auto [resp, err] = c->Post(postCtx, "<ENVELOPE/>");
  EXPECT_EQ(resp, nullptr);
  // Plain equality works here because Post returns the bare context error, while Do puts a text in
  // front of it and needs base::Is.
  EXPECT_EQ(err, base::ErrDeadlineExceeded());
  auto [healthCtx, cancelHealth] = base::WithTimeout({}, 200ms);
  tally::Health h = c->CheckHealth(healthCtx);
  EXPECT_FALSE(h.OK);
  EXPECT_EQ(h.Message, "context deadline exceeded");
  EXPECT_EQ(h.Kind, std::nullopt);
  EXPECT_EQ(h.Hint, "");

  // Must come before holder.get(): the simulator leaves the held request unanswered, so without
  // the cancel get() would keep waiting.
  stopHolder();
  EXPECT_TRUE(base::Is(holder.get().Err, base::ErrCanceled()));
  EXPECT_EQ(sim->Requests().size(), 1u);  // nothing but the held request reached Tally
}

}  // namespace
