// The probe command, run as the real executable against tally-sim.
#include "probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "process.h"
#include "support/fixtures.h"
#include "support/tally_sim.h"

namespace cmd {

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The company request as the probe prints it, with "  > " before each line. Without those prefixes
// and the last line feed it is 931 characters long, which gives the 931 bytes out in UTF-8 and the
// 1862 in UTF-16LE that the status lines below expect. A change to this text changes those numbers
// too.
const std::string kRequestCompanies =
    "  > <ENVELOPE>\n"
    "  >   <HEADER>\n"
    "  >     <VERSION>1</VERSION>\n"
    "  >     <TALLYREQUEST>Export</TALLYREQUEST>\n"
    "  >     <TYPE>Collection</TYPE>\n"
    "  >     <ID>CompanyProbe</ID>\n"
    "  >   </HEADER>\n"
    "  >   <BODY>\n"
    "  >     <DESC>\n"
    "  >       <STATICVARIABLES>\n"
    "  >         <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
    "  >       </STATICVARIABLES>\n"
    "  >       <TDL>\n"
    "  >         <TDLMESSAGE>\n"
    "  >           <COLLECTION NAME=\"CompanyProbe\" ISMODIFY=\"No\" ISFIXED=\"No\" ISINITIALIZE=\"Yes\" "
    "ISOPTION=\"No\" ISINTERNAL=\"No\">\n"
    "  >             <TYPE>Company</TYPE>\n"
    "  >             <NATIVEMETHOD>Name</NATIVEMETHOD>\n"
    "  >             <NATIVEMETHOD>Guid</NATIVEMETHOD>\n"
    "  >             <NATIVEMETHOD>BooksFrom</NATIVEMETHOD>\n"
    "  >             <NATIVEMETHOD>LastVoucherDate</NATIVEMETHOD>\n"
    "  >             <NATIVEMETHOD>AltMstId</NATIVEMETHOD>\n"
    "  >             <NATIVEMETHOD>AltVchId</NATIVEMETHOD>\n"
    "  >             <COMPUTE>IsActive : $$IsEqual:$Name:##SVCurrentCompany</COMPUTE>\n"
    "  >           </COLLECTION>\n"
    "  >         </TDLMESSAGE>\n"
    "  >       </TDL>\n"
    "  >     </DESC>\n"
    "  >   </BODY>\n"
    "  > </ENVELOPE>\n";

// The tests pass "From" or "To". The two requests differ by two characters, so in UTF-16LE they
// are 410 and 406 bytes long; in UTF-8 the shorter one is 203.
std::string periodRequest(const std::string& which) {
  return "  > <ENVELOPE>\n"
         "  >   <HEADER>\n"
         "  >     <VERSION>1</VERSION>\n"
         "  >     <TALLYREQUEST>Export</TALLYREQUEST>\n"
         "  >     <TYPE>Function</TYPE>\n"
         "  >     <ID>$$SystemPeriod" +
         which +
         "</ID>\n"
         "  >   </HEADER>\n"
         "  >   <BODY>\n"
         "  >     <DESC></DESC>\n"
         "  >   </BODY>\n"
         "  > </ENVELOPE>\n";
}

// Must stay above the titles: rule() reads it while they are being initialised, and the globals of
// one source file that need run-time initialisation get it in the order they are written.
const std::string kRule = "\xe2\x94\x80";  // ─
// n counts characters, not bytes. The character takes three bytes in UTF-8, so rule(2) is six
// bytes long.
std::string rule(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += kRule;
  return out;
}
// The block titles, ruled out to 60 bytes beyond the title.
const std::string kTitleCompanies = "\n" + rule(2) + " company probe " + rule(47) + "\n";
// The rule after a title has 60 characters less the length of the title: "company probe" has 13
// and gets 47, "system period (from)" has 20 and gets 40, "system period (to)" has 18 and gets 42.
const std::string kTitleFrom = "\n" + rule(2) + " system period (from) " + rule(40) + "\n";
const std::string kTitleTo = "\n" + rule(2) + " system period (to) " + rule(42) + "\n";

// Expected below the status line of an answer that needed no repair, even when the probe then
// fails for another reason, as in AnswersThatFail.
const std::string kClean = "  repairs   none \xe2\x80\x94 the response was already well-formed XML\n";

// Takes the values as they are printed, not as they were given: "--timeout 5" shows as "5s", and a
// company that is not set as "(none)".
std::string heading(const std::string& target, const std::string& enc, const std::string& timeout,
                    const std::string& company) {
  return "Tally probe\n  target    " + target + "\n  encoding  " + enc + "\n  timeout   " + timeout + "\n  company   " +
         company + "\n";
}

// The simulator's CR LF line ends stay inside the shown text, but the last line ends in a plain
// line feed, because without --raw the answer's final line end is dropped. With an eight-digit
// date the answer is 193 characters, final CR LF included, so 386 bytes in UTF-16LE.
std::string periodAnswer(const std::string& value) {
  return "  < <ENVELOPE>\r\n"
         "  <  <HEADER>\r\n"
         "  <   <VERSION>1</VERSION>\r\n"
         "  <   <STATUS>1</STATUS>\r\n"
         "  <  </HEADER>\r\n"
         "  <  <BODY>\r\n"
         "  <   <DESC></DESC>\r\n"
         "  <   <DATA>\r\n"
         "  <    <RESULT TYPE=\"Date\">" +
         value +
         "</RESULT>\r\n"
         "  <   </DATA>\r\n"
         "  <  </BODY>\r\n"
         "  < </ENVELOPE>\n";
}

// Runs the probe as a child process and cuts its output into blocks. A run prints a heading, one
// block for each of its three requests, and closing lines that sum up the result.
class Probe : public testing::Test {
 protected:
  // The probe with its own (empty) data directory, durations masked as N.
  Ran probe(std::vector<std::string> flags) {
    // flags is a copy, so the command word can go in front without changing the caller's list.
    flags.insert(flags.begin(), "probe");
    Ran r = run(flags, {{"QUILLMERE_TALLY_AGENT_DIR", dir_.Path().string()}});
    // Only the duration varies from run to run. The byte counts in the same line stay as they are
    // and are compared exactly.
    r.out = std::regex_replace(r.out, std::regex(" in [0-9]+ms \\("), " in Nms (");
    return r;
  }
  Ran probe(const testsupport::TallySim& sim, std::vector<std::string> flags = {}) {
    // The address goes before the test's own flags. One of the tests passes "--", and an address
    // placed after that would not be read as flags.
    flags.insert(flags.begin(), {"--host", "127.0.0.1", "--port", std::to_string(sim.Port())});
    return probe(flags);
  }
  // The result may be null, so each test asserts it before use. The simulator is owned by the
  // returned pointer and goes away with it, at the end of the test or of the loop round.
  static std::unique_ptr<testsupport::TallySim> sim(std::vector<std::string> args) {
    return testsupport::TallySim::Start(std::move(args));
  }
  // The block of a title, up to the next block or the closing lines.
  static std::string block(const std::string& out, const std::string& title) {
    // The titles begin with a line feed, so a block starts with the empty line above its title. A
    // missing title gives a marker that no expected block equals.
    size_t start = out.find(title);
    if (start == std::string::npos) return "<no block>";
    // The next title starts with its own empty line; the last block ends
    // before the empty line of the closing lines.
    size_t end = out.find("\n" + rule(2) + " ", start + title.size());
    // The closing lines follow an empty line. In "20250331\n\nAll probes" the search finds the
    // first line feed, and the + 1 keeps it in the block, so the last block ends in one line feed
    // just as the others do.
    if (end == std::string::npos) end = out.rfind("\n\n") + 1;
    return out.substr(start, end - start);
  }

  testsupport::TempDir dir_;
};

TEST_F(Probe, ACleanTally) {
  // Acme has both ids and Beta has neither, so one run covers printed values as well as "(none)".
  // The ampersand in Beta's name must arrive escaped in the answer and come out plain in the
  // summary.
  auto tally =
      sim({"--company", "Acme Traders|guid=g-1|alt_mst_id=42|alt_vch_id=7", "--company",
           "Beta & Co|guid=g-2|alt_mst_id=|alt_vch_id=", "--period-from", "20240401", "--period-to", "20250331"});
  ASSERT_TRUE(tally);
  // The company has no flag below and must come from here. The 60000 ms must lose to the flag,
  // which counts in seconds.
  ASSERT_FALSE(
      base::WriteFile(dir_ / "config.json", R"({"tally": {"company": "Acme Traders", "timeout_ms": 60000}})", 0600));
  const std::string target = "127.0.0.1:" + std::to_string(tally->Port());

  // An encoding written in capitals is no UTF-8; the time-out flag wins
  // over the settings.
  Ran r = probe(*tally, {"-encoding=UTF8", "--timeout", "5", "--raw=false", "--", "ignored"});
  // The flags mix one dash with two, and "=value" with a value of its own. What follows "--" must
  // be neither used nor refused.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so the order of the blocks and the empty lines between the parts
  // count too. The company answer is 793 characters long, 1586 bytes in UTF-16LE.
  EXPECT_EQ(r.out, heading(target, "utf16le", "5s", "Acme Traders") + kTitleCompanies + kRequestCompanies +
                       "\n"
                       "  status    HTTP 200 in Nms (1862 bytes out, 1586 bytes in)\n" +
                       kClean +
                       "  < <ENVELOPE>\r\n"
                       "  <  <BODY>\r\n"
                       "  <   <DESC></DESC>\r\n"
                       "  <   <DATA>\r\n"
                       "  <    <COLLECTION>\r\n"
                       "  <     <COMPANY NAME=\"Acme Traders\" RESERVEDNAME=\"\">\r\n"
                       "  <      <NAME>Acme Traders</NAME>\r\n"
                       "  <      <GUID>g-1</GUID>\r\n"
                       "  <      <BOOKSFROM TYPE=\"Date\">20240401</BOOKSFROM>\r\n"
                       "  <      <LASTVOUCHERDATE TYPE=\"Date\">20250331</LASTVOUCHERDATE>\r\n"
                       "  <      <ALTMSTID>42</ALTMSTID>\r\n"
                       "  <      <ALTVCHID>7</ALTVCHID>\r\n"
                       "  <      <ISACTIVE TYPE=\"Logical\">Yes</ISACTIVE>\r\n"
                       "  <     </COMPANY>\r\n"
                       "  <     <COMPANY NAME=\"Beta &amp; Co\" RESERVEDNAME=\"\">\r\n"
                       "  <      <NAME>Beta &amp; Co</NAME>\r\n"
                       "  <      <GUID>g-2</GUID>\r\n"
                       "  <      <BOOKSFROM TYPE=\"Date\">20240401</BOOKSFROM>\r\n"
                       "  <      <LASTVOUCHERDATE TYPE=\"Date\">20250331</LASTVOUCHERDATE>\r\n"
                       "  <      <ALTMSTID></ALTMSTID>\r\n"
                       "  <      <ALTVCHID></ALTVCHID>\r\n"
                       "  <      <ISACTIVE TYPE=\"Logical\">No</ISACTIVE>\r\n"
                       "  <     </COMPANY>\r\n"
                       "  <    </COLLECTION>\r\n"
                       "  <   </DATA>\r\n"
                       "  <  </BODY>\r\n"
                       "  < </ENVELOPE>\n"
                       "  parsed    2 companies\n"
                       "    - Acme Traders\n"
                       "        guid=g-1\n"
                       "        books from=20240401  last voucher=20250331\n"
                       "        AltMstId=42         AltVchId=7          active=true\n"
                       "    - Beta & Co\n"
                       "        guid=g-2\n"
                       "        books from=20240401  last voucher=20250331\n"
                       "        AltMstId=(none)     AltVchId=(none)     active=false\n" +
                       kTitleFrom + periodRequest("From") +
                       "\n"
                       "  status    HTTP 200 in Nms (410 bytes out, 386 bytes in)\n" +
                       kClean + periodAnswer("20240401") + "  parsed    20240401\n" + kTitleTo + periodRequest("To") +
                       "\n"
                       "  status    HTTP 200 in Nms (406 bytes out, 386 bytes in)\n" +
                       kClean + periodAnswer("20250331") +
                       "  parsed    20250331\n"
                       "\n"
                       "All probes succeeded. Record the field names above in docs/TALLY.md.\n");
  // One request for each block; a retry or an extra check of the connection would show here.
  EXPECT_EQ(tally->Requests().size(), 3u);
}

TEST_F(Probe, RepairsAreListedAndRawShowsWhatCame) {
  // UTF-8 on both sides keeps the byte counts easy to follow, as each ASCII character is one byte.
  auto tally = sim({"--encoding", "utf8", "--malform", "bom,controls,refs,amp", "--period-to", "20250331"});
  ASSERT_TRUE(tally);
  // The counts match what the raw answer below holds: the control characters 4 and 1, the
  // reference &#4; and the ampersand in R&D.
  const std::string repairs =
      "  repairs   stripped leading BOM; stripped 2 control character(s); stripped 1 illegal character "
      "reference(s) (e.g. &#4;); escaped 1 bare \"&\" into \"&amp;\"\n";

  Ran r = probe(*tally, {"--encoding", "utf8"});
  EXPECT_EQ(r.status, 0);
  // The answer is 193 bytes when well formed. The mark adds 3, the two control characters 2, the
  // reference 4 and "R&D" 3, which makes the 205 bytes in. The count is thus of what came over the
  // wire, before any repair.
  EXPECT_EQ(block(r.out, kTitleTo), kTitleTo + periodRequest("To") +
                                        "\n"
                                        "  status    HTTP 200 in Nms (203 bytes out, 205 bytes in)\n" +
                                        repairs +
                                        "  < <ENVELOPE>\r\n"
                                        "  < R&amp;D <HEADER>\r\n"
                                        "  <   <VERSION>1</VERSION>\r\n"
                                        "  <   <STATUS>1</STATUS>\r\n"
                                        "  <  </HEADER>\r\n"
                                        "  <  <BODY>\r\n"
                                        "  <   <DESC></DESC>\r\n"
                                        "  <   <DATA>\r\n"
                                        "  <    <RESULT TYPE=\"Date\">20250331</RESULT>\r\n"
                                        "  <   </DATA>\r\n"
                                        "  <  </BODY>\r\n"
                                        "  < </ENVELOPE>\n"
                                        "  parsed    20250331\n");

  // With --raw the answer comes as Tally sent it: the mark, the control
  // characters, the reference, the bare ampersand and the final line end.
  r = probe(*tally, {"--encoding", "utf8", "--raw"});
  EXPECT_EQ(r.status, 0);
  // The repairs are still listed with --raw, though the text below them is the answer before
  // repair.
  EXPECT_THAT(block(r.out, kTitleTo),
              HasSubstr(repairs + "  < \xef\xbb\xbf<ENVELOPE>\r\n  < \x04\x01&#4;R&D <HEADER>\r\n"));
  // The CR before "parsed" is the answer's own final line end, which the output without --raw
  // leaves out.
  EXPECT_THAT(block(r.out, kTitleTo), HasSubstr("  <  </BODY>\r\n  < </ENVELOPE>\r\n  parsed    20250331\n"));
}

TEST_F(Probe, AStoppedTally) {
  // Settings that cannot be read must not stop the probe; it warns on stderr and goes on with the
  // defaults.
  ASSERT_FALSE(base::WriteFile(dir_ / "config.json", "{\"tally\": {\"port\": \"ninety\"}}", 0600));
  const std::string target = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::string failed =
      "  FAILED    Could not connect to Tally at " + target +
      ".\n"
      "Check that Tally Prime is running with a company loaded, and that F1 > Settings > Connectivity > "
      "Client/Server configuration has \"TallyPrime acts as\" set to Both, with the port matching the one "
      "configured here. (On Tally ERP 9 the same setting lives under F12 > Advanced Configuration.)\n";

  Ran r = probe({"--port", target.substr(10)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "warning: could not read settings (parse " + (dir_ / "config.json") +
                       ": json: cannot unmarshal string into field tally.port of type int64); using defaults\n");
  // A failed connection does not end the run: the period requests are still printed and tried, and
  // each reports its own failure. No status line appears, as no answer came.
  EXPECT_EQ(r.out, heading(target, "utf16le", "180s", "(none)") + kTitleCompanies + kRequestCompanies + failed +
                       kTitleFrom + periodRequest("From") + failed + kTitleTo + periodRequest("To") + failed +
                       "\n3 of 3 probes failed.\n");

  // A port no network has, typed as a flag, is named as such (never as a
  // setting the operator did not make) and never wraps to another port.
  r = probe({"--port", "70000"});
  // Wrapped to 16 bits, 70000 would become 4464, and the probe would call a port nobody asked for.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(block(r.out, kTitleCompanies),
              HasSubstr("  FAILED    invalid Tally port 70000 (ports run from 1 to 65535)\n"));
}

TEST_F(Probe, AnswersThatFail) {
  // One row holds the simulator's arguments, the probe's flags and the parts of the company block
  // in the order they are printed.
  struct Case {
    std::vector<std::string> sim;
    std::vector<std::string> flags;
    std::string status;  // of the company block; "" for none
    std::string failed;
    std::string excerpt;  // what follows the FAILED line
  };
  const std::string timeoutHint =
      "Most likely causes, in order:\n"
      "  1. A dialog or prompt is open on the Tally window. Tally will not answer the gateway until someone "
      "dismisses it.\n"
      "  2. The export is genuinely large. Narrow the range or raise the timeout.\n"
      "  3. Another request is still running inside Tally.\n";
  // The first row fails although the HTTP status is 200, because the answer carries a LINEERROR.
  // The excerpts keep the final CR LF, since a failed answer is shown as it came. The last row
  // gets no answer, so it has neither status nor excerpt, and its short time-out applies to each
  // of the three requests.
  const Case cases[] = {
      {{"--line-error", "Ledger not found", "--encoding", "utf8"},
       {"--encoding", "utf8"},
       "  status    HTTP 200 in Nms (931 bytes out, 178 bytes in)\n" + kClean,
       "  FAILED    Tally rejected the request: Ledger not found\n",
       "  < <ENVELOPE>\r\n  <  <HEADER>\r\n  <   <VERSION>1</VERSION>\r\n  <   <STATUS>0</STATUS>\r\n"
       "  <  </HEADER>\r\n  <  <BODY>\r\n  <   <DATA>\r\n  <    <LINEERROR>Ledger not found</LINEERROR>\r\n"
       "  <   </DATA>\r\n  <  </BODY>\r\n  < </ENVELOPE>\r\n"},
      {{"--status", "503", "--no-companies"},
       {},
       "  status    HTTP 503 in Nms (1862 bytes out, 234 bytes in)\n" + kClean,
       "  FAILED    Tally returned HTTP 503\n",
       "  < <ENVELOPE>\r\n  <  <BODY>\r\n  <   <DESC></DESC>\r\n  <   <DATA>\r\n  <    <COLLECTION>\r\n"
       "  <    </COLLECTION>\r\n  <   </DATA>\r\n  <  </BODY>\r\n  < </ENVELOPE>\r\n"},
      {{"--hang"},
       {"--timeout", "1"},
       "",
       "  FAILED    Tally at 127.0.0.1:PORT did not respond within 1s.\n" + timeoutHint,
       ""},
  };
  for (const Case& c : cases) {
    auto tally = sim(c.sim);
    ASSERT_TRUE(tally);
    Ran r = probe(*tally, c.flags);
    const std::string port = std::to_string(tally->Port());
    // The simulator's port is known only once it runs, so the table holds the word PORT and the
    // number is put in here.
    const std::string failed = std::regex_replace(c.failed, std::regex("PORT"), port);
    EXPECT_EQ(r.status, 1) << failed;
    // The empty line above the status belongs to the status: without an answer, FAILED follows the
    // request directly.
    EXPECT_EQ(block(r.out, kTitleCompanies),
              kTitleCompanies + kRequestCompanies + (c.status.empty() ? "" : "\n" + c.status) + failed + c.excerpt);
    // The simulator's fault applies to the period requests as well, so the closing line counts all
    // three.
    EXPECT_TRUE(r.out.ends_with("\n3 of 3 probes failed.\n")) << r.out;
  }
}

TEST_F(Probe, CompanySummaries) {
  const std::string note =
      "  NOTE      AltMstId/AltVchId came back empty. NATIVEMETHOD may not\n"
      "            expose them on this Tally build \xe2\x80\x94 try FETCH instead.\n"
      "            Incremental sync depends on these; record this in docs/TALLY.md.\n";
  struct Case {
    std::vector<std::string> sim;
    std::string summary;
  };
  // An id is padded to ten characters and followed by one space. The twelve-character id is
  // printed whole and pushes the rest to the right. The accented id has three characters in five
  // bytes and gets seven spaces of padding, so characters are counted, not bytes. In the last row
  // the note appears although the second company has ids; in ACleanTally, where the first company
  // has them and the second does not, there is none.
  const Case cases[] = {
      {{"--no-companies"}, "  parsed    0 companies\n"},
      {{"--company", "Solo|guid=s|alt_mst_id=0123456789AB|alt_vch_id=\xc3\xa9t\xc3\xa9", "--alt-ids", "long"},
       "  parsed    1 company\n"
       "    - Solo\n"
       "        guid=s\n"
       "        books from=20240401  last voucher=20250331\n"
       "        AltMstId=0123456789AB AltVchId=\xc3\xa9t\xc3\xa9        active=true\n"},
      {{"--company", "No Ids|guid=|alt_mst_id=|alt_vch_id=", "--company", "Ids|guid=i|alt_mst_id=1|alt_vch_id=2",
        "--books-from", "", "--active", "Ids"},
       "  parsed    2 companies\n"
       "    - No Ids\n"
       "        guid=(none)\n"
       "        books from=(none)  last voucher=20250331\n"
       "        AltMstId=(none)     AltVchId=(none)     active=false\n"
       "    - Ids\n"
       "        guid=i\n"
       "        books from=(none)  last voucher=20250331\n"
       "        AltMstId=1          AltVchId=2          active=true\n" +
           note},
  };
  for (const Case& c : cases) {
    auto tally = sim(c.sim);
    ASSERT_TRUE(tally);
    Ran r = probe(*tally);
    // The note is advice only and leaves the exit status at 0.
    EXPECT_EQ(r.status, 0) << c.summary;
    std::string companies = block(r.out, kTitleCompanies);
    size_t parsed = companies.find("  parsed");
    // Without a "parsed" line the whole block is compared, so the failure message shows what was
    // printed instead.
    EXPECT_EQ(parsed == std::string::npos ? companies : companies.substr(parsed), c.summary);
  }
}

// The repaired text of a block: its "  < " lines without the prefix.
std::string shownText(const std::string& block) {
  // Each line is taken from after the four bytes of the prefix up to its line feed, and the lines
  // are joined with single line feeds. A CR stays in, and so does the note about a cut, which
  // carries the same prefix. The result therefore has the size of the shown text, without its last
  // line feed.
  std::string text;
  size_t at = 0;
  while ((at = block.find("  < ", at)) != std::string::npos) {
    size_t end = block.find('\n', at);
    if (!text.empty()) text += '\n';
    text += block.substr(at + 4, end - at - 4);
    at = end;
  }
  return text;
}

TEST_F(Probe, LongAnswersAreCut) {
  // How long the period answer is around its value.
  auto small = sim({"--period-from", "X"});
  ASSERT_TRUE(small);
  // The one X is taken off again, which leaves 183 bytes around the value. Measuring it keeps the
  // sizes below right if the simulator's answer changes its layout.
  const size_t around = shownText(block(probe(*small).out, kTitleFrom)).size() - 1;

  // The limit itself and one byte more. With 183 bytes around it, the value is 1317 and then 1318
  // characters long. The limit applies to the decoded text: on the wire the same answer takes
  // twice as many bytes.
  for (size_t size : {1500, 1501}) {
    SCOPED_TRACE(size);
    auto tally = sim({"--period-from", std::string(size - around, 'X')});
    ASSERT_TRUE(tally);
    Ran r = probe(*tally);
    EXPECT_EQ(r.status, 0);
    const std::string from = block(r.out, kTitleFrom);
    if (size == 1500) {
      EXPECT_EQ(shownText(from).size(), 1500u);
      EXPECT_THAT(from, HasSubstr("  < </ENVELOPE>\n  parsed    XXX"));
      EXPECT_THAT(from, testing::Not(HasSubstr("more bytes")));
    } else {
      // Just the last ">" is cut off, and the note stands on a line of its own. The value is still
      // parsed from the whole answer, so the probe succeeds.
      EXPECT_THAT(from, HasSubstr("  < </ENVELOPE\n  < \xe2\x80\xa6 (1 more bytes; re-run with --raw for all of it)\n"
                                  "  parsed    XXX"));
    }
    // --raw prints it whole, with Tally's final line end.
    EXPECT_THAT(block(probe(*tally, {"--raw"}).out, kTitleFrom), HasSubstr("  < </ENVELOPE>\r\n  parsed    XXX"));
  }

  // A failed answer shows up to 4000 bytes of the raw text.
  auto failing = sim({"--status", "500", "--period-from", std::string(5000, 'X')});
  ASSERT_TRUE(failing);
  // The raw text is the 183 bytes around the value, 5000 for the value and 2 for the final CR LF,
  // 5185 in all, so 1185 are left out.
  const std::string note = "\n  < \xe2\x80\xa6 (" + std::to_string(around + 5000 + 2 - 4000) +
                           " more bytes; re-run with --raw for all of it)\n";
  Ran r = probe(*failing);
  EXPECT_EQ(r.status, 1);
  const std::string from = block(r.out, kTitleFrom);
  EXPECT_THAT(from, HasSubstr("  FAILED    Tally returned HTTP 500\n  < <ENVELOPE>\r\n"));
  // The cut falls inside the long value, so the shown text must end in X right before the note.
  EXPECT_TRUE(from.ends_with("XXXX" + note)) << from.substr(from.size() - 200);
  // 4000 bytes, then the note's line without its prefix and its own line feed.
  EXPECT_EQ(shownText(from).size(), 4000 + 1 + note.size() - 6);
}

TEST_F(Probe, DefaultsAndFlagErrors) {
  // No settings and no flags: the settings' defaults.
  Process p({"probe"}, {{"QUILLMERE_TALLY_AGENT_DIR", dir_.Path().string()}});
  // Only the heading is awaited. What follows it depends on whether something answers on port 9000
  // of this computer.
  ASSERT_TRUE(p.WaitForStdout("  company   (none)\n", 30s));
  EXPECT_THAT(p.Stdout(), testing::StartsWith(heading("127.0.0.1:9000", "utf16le", "180s", "(none)")));

  const std::string listing =
      "Usage of probe:\n"
      "  -encoding string\n"
      "    \tutf16le or utf8 (default: from settings)\n"
      "  -host string\n"
      "    \tTally host (default: from settings)\n"
      "  -port int\n"
      "    \tTally port (default: from settings)\n"
      "  -raw\n"
      "    \tprint the full raw response body\n"
      "  -timeout int\n"
      "    \tseconds to wait (default: from settings)\n";
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string err;
  };
  // Asking for help gives status 0, a wrong flag 2, and both print the listing on stderr. Parsing
  // stops at --help, so the unknown flag after it goes unnoticed. The messages name a flag with
  // one dash even when two were typed.
  const Case cases[] = {
      {{"-h"}, 0, listing},
      {{"--raw", "--help", "--nonsense"}, 0, listing},
      {{"--port", "ninety"}, 2, "invalid value \"ninety\" for flag -port: parse error\n" + listing},
      {{"--verbose"}, 2, "flag provided but not defined: -verbose\n" + listing},
      {{"--raw=maybe"}, 2, "invalid boolean value \"maybe\" for -raw: parse error\n" + listing},
      {{"--host"}, 2, "flag needs an argument: -host\n" + listing},
      {{"---host=x"}, 2, "bad flag syntax: ---host=x\n" + listing},
  };
  for (const Case& c : cases) {
    Ran r = probe(c.flags);
    EXPECT_EQ(r.status, c.status) << c.err;
    // Nothing on stdout, not even the heading, shows that the flags are checked before the probe
    // begins its work.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Calls the text helpers directly, without starting the executable, for edge cases that are hard
// to bring about through an answer.
TEST(ProbeText, IndentAndTruncate) {
  using probe::indent, probe::orNone, probe::truncate;
  EXPECT_EQ(indent("", "  > "), "  > ");
  EXPECT_EQ(indent("\n\n", "  > "), "  > ");
  // Line feeds at the end are dropped, while an empty line inside the text keeps its prefix. A CR
  // is not a line end here and stays.
  EXPECT_EQ(indent("a\n\nb\r\n\n", "> "), "> a\n> \n> b\r");
  EXPECT_EQ(truncate("abc", 3), "abc");
  // A text as long as the limit is left alone; one byte more brings the note, which states how
  // many bytes were left out, here 4 - 3 = 1.
  EXPECT_EQ(truncate("abcd", 3), "abc\n\xe2\x80\xa6 (1 more bytes; re-run with --raw for all of it)");
  // Bytes are counted, so a cut may split a character.
  EXPECT_EQ(truncate("\xc3\xa9\xc3\xa9", 3),
            "\xc3\xa9\xc3\n\xe2\x80\xa6 (1 more bytes; re-run with --raw for all of it)");
  EXPECT_EQ(orNone(""), "(none)");
  EXPECT_EQ(orNone("x"), "x");
}

}  // namespace

}  // namespace cmd
