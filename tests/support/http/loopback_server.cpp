#include "http/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace quibbet::testing {
namespace {

std::string lower_case(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool send_all(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL makes a peer that already closed show up as an error return here, instead of a
    // SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;  // the client hung up
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string LoopbackRequest::line() const { return head.substr(0, head.find("\r\n")); }

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
  const std::string wanted = lower_case(std::string(name));
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // the request line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || lower_case(line.substr(0, colon)) != wanted) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    // Only spaces are skipped: "Content-Length:  12" gives "12", and a header with nothing after
    // the colon gives an empty string rather than none.
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return std::nullopt;
}

std::string http_answer(const std::string& status, const std::string& headers, const std::string& body,
                        bool head_only) {
  // Content-Length always counts `body`, even when head_only drops it, so a HEAD answer announces
  // the length of the body a GET would get.
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + (head_only ? "" : body);
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the value-initialisation, so the kernel picks a free port, which
  // getsockname reads back below.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so a handler in pause() cannot check the flag and then miss the notify that
    // follows.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // The acceptor is joined before workers_ is taken, so no worker can be added after the swap.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> LoopbackServer::request_lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool LoopbackServer::pause(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, wait, [this] { return stopping_.load(); });
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

bool LoopbackServer::read_more(int fd, std::string& data) {
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (!stopping_) {
    // The 100 ms timeout lets an idle connection notice stopping_; a poll timeout or error just
    // loops again.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

void LoopbackServer::serve(int fd) {
  std::string data;
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, data)) return;
  LoopbackRequest request;
  // head keeps the CRLF that ends the last header but not the blank line; the body starts four
  // bytes past head_end.
  request.head = data.substr(0, head_end + 2);
  std::istringstream request_line(request.line());
  request_line >> request.method >> request.path;
  size_t length = 0;
  if (auto value = request.header("content-length")) length = std::stoul(*value);
  const auto expect = request.header("expect");
  // The interim 100 Continue goes out only while body bytes are still missing, so a client that
  // sent everything at once gets none.
  if (expect && lower_case(*expect) == "100-continue" && data.size() - (head_end + 4) < length &&
      !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return;
  while (data.size() - (head_end + 4) < length)
    if (!read_more(fd, data)) return;
  request.body = data.substr(head_end + 4, length);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the handler runs, so request_lines() already lists a request whose handler
    // is still waiting.
    lines_.push_back(request.line());
  }

  const std::string answer = handler_(request);
  if (!answer.empty()) send_all(fd, answer);
  ::shutdown(fd, SHUT_WR);
  // Let the client read the whole answer before the socket goes (closing with its bytes unread
  // could reset the connection under them).
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  if (::poll(&p, 1, 1000) > 0) (void)!::recv(fd, buf, sizeof buf, 0);
}

}  // namespace quibbet::testing
