// Whether anything listens at the address of a local server, asked with a bare TCP connection: a
// check of the local AI server at every start then needs no HTTP library when no server runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quibbet {

struct NumericAddress {
  std::string host;  // a literal IPv4 or IPv6 address (without brackets)
  int port = 80;

  bool operator==(const NumericAddress&) const = default;
};

// The host and port of a plain "http://" address whose host is written as an IP address: a dotted
// IPv4 address or a bracketed IPv6 one, then an optional ":port" (80 when none; 1-65535), then
// nothing or a path. Nothing for any other address (names, other schemes, user info, a bad port):
// those are never looked up here. Pure; the address itself is checked by the connection.
std::optional<NumericAddress> numeric_http_address(std::string_view url);

enum class Listening {
  no,       // the connection was refused, or not answered within the time-out
  yes,      // it was accepted (and closed again at once)
  unknown,  // not asked: an address numeric_http_address does not read, a system error, or a
            // platform where this check saves nothing (tcp_probe_win.cpp)
};

// Connects to the address of `url` and closes again. Waits at most `timeout`. Any thread.
Listening listening_at(std::string_view url, std::chrono::milliseconds timeout);

// The platform's part (tcp_probe_posix.cpp and its siblings): one connection to `address`.
Listening tcp_listening(const NumericAddress& address, std::chrono::milliseconds timeout);

}  // namespace quibbet
