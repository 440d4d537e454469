#include "engine/events.h"

#ifndef _WIN32
#include <poll.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "text/utf8.h"

namespace quibbet {
namespace {

std::mutex _out_lock;
std::function<void(const std::string&)> _sink;  // guarded by _out_lock
bool _closed = false;                            // guarded by _out_lock

// Writes all of `line` to standard output, straight to the descriptor: no stdio buffer holds a part
// of it, so ending the process never has to flush (or wait for) anything. False when the write fails.
bool _write_out(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
#ifndef _WIN32
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // a shell may hand us a non-blocking pipe
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
#endif
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void _write_string(std::string& out, std::string_view raw) {
  const std::string valid = make_valid_utf8(raw);
  out += '"';
  for (unsigned char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void _write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no spelling for these; null is what readers cope with
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  out += s;
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void _write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: _write_double(out, v.get<double>()); break;
    case Json::value_t::string: _write_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        _write(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        _write_string(out, key);
        out += ": ";
        _write(out, item);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded values never appear in events
  }
}

}  // namespace

std::string event_line(const Json& event) {
  std::string out;
  _write(out, event);
  return out;
}

Json event(std::string_view type) {
  Json e = Json::object();
  e["type"] = std::string(type);
  return e;
}

void emit(const Json& event) {
  std::string line = event_line(event);
  line += '\n';
  std::lock_guard<std::mutex> lock(_out_lock);
  if (_closed) return;
  if (_sink) {
    _sink(line);
    return;
  }
  // The shell has closed its end (or the stream broke): nobody will read another event, so the
  // engine ends as it does at the end of its input.
  if (!_write_out(line)) ::_exit(0);
}

void close_events() {
  std::lock_guard<std::mutex> lock(_out_lock);
  _closed = true;
}

void set_event_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(_out_lock);
  _sink = std::move(sink);
}

}  // namespace quibbet
