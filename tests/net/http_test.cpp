// The HTTP client against a loopback server that answers with canned bytes: the body cap, which
// redirects and proxies a request may take, and callbacks that fail.
#include "net/http.h"
#include "fakes/scoped_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quibbet {
namespace {

using namespace std::chrono_literals;

// Answers every connection with what `reply` makes of the request line (one request a connection).
class Server {
 public:
  explicit Server(std::function<std::string(const std::string& request_line)> reply)
      : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Connections accepted so far.
  size_t connections() const { return connections_; }

  // The request lines ("GET /path HTTP/1.1") so far.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(line);
      }
      const std::string answer = reply_(line);
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client hung up
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(LocalRequests, KeepBodiesUpToTheCap) {
  struct Case {
    const char* name;
    size_t size;
    bool answered;
  };
  const Case cases[] = {
      {"empty", 0, true},
      {"exactly the cap", HTTP_MAX_BODY, true},
      {"one byte over the cap", HTTP_MAX_BODY + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'x');
    Server server([&](const std::string&) { return ok(body); });
    for (const bool post : {false, true}) {
      const auto answer = post ? http_post_json(server.url(), "{}", 10s) : http_get(server.url(), 10s);
      ASSERT_EQ(answer.has_value(), c.answered) << (post ? "POST" : "GET");
      if (answer) {
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body.size(), c.size);
      }
    }
  }
}

TEST(LocalRequests, AnswerARedirectWithItselfAndTakeNoProxy) {
  Server elsewhere([](const std::string&) { return ok("elsewhere"); });
  Server server([&](const std::string&) { return redirect(elsewhere.url("/moved")); });
  Server proxy([](const std::string&) { return ok("from the proxy"); });
  testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env.set(name, proxy.url());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);

  const auto answer = http_get(server.url("/models"), 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /models HTTP/1.1"});
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(proxy.requests().empty());

  // A request that allows the environment's proxy does go through it, so the proxy above was in reach.
  HttpRequest through;
  through.url = server.url("/models");
  const HttpResult result = http_request(through);
  EXPECT_TRUE(result.completed) << result.error;
  EXPECT_EQ(result.body, "from the proxy");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Requests, FollowRedirectsOnlyToAllowedSchemes) {
  Server target([](const std::string&) { return ok("the file"); });
  // The same bytes in a local file, which a followed file:// redirect would deliver.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quibbet-http-" + std::to_string(::getpid()));
  std::ofstream(file) << "the file";
  struct Case {
    const char* name;
    bool https;            // the request allows https
    std::string location;  // where the first answer points
    bool followed;
  };
  const Case cases[] = {
      {"http to http", false, target.url("/blob"), true},
      {"http only, redirect to https", false, "https://127.0.0.1:" + std::to_string(target.port()) + "/blob",
       false},
      {"http and https, redirect to a local file", true, "file://" + file.string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = target.connections();
    Server server([&](const std::string&) { return redirect(c.location); });
    HttpRequest request;
    request.url = server.url("/resolve");
    request.https = c.https;
    request.max_redirects = 10;
    request.total_timeout = 5s;  // a TLS hello to the plain server would wait for an answer
    std::string received;
    request.body_sink = [&](long, std::string_view data) {
      received.append(data);
      return true;
    };
    const HttpResult result = http_request(request);
    EXPECT_EQ(result.completed, c.followed) << result.error;
    EXPECT_EQ(received, c.followed ? "the file" : "");
    if (!c.followed) {
      EXPECT_EQ(target.connections(), before) << "the target was contacted";
    }
  }
  std::filesystem::remove(file);
}

TEST(Requests, CallbackThatThrowsEndsTheExchange) {
  Server server([](const std::string&) { return ok(std::string(1 << 20, 'x')); });
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> arm;
  };
  const Case cases[] = {
      {"body sink",
       [](HttpRequest& r) { r.body_sink = [](long, std::string_view) -> bool { throw std::bad_alloc(); }; }},
      {"progress",
       [](HttpRequest& r) { r.progress = [](long long) -> bool { throw std::runtime_error("no"); }; }},
      {"body sink declines",
       [](HttpRequest& r) { r.body_sink = [](long, std::string_view) { return false; }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = server.url();
    c.arm(request);
    const HttpResult result = http_request(request);
    EXPECT_FALSE(result.completed);
    EXPECT_FALSE(result.error.empty());
  }
}

}  // namespace
}  // namespace quibbet
