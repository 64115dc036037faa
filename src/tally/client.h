// The agent's only door to Tally's XML gateway: the target address, the wire
// encoding, the default time-out and the company; one request at a time; and
// transport failures turned into classified errors with a one-line message
// for the operator and advice on what to check.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "net/http.h"
#include "tally/encoding.h"
#include "tally/raw.h"
#include "tally/requests.h"

namespace tally {

// A classified failure, the typed detail of a base::Error. The error's text
// is Msg alone, or Msg, a line feed and Hint when there is a hint; its cause
// (a deadline, a refused connection) stays reachable in the chain.
struct Error {
  tally::Kind Kind;
  std::string Msg;
  std::string Hint;  // may be several lines; may be empty
  base::Error Err;   // the cause; may be empty

  // The base::Error carrying this detail.
  base::Error Make() const;
};

// The Kind of the first tally::Error in err's chain, or nothing.
std::optional<Kind> KindOf(const base::Error& err);
// That error's Hint, or "".
std::string HintOf(const base::Error& err);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Host and port, colon-joined; an IPv6 literal in brackets ([::1]:9000).
  std::string Address() const;
  tally::Encoding Encoding() const { return enc_; }
  const std::string& Company() const { return company_; }
  // The default deadline of one request.
  std::chrono::nanoseconds Timeout() const { return timeout_; }

  // Carries one relayed request to Tally byte for byte and reports what
  // happened; every failure is an outcome with its error.
  RawResult Do(const base::Context& ctx, const RawRequest& req);

  // Sends one request text that the agent wrote itself, in the client's
  // encoding, and reads, repairs and parses the answer. The response comes
  // back whenever an answer was read, also beside an error. It gives way to
  // relayed requests: one that comes while it waits for Tally or talks to
  // it ends it at once with an error that says so, never the other way round.
  PostResult Post(const base::Context& ctx, std::string_view xml);

  // Every company Tally has loaded.
  CompaniesResult Companies(const base::Context& ctx);

  // The console's Tally test: the companies, or why they could not be had.
  // Never fails; failures are inside the record.
  Health CheckHealth(const base::Context& ctx);

 private:
  friend std::shared_ptr<Client> New(std::string host, int64_t port, tally::Encoding enc,
                                     std::chrono::nanoseconds timeout, std::string company);
  Client(std::string host, int64_t port, tally::Encoding enc, std::chrono::nanoseconds timeout, std::string company);

  base::Error acquire(const base::Context& ctx) { return sem_.Acquire(ctx); }
  // Ends every Post in progress or waiting, so that a relayed request is
  // first in line for Tally.
  void giveWay();
  // The exchanges themselves, once the slot is held.
  RawResult sendRaw(const base::Context& ctx, const RawRequest& req);
  // sendRaw's exchange once the slot is held; connected tells whether a
  // connection to Tally was obtained.
  RawResult exchangeRaw(const base::Context& ctx, const RawRequest& req, std::atomic<bool>& connected);
  PostResult sendXML(const base::Context& ctx, std::string_view xml);
  base::Error classify(const base::Error& err) const;
  base::Error timeoutError(const base::Error& err) const;
  base::Error waitedError(const base::Error& err, std::chrono::nanoseconds waited) const;
  base::Error refusedError(const base::Error& err) const;
  std::string url() const { return "http://" + Address() + "/"; }

  const std::string host_;
  const int64_t port_;  // as stored: one beyond 65535 fails each attempt at once
  const tally::Encoding enc_;
  const std::chrono::nanoseconds timeout_;
  const std::string company_;
  base::Slot sem_;
  // The Posts in progress: how to end each, and whether it was made to give way.
  struct Yielding {
    base::CancelFunc cancel;
    bool gaveWay = false;
  };
  std::mutex yieldMu_;
  std::map<uint64_t, Yielding> yielding_;
  uint64_t nextYield_ = 0;
  const std::unique_ptr<net::Client> httpc_;    // Post: may ask for gzip
  const std::unique_ptr<net::Client> rawHTTP_;  // Do: bodies byte for byte
};

// A client for Tally at host:port. Empty host: "localhost"; port 0 or less:
// 9000; empty encoding: "utf16le" (any other value is kept; only "utf8"
// selects UTF-8); time-out 0 or less: 180 s. Never fails.
std::shared_ptr<Client> New(std::string host, int64_t port, tally::Encoding enc, std::chrono::nanoseconds timeout,
                            std::string company);

}  // namespace tally
