#include "engine/events.h"

#ifndef _WIN32
#include <poll.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "text/json_string.h"

namespace quibbet {
namespace {

// Writes all of `line` to standard output, straight to the descriptor: no stdio buffer holds a part
// of it, so ending the process never has to flush (or wait for) anything. False when the write fails.
bool write_out(const std::string& line) {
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

void write_double(std::string& out, double d) {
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

void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: write_double(out, v.get<double>()); break;
    case Json::value_t::string: write_json_string(out, v.get_ref<const std::string&>(), NonAscii::Keep); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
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
        write_json_string(out, key, NonAscii::Keep);
        out += ": ";
        write_value(out, item);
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
  write_value(out, event);
  return out;
}

namespace {

Json make(const char* type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}

const char* state_name(EngineState state) {
  switch (state) {
    case EngineState::Loading: return "loading";
    case EngineState::Ready: return "ready";
    case EngineState::Recording: return "recording";
    case EngineState::Transcribing: return "transcribing";
  }
  return "ready";
}

Json status(EngineState state) {
  Json e = make("status");
  e["state"] = state_name(state);
  return e;
}

}  // namespace

void EventWriter::write(const Json& event) {
  std::string line = event_line(event);
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  if (sink_) {
    sink_(line);
    return;
  }
  // The shell has closed its end (or the stream broke): nobody will read another event, so the
  // engine ends as it does at the end of its input.
  if (!write_out(line)) ::_exit(0);
}

void EventWriter::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

void EventWriter::loading(const std::string& detail) {
  Json e = status(EngineState::Loading);
  e["detail"] = detail;
  write(e);
}

void EventWriter::ready(const std::string& device, const std::string& hotkey) {
  Json e = status(EngineState::Ready);
  e["detail"] = device;
  e["hotkey"] = hotkey;
  write(e);
}

void EventWriter::ready() { write(status(EngineState::Ready)); }

void EventWriter::recording(RecordingMode mode) {
  Json e = status(EngineState::Recording);
  switch (mode) {
    case RecordingMode::Held: e["detail"] = nullptr; break;
    case RecordingMode::HandsFree: e["detail"] = "hands-free"; break;
    case RecordingMode::Command: e["detail"] = "command"; break;
  }
  write(e);
}

void EventWriter::transcribing(bool command) {
  Json e = status(EngineState::Transcribing);
  e["detail"] = command ? Json("command") : Json(nullptr);
  write(e);
}

void EventWriter::stopped(EngineState now, const std::string& reason) {
  Json e = status(now);
  e["detail"] = reason;
  write(e);
}

void EventWriter::nothing_heard(EngineState now, const std::string& mic) {
  Json e = status(now);
  e["detail"] = "nothing heard";
  e["mic"] = mic;
  write(e);
}

void EventWriter::error(const std::string& message) {
  Json e = make("error");
  e["message"] = message;
  write(e);
}

void EventWriter::level(double v) {
  Json e = make("level");
  e["v"] = v;
  write(e);
}

void EventWriter::mics(const std::vector<std::string>& list, const std::string& current) {
  Json e = make("mics");
  e["list"] = list;
  e["current"] = current;
  write(e);
}

void EventWriter::config(const ConfigEvent& settings) {
  Json e = make("config");
  e["hotkey"] = settings.hotkey;
  e["language"] = settings.language;
  e["chinese"] = settings.chinese;
  e["ai"] = settings.ai;
  write(e);
}

void EventWriter::ai_loading(const std::string& detail) {
  Json e = make("ai");
  e["ready"] = false;
  e["detail"] = detail;
  write(e);
}

void EventWriter::ai(bool ready) {
  Json e = make("ai");
  e["ready"] = ready;
  write(e);
}

void EventWriter::text(const TextEvent& text) {
  Json e = make("text");
  e["text"] = text.text;
  e["raw"] = text.raw;
  e["app"] = text.app;
  e["seconds"] = std::round(text.seconds * 100.0) / 100.0;
  e["ms"] = text.ms;
  e["language"] = text.language;
  write(e);
}

void EventWriter::rewritten(const std::string& text, const std::string& instruction, int64_t ms,
                            const std::string& language) {
  Json e = make("text");
  e["text"] = text;
  e["raw"] = instruction;
  e["mode"] = "command";
  e["seconds"] = 0;
  e["ms"] = ms;
  e["language"] = language;
  write(e);
}

void EventWriter::command(const std::string& instruction, const std::string& language) {
  Json e = make("command");
  e["instruction"] = instruction;
  e["language"] = language;
  write(e);
}

void EventWriter::pasted(const Json& id) {
  Json e = make("pasted");
  e["id"] = id;
  write(e);
}

void EventWriter::copied() { write(make("copied")); }

void EventWriter::undone() { write(make("undone")); }

}  // namespace quibbet
