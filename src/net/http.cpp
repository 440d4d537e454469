#include "net/http.h"
#include "net/curl_library.h"
#include "text/utf8.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quibbet {
namespace {

// libcurl's entry points, loaded on the first request; throws when it cannot be loaded.
const CurlLibrary& curl() {
  std::string why;
  const CurlLibrary* library = curl_library(why);
  if (!library) throw std::runtime_error(why);
  return *library;
}

// One libcurl request handle and the header list it sends, released together.
class Easy {
 public:
  explicit Easy(const CurlLibrary& curl) : curl_(curl), handle_(curl.easy_init()) {
    if (!handle_) throw std::runtime_error("libcurl could not start");
  }
  ~Easy() {
    curl_.easy_cleanup(handle_);
    curl_.slist_free_all(headers_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return handle_; }
  // Adds a request header line; the list is handed to libcurl by send_headers.
  void add_header(const std::string& line) {
    if (curl_slist* list = curl_.slist_append(headers_, line.c_str())) headers_ = list;
  }
  void send_headers() {
    if (headers_) curl_.easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  }

 private:
  const CurlLibrary& curl_;
  CURL* handle_;
  curl_slist* headers_ = nullptr;
};

// What the callbacks below share for one request.
struct Exchange {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpResult* result = nullptr;
};

// The libcurl callbacks below let no exception unwind through libcurl's C frames: a failure ends the
// exchange (returning less than was offered, or non-zero from the progress callback).

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    if (x->request->body_sink) {
      long status = 0;
      x->curl->easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
      return x->request->body_sink(status, std::string_view(data, n)) ? n : 0;
    }
    std::string& body = x->result->body;
    if (body.size() > x->request->max_body || n > x->request->max_body - body.size()) return 0;
    body.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  try {
    auto& headers = x->result->headers;
    if (line.rfind("HTTP/", 0) == 0) {
      headers.clear();  // a new response: the previous one was a redirect or an interim answer
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers[ascii_lower(line.substr(0, colon))] = std::string(trim_ascii(line.substr(colon + 1)));
    }
  } catch (...) {
    return 0;
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) noexcept {
  auto* x = static_cast<Exchange*>(user);
  try {
    return x->request->progress(static_cast<long long>(now)) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace

HttpResult http_request(const HttpRequest& request) {
  const CurlLibrary& curl = quibbet::curl();
  Easy easy(curl);
  CURL* c = easy.get();
  HttpResult result;
  Exchange exchange{&curl, c, &request, &result};

  curl.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on many threads
  const char* schemes = request.https ? "http,https" : "http";
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes);
  curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  if (request.max_redirects > 0)
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  if (!request.environment_proxy) curl.easy_setopt(c, CURLOPT_PROXY, "");
  if (!request.user_agent.empty()) curl.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());

  if (request.connect_timeout.count() > 0)
    curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    curl.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }

  if (request.method == HttpMethod::head) curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.method == HttpMethod::post) {
    // Never a null pointer here: libcurl would read the body from stdin instead.
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  for (const auto& line : request.headers) easy.add_header(line);
  easy.send_headers();
  const std::string range = std::to_string(request.range_from) + "-";
  if (request.range_from > 0) curl.easy_setopt(c, CURLOPT_RANGE, range.c_str());

  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  if (request.keep_headers) {
    curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  }
  if (request.progress) {
    curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl.easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
  }
  char error[CURL_ERROR_SIZE] = "";
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl.easy_perform(c);
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  result.completed = rc == CURLE_OK;
  if (!result.completed) result.error = *error ? error : curl.easy_strerror(rc);
  return result;
}

namespace {

std::optional<HttpResponse> request_local(HttpRequest request, std::chrono::milliseconds timeout) {
  // Plain HTTP to the local server only: no other scheme, no redirect anywhere, and no proxy, which
  // could not reach our loopback server.
  request.https = false;
  request.max_redirects = 0;
  request.environment_proxy = false;
  request.connect_timeout = request.total_timeout = std::max(timeout, std::chrono::milliseconds(1));
  request.max_body = HTTP_MAX_BODY;
  HttpResult result;
  try {
    result = http_request(request);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // libcurl could not start
  }
  if (!result.completed) return std::nullopt;
  return HttpResponse{result.status, std::move(result.body)};
}

}  // namespace

std::optional<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  return request_local(std::move(request), timeout);
}

std::optional<HttpResponse> http_post_json(const std::string& url, const std::string& body,
                                           std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.method = HttpMethod::post;
  request.body = body;
  // Without "Expect:", curl holds a larger body back for up to a second waiting for "100 Continue".
  request.headers = {"Content-Type: application/json", "Expect:"};
  return request_local(std::move(request), timeout);
}

}  // namespace quibbet
