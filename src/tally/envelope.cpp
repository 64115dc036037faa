/*
 * Builds request envelopes by appending indented lines to one string. CollectionRequest is the
 * general path: it writes the header, then the static variables, then the collection definition,
 * each at the indent its place in the envelope calls for. CompanyProbeRequest only fills in a spec
 * and goes through it, while SystemPeriodRequest calls a built-in function and needs just the
 * header and an empty description. The line writer escapes nothing, so each caller decides which
 * parts pass through esc.
 */
#include "tally/envelope.h"

#include <initializer_list>

#include "base/text.h"
#include "tally/envelope_internal.h"

namespace tally {

namespace {

// Appends one line: n spaces, the parts, a line feed.
void line(std::string& out, int n, std::initializer_list<std::string_view> parts) {
  // n must not be negative: the cast would turn it into a huge count.
  out.append(static_cast<size_t>(n), ' ');
  for (std::string_view p : parts) out += p;
  out.push_back('\n');
}

// The request header; the body starts right after it.
void writeHeader(std::string& out, std::string_view type, std::string_view id) {
  line(out, 0, {"<ENVELOPE>"});
  line(out, 2, {"<HEADER>"});
  line(out, 4, {"<VERSION>1</VERSION>"});
  line(out, 4, {"<TALLYREQUEST>Export</TALLYREQUEST>"});
  line(out, 4, {"<TYPE>", type, "</TYPE>"});
  // Both type and id are written as they come, so an id taken from data has to be escaped by the
  // caller, as CollectionRequest does.
  line(out, 4, {"<ID>", id, "</ID>"});
  line(out, 2, {"</HEADER>"});
}

}  // namespace

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Bytes of multi-byte UTF-8 characters land here too and are copied one by one, which leaves
      // the characters intact.
      default:
        out.push_back(c);
    }
  }
  return out;
}

void writeStaticVars(std::string& out, int n, std::string_view company, std::string_view fromDate,
                     std::string_view toDate, bool explode) {
  line(out, n, {"<STATICVARIABLES>"});
  line(out, n + 2, {"<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"});
  // The string esc returns lives until the end of the whole statement, so the view of it in the
  // list stays valid while line copies it. Storing such a list for later use would leave the view
  // dangling.
  if (!company.empty()) line(out, n + 2, {"<SVCURRENTCOMPANY>", esc(company), "</SVCURRENTCOMPANY>"});
  if (!fromDate.empty()) line(out, n + 2, {"<SVFROMDATE TYPE=\"Date\">", esc(fromDate), "</SVFROMDATE>"});
  if (!toDate.empty()) line(out, n + 2, {"<SVTODATE TYPE=\"Date\">", esc(toDate), "</SVTODATE>"});
  if (explode) line(out, n + 2, {"<EXPLODEFLAG>Yes</EXPLODEFLAG>"});
  line(out, n, {"</STATICVARIABLES>"});
}

void writeCollection(std::string& out, int n, const CollectionSpec& spec) {
  line(out, n,
       {"<COLLECTION NAME=\"", esc(spec.Name),
        "\" ISMODIFY=\"No\" ISFIXED=\"No\" ISINITIALIZE=\"Yes\" ISOPTION=\"No\" ISINTERNAL=\"No\">"});
  line(out, n + 2, {"<TYPE>", esc(spec.Type), "</TYPE>"});
  for (const std::string& m : spec.NativeMethods) line(out, n + 2, {"<NATIVEMETHOD>", esc(m), "</NATIVEMETHOD>"});
  if (!spec.Fetch.empty()) {
    // Joined first and escaped afterwards. A comma is not escaped, so an entry that holds one
    // reads the same as two entries.
    line(out, n + 2, {"<FETCH>", esc(base::Join(spec.Fetch, ",")), "</FETCH>"});
  }
  // Formulas are TDL and must reach Tally exactly as written.
  for (const std::string& f : spec.Compute) line(out, n + 2, {"<COMPUTE>", f, "</COMPUTE>"});
  for (const std::string& f : spec.By) line(out, n + 2, {"<BY>", f, "</BY>"});
  for (const std::string& f : spec.AggrCompute) line(out, n + 2, {"<AGGRCOMPUTE>", f, "</AGGRCOMPUTE>"});
  if (!spec.Filters.empty()) {
    std::vector<std::string> names;
    for (const Filter& f : spec.Filters) names.push_back(f.Name);
    // This element only refers to the filters by name, as in "F1,F2"; their formulas follow in the
    // SYSTEM lines below.
    line(out, n + 2, {"<FILTER>", base::Join(names, ","), "</FILTER>"});
  }
  line(out, n, {"</COLLECTION>"});
  // The formulas are written after the closing tag and at the same indent, since they are siblings
  // of the collection and not part of it.
  for (const Filter& f : spec.Filters) {
    line(out, n, {"<SYSTEM TYPE=\"Formulae\" NAME=\"", esc(f.Name), "\">", f.Formula, "</SYSTEM>"});
  }
}

std::string CollectionRequest(std::string_view company, std::string_view fromDate, std::string_view toDate,
                              bool explode, const CollectionSpec& spec) {
  std::string out;
  // The ID and the collection's NAME attribute both come from esc(spec.Name). They must stay
  // equal, because the ID is how the request picks the collection it defines further down.
  writeHeader(out, "Collection", esc(spec.Name));
  line(out, 2, {"<BODY>"});
  line(out, 4, {"<DESC>"});
  writeStaticVars(out, 6, company, fromDate, toDate, explode);
  line(out, 6, {"<TDL>"});
  line(out, 8, {"<TDLMESSAGE>"});
  writeCollection(out, 10, spec);
  line(out, 8, {"</TDLMESSAGE>"});
  line(out, 6, {"</TDL>"});
  line(out, 4, {"</DESC>"});
  line(out, 2, {"</BODY>"});
  out += "</ENVELOPE>";
  return out;
}

std::string CompanyProbeRequest() {
  CollectionSpec spec;
  spec.Name = "CompanyProbe";
  spec.Type = "Company";
  spec.NativeMethods = {"Name", "Guid", "BooksFrom", "LastVoucherDate", "AltMstId", "AltVchId"};
  // Compares each company's name with the current company variable. The empty company in the call
  // below matters here: a name would write SVCURRENTCOMPANY and so change what the formula
  // compares with.
  spec.Compute = {"IsActive : $$IsEqual:$Name:##SVCurrentCompany"};
  return CollectionRequest("", "", "", false, spec);
}

std::string SystemPeriodRequest(std::string_view which) {
  std::string out;
  writeHeader(out, "Function", which == "to" ? "$$SystemPeriodTo" : "$$SystemPeriodFrom");
  line(out, 2, {"<BODY>"});
  line(out, 4, {"<DESC></DESC>"});
  line(out, 2, {"</BODY>"});
  out += "</ENVELOPE>";
  return out;
}

}  // namespace tally
