/*
 * Checks, repairs and walks UTF-8 at the byte level. sequence_length tests one character against
 * the well-formed ranges. is_valid_utf8 and make_valid_utf8 walk the text with it: the latter
 * copies each good sequence and writes U+FFFD for each byte that starts none. char_start, char_end
 * and count_char_starts look only at continuation bits, so their results are character boundaries
 * only for valid text. split, ascii_lower and trim_ascii work byte by byte.
 */
#include "text/utf8.h"

namespace quibbet {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the byte there starts none.
size_t sequence_length(std::string_view s, size_t i) {
  // Bytes are read as unsigned so that comparisons with 0x80 and above hold for bytes whose high
  // bit is set.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the reads below
  // inside s.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string make_valid_utf8(std::string_view text) {
  // Valid input is copied in one step, without the per-byte rebuild.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only the bad byte is skipped, not the whole claimed sequence. For "\xE2\x82A" the lead
      // byte fails at 'A' and gives one U+FFFD, the stray 0x82 gives another, and 'A' is kept.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}


size_t char_start(std::string_view text, size_t at) {
  while (at > 0 && is_continuation_byte(text[at])) --at;
  return at;
}

size_t char_end(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  ++at;
  while (at < text.size() && is_continuation_byte(text[at])) ++at;
  return at;
}

size_t count_char_starts(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += !is_continuation_byte(c);
  return n;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Bytes 0x80 to 0xFF are code points U+0080 to U+00FF and take two bytes each: the top two
      // bits go into a 0xC0 lead and the low six into a continuation byte. For example, 0xE9 gives
      // C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    // The piece after the last separator is pushed before returning, so a text without the
    // separator still gives one piece.
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace quibbet
