// One transfer of the curl backend: curl's callbacks, which keep the answer
// and guard against sending a request twice, and the loop that drives the
// transfer on the calling thread.
//
// curl_multi_poll sleeps until a socket is ready, one of curl's own timers is
// due, the Context's deadline comes, or the Context ends (Context::OnDone
// calls curl_multi_wakeup), so a cancellation stops the transfer at once
// instead of at the next tick of a progress callback.
#include <algorithm>
#include <new>

#include "net/curl_internal.h"
#include "net/platform.h"

namespace net::internal {

namespace {

using namespace std::chrono_literals;
using base::Clock;

// The longest single sleep in curl_multi_poll. Every wake-up that matters
// (socket, curl's timers, the deadline, the Context's end) comes sooner; this
// only bounds the damage of a wake-up that never comes.
constexpr std::chrono::milliseconds kMaxPollWait = 60s;
// Largest buffer reserved up front from an answer's Content-Length (which the
// peer may overstate); beyond that the body grows as it arrives.
constexpr curl_off_t kMaxReserve = 256 << 20;

// A body that goes to the caller's sink as it arrives.
size_t toSink(Transfer* t, const char* data, size_t take) {
  try {
    if (!t->sinkBegun) {
      t->sinkBegun = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
      t->sink->Begin(static_cast<int>(status), t->resp.headers, length);
    }
    if (take > 0) t->sink->Write(std::string_view(data, take));
  } catch (...) {
    // A sink must not throw; if one does, nothing may cross curl's C frames.
    t->sinkFailed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return take;
}

}  // namespace

// Called before each request goes out: the first, each redirect, and curl's
// retry of a request whose reused connection died before any answer byte.
// Such a retry is let through when nothing of the request had been written or
// the method is idempotent; otherwise the server may have acted on it, and the
// failure is reported instead of sending the request twice.
int onPrereq(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  long sent = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &sent);  // every attempt's bytes so far
  if (t->connected && !t->answered && sent > t->sentBefore && !t->replayable) {
    t->replayRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sentBefore = sent;
  t->answered = false;
  if (!t->connected) {
    t->connected = true;
    if (t->onConnected && *t->onConnected) {
      try {
        (*t->onConnected)();
      } catch (...) {
        // The observer's own failure must not leak into curl's C frames.
      }
    }
  }
  return CURL_PREREQFUNC_OK;
}

// Keeps the latest answer only: a status line (of a 100 Continue, a redirect
// or the final answer) starts its headers and body afresh; lines after the
// head (chunked trailers) are not headers of the answer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      t->answered = true;
      t->resp.headers.clear();
      t->resp.body.clear();
      t->resp.bodyLength = 0;
      t->resp.bodyTruncated = false;
      t->reserved = false;
      t->sinkBegun = false;
      t->headDone = false;
    } else if (line.empty()) {
      t->headDone = true;
    } else if (!t->headDone) {
      if ((line.front() == ' ' || line.front() == '\t')) {
        // A folded continuation of the previous header's value.
        if (!t->resp.headers.empty()) {
          auto& value = t->resp.headers.back().second;
          value += ' ';
          value += trimOWS(line);
        }
      } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1))));
      }
    }
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  size_t take = len;
  if (t->limit >= 0 && t->resp.bodyLength + static_cast<int64_t>(len) > t->limit) {
    take = static_cast<size_t>(t->limit - t->resp.bodyLength);
    t->resp.bodyTruncated = true;
  }
  if (t->sink) {
    const size_t taken = toSink(t, data, take);
    if (taken == take) t->resp.bodyLength += static_cast<int64_t>(take);
    return taken;
  }
  std::string& body = t->resp.body;
  if (!t->reserved) {
    t->reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      const curl_off_t cap = t->limit >= 0 ? std::min<curl_off_t>(t->limit, kMaxReserve) : kMaxReserve;
      try {
        body.reserve(static_cast<size_t>(std::min(length, cap)));
        AdviseHugePages(body);
      } catch (const std::bad_alloc&) {
        // Only a hint: the body grows as it arrives.
      }
    }
  }
  try {
    body.append(data, take);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  t->resp.bodyLength += static_cast<int64_t>(take);
  // Taking less than was offered stops the transfer: the rest is not read.
  return take;
}

RunResult run(const base::Context& ctx, Handle& h, UploadWatch& upload) {
  base::Registration wake = ctx.OnDone([multi = h.multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
      return {CURLE_OK, {}, base::New(lowerFirst(curl_multi_strerror(mc))), {}};
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) return {msg->data.result, {}, {}, {}};
    }
    if (base::Error e = ctx.Err()) return {CURLE_OK, e, {}, {}};
    std::chrono::milliseconds wait = kMaxPollWait;
    curl_off_t sent = 0;
    curl_easy_getinfo(h.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (base::Error stalled = upload.Check(sent, wait)) return {CURLE_OK, {}, {}, stalled};
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= 0ms) return {CURLE_OK, base::ErrDeadlineExceeded(), {}, {}};
      wait = std::min(wait, left);
    }
    wait = std::max(wait, 1ms);
    if (CURLMcode mc = curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr); mc != CURLM_OK) {
      return {CURLE_OK, {}, base::New(lowerFirst(curl_multi_strerror(mc))), {}};
    }
  }
}

}  // namespace net::internal
