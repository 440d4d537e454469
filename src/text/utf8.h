// UTF-8 and plain string helpers shared by every module. (Character classes, case mappings, code
// points and trimming by the Unicode white-space class are in text/unicode.h.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// The text with every byte that is not part of a well-formed UTF-8 sequence (stray continuation
// bytes, truncated or overlong sequences, surrogates, values above U+10FFFF) replaced by U+FFFD.
// Well-formed input comes back unchanged.
std::string make_valid_utf8(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// True for the bytes that continue a UTF-8 sequence (10xxxxxx).
constexpr bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the character that holds the byte at `at` begins (`at` itself when that byte starts one).
// For valid text; `at` must be inside the text.
size_t char_start(std::string_view text, size_t at);

// Where the next character begins after the one that starts at `at` (at most text.size()).
size_t char_end(std::string_view text, size_t at);

// The number of bytes that start a character (for valid text: its number of characters).
size_t count_char_starts(std::string_view text);

// Latin-1 (ISO 8859-1) bytes as UTF-8.
std::string latin1_to_utf8(std::string_view text);

// The pieces of `text` between the separators, in order, empty ones included: "a+b" gives "a", "b";
// "a+" gives "a", ""; "" gives "". The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// ASCII letters lowered and every other byte kept: for names that protocols and device lists spell in
// ASCII (HTTP headers, hashes, microphone and driver names). Text in any script: to_lower (unicode.h).
std::string ascii_lower(std::string_view text);

// `text` without ASCII white space (space, tab, CR, LF) at either end.
std::string_view trim_ascii(std::string_view text);

}  // namespace quibbet
