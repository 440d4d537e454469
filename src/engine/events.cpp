/*
 * Turns each event into one JSON line and writes it out. event_line walks a Json value recursively
 * through write_value, and write_double makes every fraction keep its point. Each named
 * EventWriter method packs its members into an event of its form and hands them to write. write
 * adds the newline and, under mu_, passes the line to the sink or writes it to standard output
 * through write_out, ending the process if that fails. close sets a flag under the same lock, so
 * no line goes out after it.
 */
#include "engine/events.h"

#ifndef _WIN32
#include <poll.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "engine/protocol.h"
#include "protocol/words.h"
#include "text/json_string.h"

namespace quibbet {
namespace {

// Writes all of `line` to standard output, straight to the descriptor: no stdio buffer holds a part
// of it, so ending the process never has to flush (or wait for) anything. False when the write fails.
bool write_out(const std::string& line) {
  // done counts the bytes already written, so a short write goes on from where it stopped.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    // A write interrupted by a signal is simply tried again from the same offset.
    if (n < 0 && errno == EINTR) continue;
#ifndef _WIN32
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // a shell may hand us a non-blocking pipe
      // Waits with no time limit until the descriptor takes more bytes, then retries the write; an
      // interrupted poll also just retries.
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
#endif
    // A write returning zero counts as failure, so the loop cannot spin without making progress.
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
  // to_chars with no format gives the shortest form that reads back to the same double, and the
  // buffer is ample for any finite value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  out += s;
  // A whole value gets a point added so that readers see a fraction: 2.0 prints as "2" and becomes
  // "2.0"; "0.5" and "1e+20" stay as they are.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Signed and unsigned integers are printed through their own types, so no large unsigned value
    // is read as a negative one.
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

namespace dt = protocol::detail;

std::string_view state_name(EngineState state) {
  switch (state) {
    case EngineState::Loading: return protocol::state::LOADING;
    case EngineState::Ready: return protocol::state::READY;
    case EngineState::Recording: return protocol::state::RECORDING;
    case EngineState::Transcribing: return protocol::state::TRANSCRIBING;
  }
  // Reached only by a value outside the four enumerators; such a value is reported as ready.
  return protocol::state::READY;
}

Json word(std::string_view w) { return Json(std::string(w)); }

}  // namespace

void EventWriter::write(EventId id, std::initializer_list<Json> members) {
  // The line is built before the lock is taken, so only the output is serialised and each event
  // still arrives as one whole line from any thread.
  std::string line = event_line(make_event(id, members));
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // After close every line is dropped, including those built before it.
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

void EventWriter::loading(const std::string& detail) { write(EventId::Loading, {detail}); }

void EventWriter::ready(const std::string& device, const std::string& hotkey) {
  write(EventId::Started, {device, hotkey});
}

void EventWriter::ready() { write(EventId::Ready, {}); }

void EventWriter::recording(RecordingMode mode) {
  // A default Json is null, which is the Held mode's detail.
  Json detail;  // null while the talk key is held
  switch (mode) {
    case RecordingMode::Held: break;
    case RecordingMode::HandsFree: detail = word(dt::HANDS_FREE); break;
    case RecordingMode::Command: detail = word(dt::COMMAND); break;
  }
  write(EventId::Recording, {detail});
}

void EventWriter::transcribing(bool command) {
  // A dictation's transcribing event carries a null detail; only a command names itself.
  write(EventId::Transcribing, {command ? word(dt::COMMAND) : Json(nullptr)});
}

void EventWriter::stopped(EngineState now, const std::string& reason) {
  write(EventId::Stopped, {word(state_name(now)), reason});
}

void EventWriter::nothing_heard(EngineState now, const std::string& mic) {
  write(EventId::NothingHeard, {word(state_name(now)), mic});
}

void EventWriter::error(const std::string& message) { write(EventId::Error, {message}); }

void EventWriter::level(double v) { write(EventId::Level, {v}); }

void EventWriter::mics(const std::vector<std::string>& list, const std::string& current) {
  write(EventId::Mics, {list, current});
}

void EventWriter::config(const ConfigEvent& settings) {
  write(EventId::Config, {settings.hotkey, settings.language, settings.chinese, settings.ai});
}

void EventWriter::ai_loading(const std::string& detail) { write(EventId::AiLoading, {detail}); }

void EventWriter::ai(bool ready) { write(EventId::Ai, {ready}); }

void EventWriter::text(const TextEvent& text) {
  // Seconds are rounded to two decimals: 3.14159 becomes 314.159, rounds to 314, and is sent as
  // 3.14.
  write(EventId::Text, {text.text, text.raw, text.app, std::round(text.seconds * 100.0) / 100.0, text.ms,
                        text.language});
}

void EventWriter::rewritten(const std::string& text, const std::string& instruction, int64_t ms,
                            const std::string& language) {
  write(EventId::Rewritten, {text, instruction, ms, language});
}

void EventWriter::command(const std::string& instruction, const std::string& language) {
  write(EventId::Command, {instruction, language});
}

void EventWriter::pasted(const Json& id) { write(EventId::Pasted, {id}); }

void EventWriter::copied() { write(EventId::Copied, {}); }

void EventWriter::undone() { write(EventId::Undone, {}); }

}  // namespace quibbet
