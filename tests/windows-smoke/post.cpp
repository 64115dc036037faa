// post <url>: posts a short body with the Windows libcurl and prints what
// happened. Exits 0 only when the answer was 200, the connection hook fired
// once, TLS is Schannel with no built-in CA file or folder, and HTTP and
// HTTPS are the only protocols.
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

int countConnections(void* counter, char*, char*, int, int) {
  ++*static_cast<int*>(counter);
  return CURL_PREREQFUNC_OK;
}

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

  const std::string body = "posted from wine";
  std::string answer;
  int connections = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, countConnections);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &connections);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_global_cleanup();

  std::printf("result: %s; status %ld; connection hook fired %d time(s); answer: %s\n", curl_easy_strerror(rc), status,
              connections, answer.c_str());
  return built_right && rc == CURLE_OK && status == 200 && connections == 1 ? 0 : 1;
}
