// Reading commands: one JSON object per line of standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/events.h"

namespace quibbet {

// The outcome of reading one input line: nothing to do (blank), a parsed command, or the
// description of why the line is not a command (for "Bad command: {failure}").
struct BlankLine {};
struct BadLine {
  std::string failure;
};
using ParsedLine = std::variant<BlankLine, Json, BadLine>;

// Trims white space, repairs bytes that are not UTF-8 (U+FFFD), parses JSON and insists on an object.
// Failure texts are kept short even for huge lines. Pure; never throws.
ParsedLine parse_command_line(std::string_view line);

// A failure description fit for one event line: valid UTF-8, at most `limit` bytes.
std::string short_failure(std::string_view what, size_t limit = 300);

}  // namespace quibbet
