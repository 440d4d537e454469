/*
 * Builds desktop entry text: exec_value quotes a program path in two escaping passes, and
 * with_exec puts that value into an entry's Exec= line, the pair set_start_at_login combines.
 */
#include "shell/desktop_entry.h"

namespace quibbet::shell {

std::optional<std::string> exec_value(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%') return std::nullopt;
    // Example: /x$y becomes "/x\$y" here, then "/x\\$y" once the second loop doubles each
    // backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string with_exec(const std::string& entry, const std::string& exec) {
  std::string out;
  size_t at = 0;
  while (at < entry.size()) {
    size_t end = entry.find('\n', at);
    if (end == std::string::npos) end = entry.size();
    const std::string_view line(entry.data() + at, end - at);
    if (line.starts_with("Exec=")) {
      out += "Exec=" + exec;
    } else {
      out += line;
    }
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace quibbet::shell
