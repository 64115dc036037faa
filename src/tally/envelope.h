// The agent's own requests to Tally: export envelopes written as plain text
// with fixed line breaks and indentation. Relayed requests never pass
// through here; the server writes their bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally {

// A named TDL filter of a collection.
struct Filter {
  std::string Name;
  std::string Formula;
};

// One collection that a request defines in TDL and asks Tally to export.
struct CollectionSpec {
  std::string Name;  // also the request's identifier
  std::string Type;  // the Tally object type, such as Company
  std::vector<std::string> NativeMethods;
  std::vector<std::string> Fetch;    // written as one comma-separated element
  std::vector<std::string> Compute;  // "name : formula"
  std::vector<std::string> By;
  std::vector<std::string> AggrCompute;
  std::vector<Filter> Filters;
};

// The export request for spec. An empty company or date and a false explode
// flag leave their lines out. Values are escaped; TDL formulas and filter
// names reach Tally unchanged. No line feed after the last line.
std::string CollectionRequest(std::string_view company, std::string_view fromDate, std::string_view toDate,
                              bool explode, const CollectionSpec& spec);

// The company list: every company Tally has loaded, each with its name,
// GUID, books-from and last voucher dates, alteration ids, and ISACTIVE,
// "Yes" for the one currently selected in Tally.
std::string CompanyProbeRequest();

// The value of $$SystemPeriodTo when which is exactly "to", otherwise of
// $$SystemPeriodFrom.
std::string SystemPeriodRequest(std::string_view which);

}  // namespace tally
