// The bare connection that tells whether a local server listens before any HTTP library is loaded:
// which addresses it reads (never a name to look up), and its three answers against real sockets.
#include "net/tcp_probe.h"
#include "http/loopback_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace quibbet {
namespace {

using namespace std::chrono_literals;

TEST(NumericHttpAddress, ReadsLiteralAddressesAndNothingThatWouldNeedALookup) {
  struct Case {
    const char* url;
    std::optional<NumericAddress> want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1234", NumericAddress{"127.0.0.1", 1234}},
      {"http://127.0.0.1", NumericAddress{"127.0.0.1", 80}},
      {"http://127.0.0.1:1234/api/v0/models", NumericAddress{"127.0.0.1", 1234}},
      {"http://127.0.0.1/v1", NumericAddress{"127.0.0.1", 80}},
      {"http://[::1]:8080", NumericAddress{"::1", 8080}},
      {"http://[::1]", NumericAddress{"::1", 80}},
      {"http://10.1.2.3:65535", NumericAddress{"10.1.2.3", 65535}},
      // Names are never looked up here, whatever they would resolve to.
      {"http://localhost:1234", std::nullopt},
      {"http://127.0.0.1.example.org:1234", std::nullopt},
      {"http://1234", std::nullopt},
      {"http://127.0.0:1234", std::nullopt},
      {"http://127..0.1:1234", std::nullopt},
      {"http://1270.0.0.1:1234", std::nullopt},
      {"http://user@127.0.0.1:1234", std::nullopt},
      {"http://[::1:1234", std::nullopt},
      {"http://[]:1234", std::nullopt},
      {"http://[fe80::1%eth0]:1234", std::nullopt},
      {"http://[::1]x:1234", std::nullopt},
      // Other schemes and broken ports.
      {"https://127.0.0.1:1234", std::nullopt},
      {"127.0.0.1:1234", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:123456", std::nullopt},
      {"http://127.0.0.1:12a4", std::nullopt},
      {"http://127.0.0.1:-1", std::nullopt},
      {"http://[::1]:", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = numeric_http_address(c.url);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.url;
    }
  }
}

// A loopback port that is bound but not listening: a connection there is refused, and no other
// program can take the port while the socket is held.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ListeningAt, TellsAServerFromAClosedPortAndAsksNothingItCannotRead) {
  testing::LoopbackServer server([](const testing::LoopbackRequest&) { return std::string(); });
  ClosedPort closed;
  EXPECT_EQ(listening_at(server.url(), 5s), Listening::yes);
  EXPECT_EQ(listening_at(server.url("/api/v0/models"), 5s), Listening::yes);
  EXPECT_EQ(listening_at(closed.url(), 5s), Listening::no);
  // A name is not looked up, so nothing can be said.
  EXPECT_EQ(listening_at("http://localhost:" + server.url().substr(server.url().rfind(':') + 1), 5s),
            Listening::unknown);
  // An address in the form but no address at all (a part above 255).
  EXPECT_EQ(listening_at("http://127.0.0.256:1234", 5s), Listening::unknown);
}

}  // namespace
}  // namespace quibbet
