// The event channel: one JSON object per line on standard output. Every event the engine sends is
// built by one method of EventWriter from its form in the protocol's table (protocol.h), which holds
// each event's members and their order.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quibbet {

// Events keep their members in the order they were added, `type` first.
using Json = nlohmann::ordered_json;

enum class EventId;  // protocol.h

// The exact line for one event (without its newline): ", " between members, ": " after keys, UTF-8
// written as itself, quote / backslash / control characters escaped, whole numbers as integers,
// fractional numbers in their shortest round-trip form with at least one digit after the point.
// Bytes that are not valid UTF-8 in a string come out as U+FFFD. Pure; any thread.
std::string event_line(const Json& event);

// What the engine is busy with, as a "status" event's state says it.
enum class EngineState { Loading, Ready, Recording, Transcribing };

// What a recording is for, as the detail of its "status" events shows it.
enum class RecordingMode {
  Held,       // dictation while the talk key is held (no detail)
  HandsFree,  // dictation after the talk key was tapped
  Command,    // a spoken instruction for the selected text
};

// A dictation's result.
struct TextEvent {
  std::string text;      // finished, ready to paste
  std::string raw;       // what the recogniser heard
  std::string app;       // the application in front when the recording started
  double seconds = 0.0;  // the recording's length
  int64_t ms = 0;        // time from the job's start to this event
  std::string language;  // the language it was transcribed in
};

// The settings a "config" event reports.
struct ConfigEvent {
  std::string hotkey, language, chinese, ai;
};

// Writes events, each as one whole line under one lock; any thread. A writer on standard output
// writes straight to the descriptor (nothing is buffered), and when standard output can no longer be
// written (the shell has gone) ends the process at once with status 0, as the end of input does.
class EventWriter {
 public:
  using Sink = std::function<void(const std::string& line)>;  // one line with its newline

  EventWriter() = default;  // standard output
  explicit EventWriter(Sink sink) : sink_(std::move(sink)) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // From now on nothing is written: for a start-up failure, after which no event may follow.
  void close();

  // "status"
  void loading(const std::string& detail);
  void ready(const std::string& device, const std::string& hotkey);  // start-up is done
  void ready();                                                      // every job is done
  void recording(RecordingMode mode);
  void transcribing(bool command);
  // A recording ended without a job ("cancelled", "shortcut"); `now` is what the engine does next.
  void stopped(EngineState now, const std::string& reason);
  void nothing_heard(EngineState now, const std::string& mic);

  void error(const std::string& message);
  void level(double v);
  void mics(const std::vector<std::string>& list, const std::string& current);
  void config(const ConfigEvent& settings);
  void ai_loading(const std::string& detail);  // progress of a model load
  void ai(bool ready);
  void text(const TextEvent& text);
  // The selection rewritten by a spoken instruction.
  void rewritten(const std::string& text, const std::string& instruction, int64_t ms, const std::string& language);
  // A spoken instruction for the shell, which answers with the selection in "rewrite".
  void command(const std::string& instruction, const std::string& language);
  void pasted(const Json& id);
  void copied();
  void undone();

 private:
  // The event of form `id` with these members (those its form does not fix), as one line.
  void write(EventId id, std::initializer_list<Json> members);

  std::mutex mu_;
  Sink sink_;            // empty: standard output
  bool closed_ = false;  // guarded by mu_
};

}  // namespace quibbet
