// Unicode character classes and case mappings (ICU), the one set every module uses, so that a
// "digit", a "space" or an upper-case letter means the same thing everywhere.
//
// Text is UTF-8. Functions that take text accept any bytes: a byte that is not part of a
// well-formed sequence counts as one U+FFFD character. Lengths and positions count code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// Full case mappings of the root locale: 'ß' upper-cases to "SS", 'İ' lower-cases to "i̇". The
// result may have a different number of characters than the input.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(char32_t c);

// Character classes.
bool is_lower(char32_t c);  // Lowercase property ('a', 'é', 'ß')
bool is_upper(char32_t c);  // Uppercase property ('A', 'É')
bool is_digit(char32_t c);  // decimal digit of any script (general category Nd, e.g. '５')
bool is_space(char32_t c);  // White_Space property (space, tab, line breaks, U+3000, ...)
bool is_word(char32_t c);   // letter or number of any script, or the underscore: regex `\w`

// Code points.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
std::string encode_utf8(char32_t c);
// The first character of the text; 0 for an empty text.
char32_t first_char(std::string_view text);
// Number of characters.
size_t char_length(std::string_view text);
// Up to `count` characters from character position `pos` (an empty text when pos is past the
// end). For valid text the bytes returned are exactly those of the input.
std::string char_substr(std::string_view text, size_t pos, size_t count = std::string_view::npos);

// White space (is_space) removed from the start, the end or both ends of valid UTF-8 text; the
// views point into `text`.
std::string_view trim_space_left(std::string_view text);
std::string_view trim_space_right(std::string_view text);
std::string_view trim_space(std::string_view text);
// Any bytes made valid (make_valid_utf8), then trimmed at both ends.
std::string trimmed(std::string_view text);
// The runs of non-white-space characters of valid UTF-8 text, in order (no empty pieces).
std::vector<std::string> split_space(std::string_view text);

}  // namespace quibbet
