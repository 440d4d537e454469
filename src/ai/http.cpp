#include "ai/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quibbet {
namespace {

// The body of an answer as it arrives, up to HTTP_MAX_BODY bytes. Returning less than was offered
// makes libcurl end the exchange with an error. No exception may unwind through libcurl's C frames.
size_t _collect(char* data, size_t size, size_t count, void* user) noexcept {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (n > HTTP_MAX_BODY - body->size()) return 0;
  try {
    body->append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

std::optional<HttpResponse> _perform(const std::string& url, const std::string* post_body,
                                     std::chrono::milliseconds timeout) {
  // curl_global_init is not safe to race with other threads' first requests.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  CURL* c = curl.get();
  HttpResponse response;
  const long ms = static_cast<long>(timeout.count() > 0 ? timeout.count() : 1);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on many threads
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // a proxy cannot reach our loopback server
  // Plain HTTP to the local server only: no other scheme, and no redirect anywhere.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (post_body) {
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    // Without this, curl holds a larger body back for up to a second waiting for "100 Continue".
    h = curl_slist_append(h, "Expect:");
    headers.reset(h);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

std::optional<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout) {
  return _perform(url, nullptr, timeout);
}

std::optional<HttpResponse> http_post_json(const std::string& url, const std::string& body,
                                           std::chrono::milliseconds timeout) {
  return _perform(url, &body, timeout);
}

}  // namespace quibbet
