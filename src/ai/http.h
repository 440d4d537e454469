// A small HTTP client for the local AI server on the loopback interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quibbet {

// The most of an answer's body that is read (far above any real answer of the local server); a
// longer answer counts as a broken exchange.
constexpr size_t HTTP_MAX_BODY = 4 * 1024 * 1024;

struct HttpResponse {
  long status = 0;   // the HTTP status code
  std::string body;  // the body as received
};

// One request and its whole response. `timeout` bounds the connection and, separately, the whole
// exchange from start to the last byte: a server that accepts and then stalls is given up on once
// `timeout` has passed. Nothing when the server cannot be reached, does not answer in time or
// breaks the exchange (or sends more than HTTP_MAX_BODY); only http:// addresses are fetched. An
// HTTP error status is a response like any other. Proxies from the
// environment are never used (the server is local). Any thread; no shared state.
std::optional<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout);

// POSTs `body` with the header Content-Type: application/json.
std::optional<HttpResponse> http_post_json(const std::string& url, const std::string& body,
                                           std::chrono::milliseconds timeout);

}  // namespace quibbet
