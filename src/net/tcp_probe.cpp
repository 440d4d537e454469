#include "net/tcp_probe.h"

namespace quibbet {

std::optional<NumericAddress> numeric_http_address(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));  // the authority: host and port
  NumericAddress address;
  std::string_view port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = rest.substr(1, close - 1);
    // Only the characters of an IPv6 literal pass here; whether they form a real address is left
    // to the connection.
    if (address.host.empty() || address.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return std::nullopt;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const size_t colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    // Four dotted decimal parts: anything else may be a name, which is never looked up here.
    int parts = 0;
    size_t digits = 0;
    for (const char c : address.host) {
      if (c == '.') {
        if (digits == 0) return std::nullopt;
        ++parts;
        digits = 0;
      } else if (c >= '0' && c <= '9' && digits < 3) {
        ++digits;
      } else {
        return std::nullopt;
      }
    }
    // Exactly three dots and a non-empty last part: "1.2.3" stops with two parts, and "1.2.3."
    // with no last digits.
    if (parts != 3 || digits == 0) return std::nullopt;
  }
  if (rest.find(':') != std::string_view::npos && port.empty()) return std::nullopt;  // "host:" alone
  if (!port.empty()) {
    // Five digits at most keeps stoi from overflowing; the range check then refuses "0" and
    // "65536".
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    address.port = std::stoi(std::string(port));
    if (address.port < 1 || address.port > 65535) return std::nullopt;
  }
  return address;
}

Listening listening_at(std::string_view url, std::chrono::milliseconds timeout) {
  const std::optional<NumericAddress> address = numeric_http_address(url);
  return address ? tcp_listening(*address, timeout) : Listening::unknown;
}

}  // namespace quibbet
