/*
 * Reads and parses command lines from standard input. read_line pulls one line in 64 KiB chunks
 * with its memory capped. parse_command_line repairs the line's UTF-8, trims it and parses it
 * through parse_json_bounded, whose bracket count rejects deep nesting before the recursive parser
 * runs. short_failure shortens any error text for the event line.
 */
#include "engine/command_line.h"

#include <stdexcept>

#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

// The deepest nesting of arrays and objects in JSON text, counting brackets outside strings; stops
// counting once past `limit`.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Counting stops early: with limit 2, "[[[" makes deepest 3 at the third bracket and returns
      // 3 without scanning further.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string short_failure(std::string_view what, size_t limit) {
  std::string text = make_valid_utf8(what);
  if (text.size() <= limit) return text;
  text.resize(char_start(text, limit));  // keep whole characters
  text += "…";
  return text;
}

Json parse_json_bounded(std::string_view text) {
  // The cheap count runs first so that text nested past the limit never reaches the recursive
  // parser.
  if (nesting_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH)
    throw std::invalid_argument("arrays and objects nest more than " + std::to_string(MAX_JSON_DEPTH) + " deep");
  return Json::parse(text);
}

ParsedLine parse_command_line(std::string_view line) {
  const std::string valid = make_valid_utf8(line);
  const std::string_view text = trim_space(valid);
  if (text.empty()) return BlankLine{};
  Json value;
  try {
    value = parse_json_bounded(text);
  } catch (const std::exception& e) {
    return BadLine{short_failure(e.what())};
  }
  if (!value.is_object()) return BadLine{"expected a JSON object, got " + std::string(value.type_name())};
  return value;
}

bool read_line(std::istream& in, std::string& line, bool& too_long, size_t limit) {
  line.clear();
  too_long = false;
  char chunk[64 * 1024];
  bool any = false;
  // Each pass stores at most 65,535 bytes, so a longer line takes several passes, each appended
  // while the total stays within `limit`.
  for (;;) {
    in.getline(chunk, sizeof chunk);
    size_t n = static_cast<size_t>(in.gcount());
    const bool full = in.fail() && !in.eof() && n > 0;  // the chunk filled up before the line ended
    const bool ended = !in.fail() || in.eof() || n == 0;
    if (!in.fail() && !in.eof()) --n;  // the newline was counted, not stored
    // An empty line still counts: its newline is extracted, so `any` is set with n of 0; only a
    // pass that reads nothing at the end of input leaves it false.
    if (n > 0 || (!in.fail() && !in.eof())) any = true;
    if (!too_long) {
      if (line.size() + n > limit) {
        too_long = true;
        std::string().swap(line);  // give the memory back at once
      } else {
        line.append(chunk, n);
      }
    }
    // A filled chunk sets failbit; clearing it lets the next getline carry on with the same line.
    if (full) {
      in.clear();
      continue;
    }
    if (ended) {
      if (too_long) line.clear();
      return any;
    }
  }
}

}  // namespace quibbet
