// post <url>: posts a short body with the Windows libcurl and prints what
// happened. Exits 0 only when the answer was 200 over one new connection,
// the connection hook fired before the request, TLS is Schannel with no
// built-in CA file or folder, and HTTP and HTTPS are the only protocols.
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "curl_post.h"

namespace {

bool checkBuild(const curl_version_info_data& info) {
  std::string protocols;
  for (const char* const* p = info.protocols; *p != nullptr; ++p) {
    protocols += protocols.empty() ? "" : " ";
    protocols += *p;
  }
  const char* tls = info.ssl_version != nullptr ? info.ssl_version : "none";
  std::printf("libcurl %s, TLS %s, protocols %s, CA file %s, CA folder %s\n", info.version, tls, protocols.c_str(),
              info.cainfo != nullptr ? info.cainfo : "none", info.capath != nullptr ? info.capath : "none");
  return std::string_view(tls).find("Schannel") != std::string_view::npos && protocols == "http https" &&
         info.cainfo == nullptr && info.capath == nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: post <url>\n");
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init failed\n");
    return 1;
  }
  bool built_right = checkBuild(*curl_version_info(CURLVERSION_NOW));
  smoke::Posted p = smoke::post(argv[1], "posted from wine");
  curl_global_cleanup();

  std::printf("result: %s; status %ld; connections %ld; connection hook fired %d time(s); answer: %s\n",
              curl_easy_strerror(p.rc), p.status, p.connects, p.hooks, p.answer.c_str());
  return built_right && p.rc == CURLE_OK && p.status == 200 && p.connects == 1 && p.hooks == 1 ? 0 : 1;
}
