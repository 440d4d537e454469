// The event channel's writer: one JSON object per line on standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quibbet {

// Events keep their members in the order they were added, `type` first.
using Json = nlohmann::ordered_json;

// The exact line for one event (without its newline): ", " between members, ": " after keys, UTF-8
// written as itself, quote / backslash / control characters escaped, whole numbers as integers,
// fractional numbers in their shortest round-trip form with at least one digit after the point.
// Bytes that are not valid UTF-8 in a string come out as U+FFFD. Pure; any thread.
std::string event_line(const Json& event);

// Writes one event as one line, under the one process-wide output lock, straight to standard output
// (nothing is buffered). When standard output can no longer be written (the shell has gone), ends
// the process at once with status 0, as the end of input does. Any thread.
void emit(const Json& event);

// From now on emit writes nothing: for a start-up failure, after which no event may follow.
void close_events();

// Convenience for the common shape: {"type": type, ...members}.
Json event(std::string_view type);

// Where lines go: standard output unless a test installs its own sink. The sink receives one
// complete line (with its newline) under the output lock. Install before any thread emits.
void set_event_sink(std::function<void(const std::string&)> sink);

}  // namespace quibbet
