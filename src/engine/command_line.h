// Reading commands: one JSON object per line of standard input.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/events.h"

namespace quibbet {

// The longest command line the engine reads (far above any real command). A longer line is skipped
// up to its newline without being held in memory.
constexpr size_t MAX_LINE_BYTES = 16 * 1024 * 1024;

// How deeply arrays and objects may nest in a value the engine takes in (a command line or the
// settings argument). Values are copied and written back out by recursion; this keeps it shallow.
constexpr size_t MAX_JSON_DEPTH = 512;

// The outcome of reading one input line: nothing to do (blank), a parsed command, or the
// description of why the line is not a command (for "Bad command: {failure}").
struct BlankLine {};
struct BadLine {
  std::string failure;
};
using ParsedLine = std::variant<BlankLine, Json, BadLine>;

// Trims white space (the Unicode class), repairs bytes that are not UTF-8 (U+FFFD), parses JSON and
// insists on an object. Failure texts are kept short even for huge lines. Pure; never throws.
ParsedLine parse_command_line(std::string_view line);

// Parses one JSON value whose arrays and objects nest at most MAX_JSON_DEPTH deep; throws
// std::invalid_argument (too deep) or the parser's exception (not JSON).
Json parse_json_bounded(std::string_view text);

// A failure description fit for one event line: valid UTF-8, at most `limit` bytes.
std::string short_failure(std::string_view what, size_t limit = 300);

// Reads the next line (without its newline) into `line`. Returns false at the end of input (a last
// line without a newline still counts). A line longer than `limit` bytes is read to its newline and
// dropped: `line` is then empty and `too_long` is set; at no time does `line` hold more than `limit`
// bytes.
bool read_line(std::istream& in, std::string& line, bool& too_long, size_t limit = MAX_LINE_BYTES);

}  // namespace quibbet
