// The building blocks of the request envelopes, open to the package and its
// tests.
#pragma once

#include <string>
#include <string_view>

#include "tally/envelope.h"

namespace tally {

// text with "&", "<", ">", '"' and "'" written as references, in one pass;
// the "&" of a reference already in the text is escaped like any other.
std::string esc(std::string_view text);

// The STATICVARIABLES block at an indent of n spaces, every line ending in a
// line feed.
void writeStaticVars(std::string& out, int n, std::string_view company, std::string_view fromDate,
                     std::string_view toDate, bool explode);

// The COLLECTION block for spec at an indent of n spaces, followed by one
// SYSTEM line per filter, every line ending in a line feed.
void writeCollection(std::string& out, int n, const CollectionSpec& spec);

}  // namespace tally
