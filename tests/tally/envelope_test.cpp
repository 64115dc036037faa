/*
 * Checks the XML requests built for Tally as plain text, down to indentation, line order and the
 * missing final line feed. The fixed company request is cut into pairs of indent and text and
 * matched line by line, while the period and collection requests are compared whole or searched
 * for fragments. Escaping is tested on its own and again through the collection request, where
 * names and values are escaped but formula text is expected as given.
 */
#include "tally/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "tally/envelope_internal.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// One request line cut at its first non-space character, so that the wanted layout can be written
// as a table of depths and texts.
struct Line {
  int indent;
  std::string text;
};

// The request as (indent, text) lines, and a check that it is written with
// line feeds only and does not end in one.
std::vector<Line> lines(const std::string& request) {
  EXPECT_FALSE(request.ends_with('\n'));
  EXPECT_EQ(request.find('\r'), std::string::npos);
  std::vector<Line> out;
  for (std::string_view l : base::Split(request, "\n")) {
    // Each line must hold something other than spaces. For a blank line the search gives npos and
    // substr throws std::out_of_range, so a stray empty line fails the test.
    size_t indent = l.find_first_not_of(' ');
    // l only views the request, so the text is copied and a Line does not depend on how long the
    // request lives.
    out.push_back({static_cast<int>(indent), std::string(l.substr(indent))});
  }
  return out;
}

// With an empty description gMock builds one from the matcher's name and its two parameters, which
// then shows up in a failure.
MATCHER_P2(IsLine, indent, text, "") { return arg.indent == indent && arg.text == text; }

TEST(CompanyProbeRequest, IsTheFixedCompanyListRequest) {
  const std::vector<std::pair<int, std::string>> want = {
      {0, "<ENVELOPE>"},
      {2, "<HEADER>"},
      {4, "<VERSION>1</VERSION>"},
      {4, "<TALLYREQUEST>Export</TALLYREQUEST>"},
      {4, "<TYPE>Collection</TYPE>"},
      {4, "<ID>CompanyProbe</ID>"},
      {2, "</HEADER>"},
      {2, "<BODY>"},
      {4, "<DESC>"},
      {6, "<STATICVARIABLES>"},
      {8, "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"},
      {6, "</STATICVARIABLES>"},
      {6, "<TDL>"},
      {8, "<TDLMESSAGE>"},
      {10,
       "<COLLECTION NAME=\"CompanyProbe\" ISMODIFY=\"No\" ISFIXED=\"No\" ISINITIALIZE=\"Yes\" ISOPTION=\"No\" "
       "ISINTERNAL=\"No\">"},
      {12, "<TYPE>Company</TYPE>"},
      {12, "<NATIVEMETHOD>Name</NATIVEMETHOD>"},
      {12, "<NATIVEMETHOD>Guid</NATIVEMETHOD>"},
      {12, "<NATIVEMETHOD>BooksFrom</NATIVEMETHOD>"},
      {12, "<NATIVEMETHOD>LastVoucherDate</NATIVEMETHOD>"},
      {12, "<NATIVEMETHOD>AltMstId</NATIVEMETHOD>"},
      {12, "<NATIVEMETHOD>AltVchId</NATIVEMETHOD>"},
      {12, "<COMPUTE>IsActive : $$IsEqual:$Name:##SVCurrentCompany</COMPUTE>"},
      {10, "</COLLECTION>"},
      {8, "</TDLMESSAGE>"},
      {6, "</TDL>"},
      {4, "</DESC>"},
      {2, "</BODY>"},
      {0, "</ENVELOPE>"},
  };
  // One matcher per wanted line. ElementsAreArray compares position by position and also checks
  // the count, so a moved, missing or extra line fails.
  std::vector<::testing::Matcher<Line>> matchers;
  for (const auto& [indent, text] : want) matchers.push_back(IsLine(indent, text));
  EXPECT_THAT(lines(tally::CompanyProbeRequest()), ElementsAreArray(matchers));
}

TEST(SystemPeriodRequest, OnlyExactToAsksForTheEnd) {
  for (const auto& [which, id] : std::vector<std::pair<std::string, std::string>>{{"to", "$$SystemPeriodTo"},
                                                                                  {"To", "$$SystemPeriodFrom"},
                                                                                  {"from", "$$SystemPeriodFrom"},
                                                                                  {"", "$$SystemPeriodFrom"}}) {
    // The whole request is compared, which also fixes that DESC is opened and closed on one line,
    // with no static variables inside. Only the ID differs between the rows.
    std::string want =
        "<ENVELOPE>\n  <HEADER>\n    <VERSION>1</VERSION>\n    <TALLYREQUEST>Export</TALLYREQUEST>\n"
        "    <TYPE>Function</TYPE>\n    <ID>" +
        id +
        "</ID>\n  </HEADER>\n  <BODY>\n    <DESC></DESC>\n"
        "  </BODY>\n</ENVELOPE>";
    EXPECT_EQ(tally::SystemPeriodRequest(which), want) << which;
  }
}

TEST(CollectionRequest, WritesEveryOptionalLine) {
  tally::CollectionSpec spec;
  spec.Name = "Vouchers<&>";
  spec.Type = "Voucher";
  spec.NativeMethods = {"Date", "Party'Name"};
  // Fetch entries are joined with commas into a single FETCH element, whereas each native method
  // gets a line of its own.
  spec.Fetch = {"AllLedgerEntries", "Amount&Co"};
  // Formula text is expected verbatim: the >, && and < here, and the quotes in the first filter
  // below, appear unescaped in the wanted request.
  spec.Compute = {"Big : $Amount > 1000 && $Amount < 5000"};
  spec.By = {"Party : $PartyLedgerName"};
  spec.AggrCompute = {"Total : Sum : $Amount"};
  // Each filter shows up twice: its name in the comma-joined FILTER line inside the collection,
  // and its formula in a SYSTEM element after the collection closes. The names must agree for the
  // two to belong together.
  spec.Filters = {{"IsSales", "$VoucherTypeName = \"Sales\""}, {"NotCancelled", "NOT $IsCancelled"}};
  // The dates are text to this function: "2025<03>31" is not rejected but escaped like the company
  // name. The true adds the EXPLODEFLAG line.
  std::string request = tally::CollectionRequest("A&B's Books", "20240401", "2025<03>31", true, spec);
  const std::string want =
      "<ENVELOPE>\n"
      "  <HEADER>\n"
      "    <VERSION>1</VERSION>\n"
      "    <TALLYREQUEST>Export</TALLYREQUEST>\n"
      "    <TYPE>Collection</TYPE>\n"
      "    <ID>Vouchers&lt;&amp;&gt;</ID>\n"
      "  </HEADER>\n"
      "  <BODY>\n"
      "    <DESC>\n"
      "      <STATICVARIABLES>\n"
      "        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
      "        <SVCURRENTCOMPANY>A&amp;B&apos;s Books</SVCURRENTCOMPANY>\n"
      "        <SVFROMDATE TYPE=\"Date\">20240401</SVFROMDATE>\n"
      "        <SVTODATE TYPE=\"Date\">2025&lt;03&gt;31</SVTODATE>\n"
      "        <EXPLODEFLAG>Yes</EXPLODEFLAG>\n"
      "      </STATICVARIABLES>\n"
      "      <TDL>\n"
      "        <TDLMESSAGE>\n"
      "          <COLLECTION NAME=\"Vouchers&lt;&amp;&gt;\" ISMODIFY=\"No\" ISFIXED=\"No\" ISINITIALIZE=\"Yes\" "
      "ISOPTION=\"No\" ISINTERNAL=\"No\">\n"
      "            <TYPE>Voucher</TYPE>\n"
      "            <NATIVEMETHOD>Date</NATIVEMETHOD>\n"
      "            <NATIVEMETHOD>Party&apos;Name</NATIVEMETHOD>\n"
      "            <FETCH>AllLedgerEntries,Amount&amp;Co</FETCH>\n"
      "            <COMPUTE>Big : $Amount > 1000 && $Amount < 5000</COMPUTE>\n"
      "            <BY>Party : $PartyLedgerName</BY>\n"
      "            <AGGRCOMPUTE>Total : Sum : $Amount</AGGRCOMPUTE>\n"
      "            <FILTER>IsSales,NotCancelled</FILTER>\n"
      "          </COLLECTION>\n"
      "          <SYSTEM TYPE=\"Formulae\" NAME=\"IsSales\">$VoucherTypeName = \"Sales\"</SYSTEM>\n"
      "          <SYSTEM TYPE=\"Formulae\" NAME=\"NotCancelled\">NOT $IsCancelled</SYSTEM>\n"
      "        </TDLMESSAGE>\n"
      "      </TDL>\n"
      "    </DESC>\n"
      "  </BODY>\n"
      "</ENVELOPE>";
  EXPECT_EQ(request, want);
}

TEST(CollectionRequest, LeavesOutEmptyParts) {
  // The fields not named here are left as empty lists, and each of them must then produce no line
  // at all.
  tally::CollectionSpec spec{.Name = "Ledgers", .Type = "Ledger"};
  std::string request = tally::CollectionRequest("", "", "", false, spec);
  // The export format is written even when company, dates and flag are all left out.
  EXPECT_THAT(request, HasSubstr("      <STATICVARIABLES>\n"
                                 "        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
                                 "      </STATICVARIABLES>\n"));
  // The closing tag must follow the TYPE line directly, so omitted parts leave no blank lines
  // behind.
  EXPECT_THAT(request, HasSubstr("            <TYPE>Ledger</TYPE>\n          </COLLECTION>\n        </TDLMESSAGE>"));
  // These are substring searches over the whole request, so "COMPUTE" rules out AGGRCOMPUTE as
  // well.
  for (const char* absent : {"SVCURRENTCOMPANY", "SVFROMDATE", "SVTODATE", "EXPLODEFLAG", "NATIVEMETHOD", "FETCH",
                             "COMPUTE", "<BY>", "FILTER", "SYSTEM"}) {
    EXPECT_THAT(request, Not(HasSubstr(absent))) << absent;
  }
  EXPECT_FALSE(request.ends_with('\n'));
}

TEST(Esc, EscapesTheFiveCharactersInOnePass) {
  EXPECT_EQ(tally::esc(""), "");
  EXPECT_EQ(tally::esc("plain \xE2\x82\xB9 text"), "plain \xE2\x82\xB9 text");
  // One pass matters: if < were replaced first and & in a later pass, "<" would end up as
  // "&amp;lt;".
  EXPECT_EQ(tally::esc("<a href=\"x\">Tom's & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom&apos;s &amp; Jerry&apos;s&lt;/a&gt;");
  EXPECT_EQ(tally::esc("&amp;"), "&amp;amp;");  // an existing reference is escaped too
}

}  // namespace
