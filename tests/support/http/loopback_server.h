// A loopback HTTP server for tests: it accepts on 127.0.0.1 (a free port), reads each request whole
// (head, then as many body bytes as Content-Length says, answering "Expect: 100-continue"), and sends
// back whatever the handler makes of it, one request per connection. Each connection is served on a
// thread of its own, so a handler that waits (see pause) does not hold up the next request; handlers
// therefore guard their own state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quibbet::testing {

struct LoopbackRequest {
  std::string method, path;
  std::string head;  // the request line and the headers as sent, each ending in CRLF (no blank line)
  std::string body;  // byte for byte

  std::string line() const;  // "GET /path HTTP/1.1"
  // The value of the first header called `name` (any case), without leading spaces.
  std::optional<std::string> header(std::string_view name) const;
};

// A whole answer: "HTTP/1.1 STATUS", the extra `headers` (each ending in CRLF), Content-Length of
// `body`, "Connection: close", then the body unless `head_only` (the answer to a HEAD request).
std::string http_answer(const std::string& status, const std::string& headers, const std::string& body,
                        bool head_only = false);

class LoopbackServer {
 public:
  // The bytes to send back as they are (a handler may send a broken answer on purpose); empty: the
  // connection is closed unanswered. Called on the connection's thread.
  using Handler = std::function<std::string(const LoopbackRequest&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();  // stops at once, also while a handler waits in pause()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  size_t connections() const { return connections_; }  // accepted so far
  std::vector<std::string> request_lines() const;     // of every request read so far, in order

  // For handlers: sleeps up to `wait`; false when the server is stopping.
  bool pause(std::chrono::milliseconds wait);

 private:
  void accept_loop();
  void serve(int fd);
  // Reads what the socket has into `data`; false at its end or when the server stops.
  bool read_more(int fd, std::string& data);

  const Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to on stop, so the acceptor never blocks shutdown
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<std::string> lines_;    // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace quibbet::testing
