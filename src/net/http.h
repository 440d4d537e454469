// The one HTTP client of the program, over libcurl: short requests to the local AI server on the
// loopback interface (http_get, http_post_json) and the model downloads from the hub (http_request
// with a body sink, progress, a range and redirects). libcurl is loaded and set up here, once, on the
// first request of any thread (curl_library.h); no other part of the program calls libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// The most of an answer's body that is kept in memory (far above any real answer of the local server);
// a longer answer counts as a broken exchange.
constexpr size_t HTTP_MAX_BODY = 4 * 1024 * 1024;

// ---- One request, every option ---------------------------------------------------------------------

enum class HttpMethod { get, head, post };

struct HttpRequest {
  std::string url;
  HttpMethod method = HttpMethod::get;
  std::string_view body;             // sent with post; must outlive the call
  std::vector<std::string> headers;  // extra request header lines ("Name: value"; "Name:" drops one)
  std::string user_agent;            // none is sent when empty

  // Schemes fetched, for the request and for any redirect: plain http only, or http and https.
  bool https = false;
  // Redirects followed (at most this many); 0 answers a redirect with the redirect itself.
  int max_redirects = 0;
  // Whether a proxy from the environment (http_proxy, ...) may carry the request.
  bool environment_proxy = true;

  // Zero leaves libcurl's default: 300 s to connect, no bound on the whole exchange.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // The exchange is given up when fewer than `low_speed_bytes` a second arrive for `low_speed_time`
  // (off when either is zero).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};

  // Asks for the bytes from this offset to the end (a "Range: bytes=N-" header) when above zero.
  long long range_from = 0;

  // Keeps the header fields of the last response (a redirect's are replaced by the next answer's)
  // in HttpResult::headers.
  bool keep_headers = false;
  // Receives the body in pieces with the status of the response they belong to; returning false ends
  // the exchange as failed. Without a sink the body is kept in HttpResult::body, up to `max_body`
  // bytes: a longer body ends the exchange as failed.
  std::function<bool(long status, std::string_view data)> body_sink;
  size_t max_body = HTTP_MAX_BODY;
  // Told the body bytes received so far by this request, now and then; returning false ends the
  // exchange as failed.
  std::function<bool(long long received)> progress;
};

struct HttpResult {
  bool completed = false;                      // the exchange ran to its end (whatever the status)
  long status = 0;                             // status of the last response; 0 when none came
  std::string error;                           // why it did not complete, readable
  std::string body;                            // without a body sink
  std::map<std::string, std::string> headers;  // keep_headers: lower-case name -> value, trimmed
};

// Runs one request to its end and blocks meanwhile. An exception from a sink or the progress callback
// ends the exchange as failed, as returning false does. Throws std::runtime_error only when libcurl
// cannot be loaded or cannot start a request at all. Any thread; no shared state.
HttpResult http_request(const HttpRequest& request);

// ---- The local AI server ---------------------------------------------------------------------------

struct HttpResponse {
  long status = 0;   // the HTTP status code
  std::string body;  // the body as received
};

// One request and its whole response. `timeout` bounds the connection and, separately, the whole
// exchange from start to the last byte: a server that accepts and then stalls is given up on once
// `timeout` has passed. Nothing when the server cannot be reached, does not answer in time or
// breaks the exchange (or sends more than HTTP_MAX_BODY); only http:// addresses are fetched and no
// redirect is followed. An HTTP error status is a response like any other. Proxies from the
// environment are never used (the server is local). Any thread; no shared state.
std::optional<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout);

// POSTs `body` with the header Content-Type: application/json.
std::optional<HttpResponse> http_post_json(const std::string& url, const std::string& body,
                                           std::chrono::milliseconds timeout);

}  // namespace quibbet
