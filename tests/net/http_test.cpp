// The HTTP client against a loopback server that answers with canned bytes: the body cap, which
// redirects and proxies a request may take, and callbacks that fail.
#include "net/http.h"
#include "fakes/scoped_env.h"
#include "http/loopback_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace quibbet {
namespace {

using namespace std::chrono_literals;

using testing::LoopbackRequest;
using Server = testing::LoopbackServer;

// Content-Length matches the body and the connection closes, so the client knows exactly where the
// body ends; for example, ok("abc") sends "Content-Length: 3" followed by "abc".
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A 302 with an empty body, so the only thing that changes between tests is whether the client
// goes on to Location.
std::string redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The sizes bracket HTTP_MAX_BODY. A body of exactly the cap comes back whole, and one byte more
// gives no answer at all from both GET and POST, rather than a shortened body.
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
    // One server per case answers every request with the same body, so the GET and the POST are
    // checked against identical bytes.
    Server server([&](const LoopbackRequest&) { return ok(body); });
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

// Every proxy variable points at `proxy`, so the local helpers would reach it if they took any
// proxy. Instead, the 302 itself must be the answer and neither `elsewhere` nor `proxy` may see a
// request.
TEST(LocalRequests, AnswerARedirectWithItselfAndTakeNoProxy) {
  Server elsewhere([](const LoopbackRequest&) { return ok("elsewhere"); });
  Server server([&](const LoopbackRequest&) { return redirect(elsewhere.url("/moved")); });
  Server proxy([](const LoopbackRequest&) { return ok("from the proxy"); });
  testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env.set(name, proxy.url());
  // Both no_proxy spellings are cleared so that no exemption in the environment can keep a proxy
  // away from the loopback address.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);

  const auto answer = http_get(server.url("/models"), 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /models HTTP/1.1"});
  EXPECT_TRUE(elsewhere.request_lines().empty());
  EXPECT_TRUE(proxy.request_lines().empty());

  // A request that allows the environment's proxy does go through it, so the proxy above was in reach.
  HttpRequest through;
  through.url = server.url("/models");
  const HttpResult result = http_request(through);
  EXPECT_TRUE(result.completed) << result.error;
  EXPECT_EQ(result.body, "from the proxy");
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

TEST(Requests, FollowRedirectsOnlyToAllowedSchemes) {
  Server target([](const LoopbackRequest&) { return ok("the file"); });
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
    // Connections are counted before each case because `target` lives across all cases; a refused
    // redirect must add none, even a TLS hello to its port.
    const size_t before = target.connections();
    Server server([&](const LoopbackRequest&) { return redirect(c.location); });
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
    // Refusing must happen before connecting, not after a failed exchange with the target.
    if (!c.followed) {
      EXPECT_EQ(target.connections(), before) << "the target was contacted";
    }
  }
  std::filesystem::remove(file);
}

// A 1 MiB body makes sure the sink and progress callbacks run during the transfer. A thrown
// bad_alloc, a thrown runtime_error and a plain false must each end the exchange as not completed
// with an error text.
TEST(Requests, CallbackThatThrowsEndsTheExchange) {
  Server server([](const LoopbackRequest&) { return ok(std::string(1 << 20, 'x')); });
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
