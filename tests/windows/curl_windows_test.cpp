// The agent's own Tally requests (the probe, the page's test, the company
// list) ask for gzip: the exe must read a compressed answer as the Linux
// binary does, with the libcurl scripts/windows-deps builds.
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/http_server.h"
#include "tally/client.h"
#include "tally/envelope.h"

namespace {

using namespace std::chrono_literals;

std::string gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The probe's and the page's requests to Tally, answered compressed, and
// answered in an encoding nobody asked for: the first is read, the second
// is reported as an answer that could not be read, never as Tally being
// out of reach.
TEST(CurlWindows, TallyAnswersCompressedOrUnreadable) {
  const std::string answer = "<ENVELOPE><BODY><DATA><RESULT>1-Apr-2024</RESULT></DATA></BODY></ENVELOPE>";
  testsupport::ScriptedServer tally([&](httplib::Server& s) {
    s.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
      const bool unknown = req.body.find("unknown") != std::string::npos;
      res.set_header("Content-Encoding", unknown ? "zz" : "gzip");
      res.set_content(gzip(answer), "text/xml; charset=utf-8");
    });
  });
  auto client = tally::New("127.0.0.1", tally.Port(), "utf8", 10s, "");

  auto [resp, err] = client->Post({}, tally::SystemPeriodRequest("from"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp->Root.Unwrap({"ENVELOPE", "BODY", "DATA"}).Str("RESULT"), "1-Apr-2024");

  auto [none, unreadable] = client->Post({}, "<ENVELOPE>unknown</ENVELOPE>");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(tally::KindOf(unreadable), tally::Kind::Protocol);
  EXPECT_TRUE(unreadable.Message().starts_with("Tally at 127.0.0.1:" + std::to_string(tally.Port()) +
                                               " answered, but its answer could not be read: "))
      << unreadable.Message();
}

}  // namespace
