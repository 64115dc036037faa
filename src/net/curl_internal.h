// Internal to the libcurl backend of net::Client: what its files share.
// http_curl.cpp sets up and runs each Do; curl_request.cpp checks the
// request; curl_transfer.cpp holds one transfer's state, curl's callbacks and
// the loop that drives it; curl_pool.cpp keeps the idle handles; failure.cpp
// (failure_internal.h) says what a failed transfer was.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/internal.h"

namespace net::internal {

// A token as HTTP defines it: header names and methods.
bool isToken(std::string_view s);

// s without the spaces and tabs around it.
std::string_view trimOWS(std::string_view s);

// curl's error texts start with a capital ("Recv failure: ..."); ours are
// lower-case phrases. An all-capitals word ("SSL") keeps its case.
std::string lowerFirst(std::string s);

struct SListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SList = std::unique_ptr<curl_slist, SListDeleter>;

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What Do needs to know of the request URL before sending it.
struct Target {
  bool https = false;
  std::string host;
};

// The URL's scheme and host; an error for a URL Do cannot send.
base::Result<Target> parseTarget(const std::string& url);

// The header lines handed to curl: the caller's headers, plus the empty
// "Name:" entries that stop curl from adding its own Accept, Expect and
// Content-Type. Host, Content-Length and Transfer-Encoding are the client's to
// write, since they frame the request.
struct RequestHeaders {
  SList list;
  SList proxyList;  // for a proxy: keeps curl from adding Proxy-Connection
  bool callerAcceptEncoding = false;
};

// The request's headers checked and turned into curl's lists.
base::Result<RequestHeaders> requestHeaders(const Request& req, bool keepAlive);

// The state of one transfer, touched only by curl's callbacks and Do, all on
// the thread running Do.
struct Transfer {
  CURL* easy = nullptr;
  int64_t limit = -1;
  const std::function<void()>* onConnected = nullptr;
  BodySink* sink = nullptr;
  bool sinkBegun = false;  // Begin was called for the current answer
  bool sinkFailed = false;
  Response resp;
  bool replayable = false;  // an idempotent method: safe to send again
  bool connected = false;
  long sentBefore = 0;    // request bytes written before the latest attempt
  bool answered = false;  // an answer began since the latest attempt
  bool replayRefused = false;
  bool headDone = false;  // the blank line after the current answer's head was seen
  bool reserved = false;
  bool outOfMemory = false;
};

// curl's callbacks, each with the Transfer as its data: CURLOPT_PREREQFUNCTION,
// CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION.
int onPrereq(void* p, char*, char*, int, int);
size_t onHeader(char* data, size_t size, size_t n, void* p);
size_t onBody(char* data, size_t size, size_t n, void* p);

// A multi handle with its easy handle, and with the multi's connection cache.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  base::Clock::time_point idleSince;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (multi) curl_multi_cleanup(multi);  // closes the cached connections
    if (easy) curl_easy_cleanup(easy);
  }
};

// How a transfer ended: curl's result, or the Context's error when the
// Context ended first.
struct RunResult {
  CURLcode code = CURLE_OK;
  base::Error ctxErr;
  base::Error multiErr;
  base::Error stalled;  // the upload stopped moving (DoOptions::uploadStall)
};

// Drives the transfer added to h's multi handle until it ends, the Context
// ends or the upload stalls.
RunResult run(const base::Context& ctx, Handle& h, UploadWatch& upload);

// The handles of one client. With keep-alive the idle ones wait here, the
// most recently used taken first, and a reaper thread closes those idle
// longer than idleTimeout; without it every Do gets a fresh handle.
class HandlePool {
 public:
  HandlePool(bool keepAlive, std::chrono::nanoseconds idleTimeout);

  // An idle handle, else a new one; null when curl cannot make one.
  std::unique_ptr<Handle> Acquire();
  // Gives back a handle whose transfer is over.
  void Release(std::unique_ptr<Handle> h);

 private:
  void reapIdle(const std::stop_token& stop);

  const bool keepAlive_;
  const std::chrono::nanoseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Handle>> idle_;  // the most recently used last
  std::jthread reaper_;                        // declared last: stopped and joined before the pool goes
};

}  // namespace net::internal
