#include "engine/command_line.h"

#include "text/utf8.h"

namespace quibbet {
namespace {

bool _is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string short_failure(std::string_view what, size_t limit) {
  std::string text = make_valid_utf8(what);
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
  text.resize(cut);
  text += "…";
  return text;
}

ParsedLine parse_command_line(std::string_view line) {
  size_t begin = 0, end = line.size();
  while (begin < end && _is_space(static_cast<unsigned char>(line[begin]))) ++begin;
  while (end > begin && _is_space(static_cast<unsigned char>(line[end - 1]))) --end;
  if (begin == end) return BlankLine{};
  const std::string text = make_valid_utf8(line.substr(begin, end - begin));
  Json value;
  try {
    value = Json::parse(text);
  } catch (const std::exception& e) {
    return BadLine{short_failure(e.what())};
  }
  if (!value.is_object()) return BadLine{"expected a JSON object, got " + std::string(value.type_name())};
  return value;
}

}  // namespace quibbet
