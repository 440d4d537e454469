/*
 * Writes a JSON string literal by walking repaired UTF-8 byte by byte. Multi-byte sequences are
 * copied whole or escaped through escape_code_point, which splits code points above U+FFFF into a
 * surrogate pair of escape_unit calls. ASCII bytes get named or numeric escapes.
 */
#include "text/json_string.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

void escape_unit(std::string& out, char32_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void escape_code_point(std::string& out, char32_t c) {
  if (c < 0x10000) {
    escape_unit(out, c);
    return;
  }
  // For U+1F600, v is 0xF600, giving 0xD83D then 0xDE00.
  const char32_t v = c - 0x10000;
  escape_unit(out, 0xD800 + (v >> 10));
  escape_unit(out, 0xDC00 + (v & 0x3FF));
}

}  // namespace

void write_json_string(std::string& out, std::string_view text, NonAscii non_ascii) {
  const std::string valid = make_valid_utf8(text);
  out += '"';
  for (size_t i = 0; i < valid.size();) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c >= 0x80) {
      const size_t end = char_end(valid, i);
      const std::string_view character = std::string_view(valid).substr(i, end - i);
      if (non_ascii == NonAscii::Keep) {
        out += character;
      } else {
        escape_code_point(out, decode_utf8(character).front());
      }
      i = end;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // DEL, 0x7F, is not below 0x20 and passes through as itself.
      default:
        if (c < 0x20) {
          escape_unit(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace quibbet
