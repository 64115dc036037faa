// One libcurl handle posting a body, with what the smoke check looks at:
// the outcome, the connection hook's calls and the connections made.
#pragma once

#include <curl/curl.h>

#include <string>

namespace smoke {

inline size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

inline int countConnections(void* counter, char*, char*, int, int) {
  ++*static_cast<int*>(counter);
  return CURL_PREREQFUNC_OK;
}

struct Posted {
  CURLcode rc = CURLE_OK;
  long status = 0;
  int hooks = 0;      // calls of the connection hook: one per request that got a connection
  long connects = 0;  // new connections made
  std::string answer;
};

// Posts body to url on one handle, `times` times, so a kept connection shows.
inline Posted post(const std::string& url, const std::string& body, int times = 1) {
  Posted p;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, countConnections);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &p.hooks);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &p.answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  for (int i = 0; i < times && p.rc == CURLE_OK; ++i) {
    p.rc = curl_easy_perform(curl);
    long made = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &made);
    p.connects += made;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &p.status);
  curl_easy_cleanup(curl);
  return p;
}

}  // namespace smoke
