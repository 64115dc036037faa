// The records of the agent's own requests to Tally: the full account of one
// exchange (Response), the companies Tally lists, and the Tally test's
// result (Health) that the settings console returns as JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tally/node.h"

namespace tally {

// The class of a failure, written into the status and the console's answers.
enum class Kind { Timeout, ConnectionRefused, Network, Protocol, TallyError };

// The kind's word in the console's answers, and back.
std::string_view KindText(Kind kind);
std::optional<Kind> ParseKind(std::string_view text);

// Everything a person diagnosing the Tally connection needs of one exchange.
struct Response {
  std::string RequestXML;          // the request text, before encoding
  std::string RawXML;              // the answer decoded, before repair; empty when decoding failed
  std::string XML;                 // the repaired answer
  std::vector<std::string> Notes;  // what the repair did; empty when nothing
  Node Root;                       // the parsed tree; absent when parsing failed
  std::string TallyError;          // Tally's own error text; empty when none
  int Status = 0;                  // the answer's HTTP status
  int64_t RequestBytes = 0;        // the encoded request body's size
  int64_t ResponseBytes = 0;       // the answer body's size before decoding
  // From just before the HTTP request is built to the end of reading the
  // answer; the wait for the client's slot is not part of it.
  std::chrono::nanoseconds Duration{0};
};

// What Client::Post gives: the response whenever an answer was read (also
// beside an error), and the error.
struct PostResult {
  std::shared_ptr<Response> response;
  base::Error err;
};

// One company as Tally lists it. Values are the elements' text unchanged.
struct Company {
  std::string Name;
  std::string GUID;
  std::string BooksFrom;
  std::string LastVoucherDate;
  std::string AltMasterID;
  std::string AltVoucherID;
  bool IsActive = false;

  // Every key, always.
  void ToJSON(base::json::Writer& w) const;
  friend bool operator==(const Company&, const Company&) = default;
};

// What Client::Companies gives: the list (on success), the response
// whenever an answer was read, and the error.
struct CompaniesResult {
  std::vector<Company> companies;
  std::shared_ptr<Response> response;
  base::Error err;
};

// The result of the Tally test.
struct Health {
  bool OK = false;  // Tally answered and listed at least one company
  std::string Address;
  std::string Encoding;
  // An empty list when Tally answered with none; absent (null) when the
  // request failed.
  std::optional<std::vector<Company>> Companies;
  std::string ActiveCompany;
  int64_t DurationMS = 0;  // whole milliseconds; 0 when no answer was read
  std::vector<std::string> Notes;
  std::string Message;
  std::string Hint;
  std::optional<tally::Kind> Kind;

  // Keys in order; "notes", "message", "hint" and "kind" left out when empty.
  void ToJSON(base::json::Writer& w) const;
};

// The companies in a response's tree.
std::vector<Company> ParseCompanies(const Response& response);

}  // namespace tally
