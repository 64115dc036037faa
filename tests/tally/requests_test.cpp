// The agent's own requests: Post's account of an exchange and its failures,
// the company list, and the Tally test's record and JSON.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/json.h"
#include "support/fixtures.h"
#include "support/raw_server.h"
#include "support/tally_sim.h"
#include "tally/client.h"
#include "tally/client_internal.h"
#include "tally/envelope.h"

namespace {

using namespace std::chrono_literals;

TEST(Kind, EachKindHasOneWordAndReadsBackFromIt) {
  const std::pair<tally::Kind, std::string_view> words[] = {
      {tally::Kind::Timeout, "timeout"},        {tally::Kind::ConnectionRefused, "connection_refused"},
      {tally::Kind::Network, "network"},        {tally::Kind::Protocol, "protocol"},
      {tally::Kind::TallyError, "tally_error"},
  };
  for (const auto& [kind, word] : words) {
    EXPECT_EQ(tally::KindText(kind), word);
    EXPECT_EQ(tally::ParseKind(word), kind) << word;
  }
  for (std::string_view other : {"", "Timeout", "refused"}) EXPECT_EQ(tally::ParseKind(other), std::nullopt);
}

std::shared_ptr<tally::Client> clientFor(const testsupport::TallySim& sim, tally::Encoding enc = {}) {
  return tally::New("127.0.0.1", sim.Port(), std::move(enc), 0ns, "");
}

std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(Post, SendsTheEncodedTextAndTellsTheWholeExchange) {
  auto sim = testsupport::TallySim::Start({"--malform", "bom,controls,refs,amp", "--company", "Fish & Chips Ltd"});
  ASSERT_TRUE(sim);
  auto [resp, err] = clientFor(*sim)->Post({}, tally::CompanyProbeRequest());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(resp, nullptr);

  ASSERT_EQ(sim->Requests().size(), 1u);
  const std::vector<testsupport::RawRequest> requests = sim->Requests();
  const testsupport::RawRequest& got = requests[0];
  EXPECT_EQ(got.Header("Content-Type"), "text/xml;charset=utf-16");
  EXPECT_EQ(got.body, tally::kUTF16LE.Encode(tally::CompanyProbeRequest()));  // no mark
  EXPECT_EQ(resp->RequestXML, tally::CompanyProbeRequest());
  EXPECT_EQ(resp->RequestBytes, static_cast<int64_t>(got.body.size()));

  EXPECT_EQ(resp->Status, 200);
  // The mark, then the text in UTF-16.
  EXPECT_EQ(resp->ResponseBytes, 2 + static_cast<int64_t>(tally::kUTF16LE.Encode(resp->RawXML).size()));
  EXPECT_TRUE(resp->RawXML.starts_with("\xEF\xBB\xBF<ENVELOPE>\r\n\x04\x01&#4;R&D")) << resp->RawXML.substr(0, 40);
  EXPECT_TRUE(resp->XML.starts_with("<ENVELOPE>\r\nR&amp;D")) << resp->XML.substr(0, 40);
  EXPECT_EQ(resp->Notes, (std::vector<std::string>{"stripped leading BOM", "stripped 2 control character(s)",
                                                   "stripped 1 illegal character reference(s) (e.g. &#4;)",
                                                   "escaped 1 bare \"&\" into \"&amp;\""}));
  EXPECT_EQ(resp->TallyError, "");
  EXPECT_EQ(resp->Root.Name(), "ENVELOPE");
  ASSERT_EQ(tally::ParseCompanies(*resp).size(), 1u);
  EXPECT_EQ(tally::ParseCompanies(*resp)[0].Name, "Fish & Chips Ltd");
  EXPECT_GT(resp->Duration, 0ns);
}

TEST(Post, UTF8AndCompressedAnswers) {
  auto sim = testsupport::TallySim::Start({"--encoding", "utf8", "--bom", "--gzip", "--period-from", "1-Apr-2024"});
  ASSERT_TRUE(sim);
  auto [resp, err] = clientFor(*sim, "utf8")->Post({}, tally::SystemPeriodRequest("from"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sim->Requests().at(0).Header("Content-Type"), "text/xml;charset=utf-8");
  EXPECT_EQ(sim->Requests().at(0).body, tally::SystemPeriodRequest("from"));
  EXPECT_EQ(resp->Root.Unwrap({"ENVELOPE", "BODY", "DATA"}).Str("RESULT"), "1-Apr-2024");
  EXPECT_EQ(resp->Notes, std::vector<std::string>{"stripped leading BOM"});
  EXPECT_EQ(resp->ResponseBytes, static_cast<int64_t>(resp->RawXML.size()));  // as decompressed
}

TEST(Post, FailureTable) {
  testsupport::TempDir dir;
  const auto file = [&](const std::string& name, const std::string& bytes) {
    std::string path = (dir.Path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  const std::string decodeHint = "Try switching the Tally encoding in Settings between utf16le and utf8.";
  const std::string probeHint =
      "Run `probe` and inspect the raw response; this usually means a new malformation we do not repair yet.";
  struct Case {
    std::string name;
    std::vector<std::string> sim;
    tally::Kind kind;
    std::string msg;
    std::string hint;
    std::optional<std::string> rawXML;  // unchecked when absent
    bool parsed;
    bool emptyCause = false;  // errEmpty is in the chain
  };
  const std::vector<Case> cases = {
      {"big-endian",
       {"--answer-file", file("be", std::string("\xFE\xFF\0<\0E", 6))},
       tally::Kind::Protocol,
       "could not decode Tally's response as utf16le",
       decodeHint,
       "",
       false},
      {"white space only",
       {"--answer-file", file("ws", utf16(" \r\n\t "))},
       tally::Kind::Protocol,
       "tally returned an empty response",
       "",
       " \r\n\t ",
       false,
       true},
      {"text without element",
       {"--answer-file", file("text", utf16("just text"))},
       tally::Kind::Protocol,
       "Tally's response could not be parsed as XML",
       probeHint,
       "just text",
       false,
       true},
      {"cut off",
       {"--answer-file", file("cut", utf16("<ENVELOPE><BODY>"))},
       tally::Kind::Protocol,
       "Tally's response could not be parsed as XML",
       probeHint,
       "<ENVELOPE><BODY>",
       false},
      {"line error",
       {"--line-error", "Ledger 'Cash' not found"},
       tally::Kind::TallyError,
       "Tally rejected the request: Ledger 'Cash' not found",
       "",
       std::nullopt,
       true},
      {"line error beats the status",
       {"--line-error", "Ledger not found", "--status", "500"},
       tally::Kind::TallyError,
       "Tally rejected the request: Ledger not found",
       "",
       std::nullopt,
       true},
      {"other status", {"--status", "500"}, tally::Kind::Protocol, "Tally returned HTTP 500", "", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = testsupport::TallySim::Start(c.sim);
    ASSERT_TRUE(sim);
    auto [resp, err] = clientFor(*sim)->Post({}, "<ENVELOPE><HEADER><ID>Other</ID></HEADER></ENVELOPE>");
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(tally::KindOf(err), c.kind);
    EXPECT_EQ(tally::messageOf(err), c.msg);
    EXPECT_EQ(tally::HintOf(err), c.hint);
    EXPECT_EQ(err.Message(), c.hint.empty() ? c.msg : c.msg + "\n" + c.hint);
    if (c.rawXML) {
      EXPECT_EQ(resp->RawXML, *c.rawXML);
    }
    EXPECT_EQ(static_cast<bool>(resp->Root), c.parsed);
    EXPECT_GT(resp->ResponseBytes, 0);
    if (c.kind == tally::Kind::TallyError) {
      EXPECT_EQ(resp->TallyError, c.msg.substr(std::string("Tally rejected the request: ").size()));
      EXPECT_FALSE(err.Unwrap());
    }
    EXPECT_EQ(base::Is(err, tally::ErrEmpty()), c.emptyCause);
  }
}

TEST(Post, TransportFailuresHaveNoResponse) {
  auto sim = testsupport::TallySim::Start({"--close-mid-answer"});
  ASSERT_TRUE(sim);
  auto [resp, err] = clientFor(*sim)->Post({}, tally::CompanyProbeRequest());
  EXPECT_EQ(resp, nullptr);
  EXPECT_EQ(tally::KindOf(err), tally::Kind::Network);

  // Reached, but answered in an encoding nobody asked for: the answer is
  // what failed, not the connection.
  testsupport::RawServer odd(testsupport::Answer(testsupport::HTTPAnswer(200, "x", {{"Content-Encoding", "zz"}})));
  auto [none, unreadable] = tally::New("127.0.0.1", odd.Port(), {}, 0ns, "")->Post({}, tally::CompanyProbeRequest());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(tally::KindOf(unreadable), tally::Kind::Protocol);
  const std::string url = "http://127.0.0.1:" + std::to_string(odd.Port()) + "/";
  EXPECT_TRUE(unreadable.Message().starts_with("Tally at 127.0.0.1:" + std::to_string(odd.Port()) +
                                               " answered, but its answer could not be read: POST \"" + url +
                                               "\": bad content encoding: "))
      << unreadable.Message();

  const int port = testsupport::FreePort();
  tally::Health h = tally::New("127.0.0.1", port, {}, 0ns, "")->CheckHealth({});
  EXPECT_FALSE(h.OK);
  EXPECT_FALSE(h.Companies.has_value());
  EXPECT_EQ(h.Kind, tally::Kind::ConnectionRefused);
  EXPECT_EQ(h.Message, "Could not connect to Tally at 127.0.0.1:" + std::to_string(port) + ".");
  EXPECT_EQ(h.Hint, tally::kConnectionHint);
  EXPECT_EQ(h.DurationMS, 0);
  EXPECT_EQ(base::json::Encode(h), "{\"ok\":false,\"address\":\"127.0.0.1:" + std::to_string(port) +
                                       "\",\"encoding\":\"utf16le\",\"companies\":null,\"active_company\":\"\","
                                       "\"duration_ms\":0,\"message\":\"Could not connect to Tally at 127.0.0.1:" +
                                       std::to_string(port) +
                                       ".\",\"hint\":" + base::json::Encode(std::string(tally::kConnectionHint)) +
                                       ",\"kind\":\"connection_refused\"}");
}

tally::Node parse(std::string_view xml) {
  auto root = tally::Parse(xml);
  EXPECT_TRUE(root) << root.error().Message();
  return root ? *root : tally::Node();
}

TEST(Companies, ParsedFromTheTree) {
  auto list = tally::parseCompanies(parse(R"(<ENVELOPE><BODY><IMPORTDATA><REQUESTDATA>
      <COMPANY NAME="From Attribute"><GUID>g-1</GUID><ALTMSTID></ALTMSTID><ALTMASTERID>123</ALTMASTERID>
        <ALTVOUCHERID>9</ALTVOUCHERID><ISACTIVE> yes </ISACTIVE></COMPANY>
      <COMPANY><GUID>nameless</GUID></COMPANY>
      <COMPANY NAME="Attribute"><NAME>Child</NAME><BOOKSFROM>20240401</BOOKSFROM>
        <LASTVOUCHERDATE>20250331</LASTVOUCHERDATE><ALTMSTID>5</ALTMSTID><ALTMASTERID>6</ALTMASTERID>
        <ALTVCHID>7</ALTVCHID><ISACTIVE>No</ISACTIVE></COMPANY>
      <COMPANY NAME="Quiet"><ISACTIVE>Yes please</ISACTIVE></COMPANY>
      </REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>)"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0],
            (tally::Company{
                .Name = "From Attribute", .GUID = "g-1", .AltMasterID = "123", .AltVoucherID = "9", .IsActive = true}));
  EXPECT_EQ(list[1], (tally::Company{.Name = "Child",
                                     .BooksFrom = "20240401",
                                     .LastVoucherDate = "20250331",
                                     .AltMasterID = "5",
                                     .AltVoucherID = "7"}));
  EXPECT_EQ(list[2], (tally::Company{.Name = "Quiet"}));

  // Not under the usual wrappers: found anywhere below the root.
  auto deep = tally::parseCompanies(parse("<RESPONSE><X><COMPANY><NAME>Deep</NAME></COMPANY></X></RESPONSE>"));
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0].Name, "Deep");
  EXPECT_TRUE(tally::parseCompanies(tally::Node()).empty());
}

TEST(Companies, SmallHelpers) {
  for (const char* yes : {"Yes", "YES", "  yes\t", "yEs"}) EXPECT_TRUE(tally::isYes(yes)) << yes;
  for (const char* no : {"No", "", "y", "yes!", "Yes please"}) EXPECT_FALSE(tally::isYes(no)) << no;
  EXPECT_EQ(tally::firstNonEmpty({"", "b", "c"}), "b");
  EXPECT_EQ(tally::firstNonEmpty({"", ""}), "");
  EXPECT_EQ(tally::firstNonEmpty({}), "");
}

TEST(Health, ActiveCompanyAndNoCompanies) {
  struct Case {
    std::string name;
    std::vector<std::string> sim;
    bool ok;
    size_t companies;
    std::string active;
  };
  const std::vector<Case> cases = {
      {"two, none active", {"--company", "A", "--company", "B", "--active", "nobody"}, true, 2, ""},
      {"one, not active", {"--company", "Only", "--active", "nobody"}, true, 1, "Only"},
      {"two active: the first", {"--company", "A", "--company", "B", "--active", "B", "--active", "A"}, true, 2, "A"},
      {"the selected one, names as attributes",
       {"--company", "A", "--company", "B", "--active", "B", "--alt-ids", "long", "--name-attr"},
       true,
       2,
       "B"},
      {"no companies", {"--no-companies"}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = testsupport::TallySim::Start(c.sim);
    ASSERT_TRUE(sim);
    tally::Health h = clientFor(*sim)->CheckHealth({});
    EXPECT_EQ(h.OK, c.ok);
    EXPECT_EQ(h.Address, "127.0.0.1:" + std::to_string(sim->Port()));
    EXPECT_EQ(h.Encoding, "utf16le");
    ASSERT_TRUE(h.Companies.has_value());
    EXPECT_EQ(h.Companies->size(), c.companies);
    EXPECT_EQ(h.ActiveCompany, c.active);
    if (c.ok) {
      EXPECT_EQ(h.Message, "");
      EXPECT_EQ(h.Kind, std::nullopt);
      EXPECT_FALSE(h.Companies->at(0).AltMasterID.empty());
    } else {
      EXPECT_EQ(h.Message, "Tally answered, but reported no open companies.");
      EXPECT_EQ(h.Hint,
                "Open a company in Tally Prime. The gateway responds even with no company loaded, but every data "
                "request will come back empty.");
      EXPECT_EQ(h.Kind, tally::Kind::TallyError);
      EXPECT_NE(base::json::Encode(h).find("\"companies\":[],"), std::string::npos) << base::json::Encode(h);
    }
  }
}

TEST(Health, JSON) {
  tally::Health h{.OK = true,
                  .Address = "localhost:9000",
                  .Encoding = "utf8",
                  .Companies = std::vector<tally::Company>{{.Name = "A<B", .GUID = "g", .IsActive = true}},
                  .ActiveCompany = "A<B",
                  .DurationMS = 12,
                  .Notes = {"stripped leading BOM"}};
  EXPECT_EQ(base::json::Encode(h),
            R"({"ok":true,"address":"localhost:9000","encoding":"utf8","companies":[{"name":"A\u003cB","guid":"g",)"
            R"("books_from":"","last_voucher_date":"","alt_master_id":"","alt_voucher_id":"","is_active":true}],)"
            R"("active_company":"A\u003cB","duration_ms":12,"notes":["stripped leading BOM"]})");
}

}  // namespace
