// The Windows libraries, linked statically into one exe and run under Wine:
// zlib's gzip written and read back, the header-only fmt and nlohmann-json,
// and libcurl with Schannel talking to a cpp-httplib server over Winsock.
#include "curl_post.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using smoke::post;
using smoke::Posted;
using ::testing::HasSubstr;

// Returns the unpacked text, or a short message in its place on failure, so the caller's
// comparison shows the reason. size must be at least the unpacked length, because the output
// buffer never grows.
std::string gunzip(const std::string& gz, size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "inflateInit2 failed";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH the whole input must unpack in this one call. Truncated data or too small a
  // buffer gives a code other than Z_STREAM_END.
  int rc = inflate(&z, Z_FINISH);
  // Ended before rc is checked, so the failure path frees the state too; total_out stays readable
  // in z.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return fmt::format("inflate: {}", rc);
  out.resize(z.total_out);
  return out;
}

TEST(Libraries, ZlibGzipRoundTrip) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += fmt::format("<ENVELOPE><ROW>{}</ROW></ENVELOPE>\n", i);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Asked after deflateInit2 because the bound depends on the stream's settings. A buffer this
  // large lets a single deflate call finish.
  std::string gz(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  ASSERT_GT(gz.size(), 0u);
  EXPECT_LT(gz.size(), text.size() / 4);
  EXPECT_EQ(gunzip(gz, text.size()), text);
}

TEST(Libraries, HeaderOnlyFmtAndJson) {
  // 2.25 is exact in binary, so one decimal is a tie, which goes to the even digit: 2.2, not 2.3.
  EXPECT_EQ(fmt::format("{:>5}|{}|{:.1f}", 42, "x", 2.25), "   42|x|2.2");
  auto doc = nlohmann::json::parse(R"({"b":[1,2],"a":"\u00e9"})");
  EXPECT_EQ(doc["b"][1], 2);
  // Keys come out sorted, whatever their order in the input, and the escape comes out as the UTF-8
  // letter.
  EXPECT_EQ(doc.dump(), R"({"a":"é","b":[1,2]})");
  std::expected<int, std::string> fine = 7;
  EXPECT_EQ(fine.value_or(0), 7);
}

// Runs an echo server on a thread of its own for each test. thread_ is declared after server_, so
// it is destroyed, and joined, while the server still exists.
class CurlToHttplib : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("echo:" + req.body, "text/plain");
    });
    // Bound before the thread starts, so port_ is set by the time url() reads it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that is already running.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(server_.is_running());
  }
  // Makes listen_after_bind return; without it the join in thread_'s destructor would wait
  // forever.
  void TearDown() override { server_.stop(); }

  std::string url(const char* path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(CurlToHttplib, PostsAreAnsweredOverOneKeptConnection) {
  Posted p = post(url("/echo"), "tally", 2);
  EXPECT_EQ(p.rc, CURLE_OK) << curl_easy_strerror(p.rc);
  EXPECT_EQ(p.status, 200);
  // collect appends and post never clears the string between rounds, so both answers stand end to
  // end.
  EXPECT_EQ(p.answer, "echo:tallyecho:tally");
  EXPECT_EQ(p.connects, 1) << "the second post reuses the first connection";
  EXPECT_EQ(p.hooks, 2) << "the hook fires before each request, on a new or a reused connection";
}

TEST_F(CurlToHttplib, RefusedConnectionNeverReachesTheHook) {
  std::string closed = url("/echo");
  server_.stop();
  // Waits until the server thread has left its listen loop, so the post cannot meet a server still
  // shutting down.
  thread_.join();
  Posted p = post(closed, "never sent");
  EXPECT_EQ(p.rc, CURLE_COULDNT_CONNECT) << curl_easy_strerror(p.rc);
  EXPECT_EQ(p.connects, 0);
  EXPECT_EQ(p.hooks, 0);
}

// What the agent relies on, read from the library's own feature list, so
// that a change of the build recipe cannot drop one unnoticed.
TEST(Libraries, CurlIsTheSchannelHttpOnlyBuild) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_THAT(info->ssl_version, HasSubstr("Schannel"));
  EXPECT_EQ(info->cainfo, nullptr);
  EXPECT_EQ(info->capath, nullptr);
  EXPECT_TRUE(info->features & CURL_VERSION_ASYNCHDNS) << "threaded resolver: cancellable name look-ups";
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ) << "zlib: gzip answers from Tally";
  EXPECT_TRUE(info->features & CURL_VERSION_SSPI) << "SSPI: proxy sign-in with the Windows account";
  std::vector<std::string> protocols;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols.emplace_back(*p);
  // Order is free here, while checkBuild in post.cpp compares the joined string "http https"
  // exactly.
  EXPECT_THAT(protocols, testing::UnorderedElementsAre("http", "https"));
}

}  // namespace
