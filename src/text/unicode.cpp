/*
 * Holds code-point helpers for UTF-8 text: decoding and encoding, case mapping and character
 * classes through ICU, and white-space trimming and splitting. Functions that read the whole text
 * go through with_valid, which repairs invalid input into a local copy first. The trim and split
 * functions call next_in_chain on the text as given. Case mapping uses the root locale, so results
 * do not change with the machine's settings.
 */
#include "text/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <stdexcept>

#include "text/utf8.h"

namespace quibbet {
namespace {

// Decodes the sequence at s[i] of valid UTF-8 and moves i past it. A sequence cut short by the
// end of the text reads as U+FFFD, so that no caller can be made to read past the end.
char32_t next_in_chain(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  // The lead byte gives the length: below E0 means two bytes, below F0 three, otherwise four. For
  // example, E4 means three.
  const size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Only one byte is skipped, so the bytes after a truncated lead are still each decoded.
  if (i + n > s.size()) {
    i += 1;
    return 0xFFFD;
  }
  if (c < 0xE0) {
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    const char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return r;
  }
  if (c < 0xF0) {
    const char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return r;
  }
  const char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                     (b(i + 3) & 0x3F);
  i += 4;
  return r;
}

// Runs `f` over valid UTF-8: the text itself when it is valid, else its repaired copy.
template <typename F>
auto with_valid(std::string_view text, F f) {
  // The repaired copy dies when this returns, so `f` must return a value that owns its data.
  if (is_valid_utf8(text)) return f(text);
  const std::string valid = make_valid_utf8(text);
  return f(std::string_view(valid));
}

template <typename Mapping>
std::string map_case(std::string_view text, Mapping mapping) {
  return with_valid(text, [&](std::string_view valid) {
    std::string out;
    out.reserve(valid.size());
    // The sink appends ICU's UTF-8 output to `out`.
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale (""), so that the answer does not depend on the machine's language.
    mapping("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
            nullptr, status);
    // An ICU failure becomes a runtime_error naming the status.
    if (U_FAILURE(status)) throw std::runtime_error(std::string("case mapping: ") + u_errorName(status));
    return out;
  });
}

}  // namespace

std::string to_upper(std::string_view text) {
  // The variadic lambda forwards map_case's arguments unchanged, so one template serves both
  // mappings.
  return map_case(text, [](auto&&... a) { icu::CaseMap::utf8ToUpper(a...); });
}

std::string to_lower(std::string_view text) {
  return map_case(text, [](auto&&... a) { icu::CaseMap::utf8ToLower(a...); });
}

// Upper-casing one character can give several, so a string is returned (for example, ß gives SS).
std::string to_upper(char32_t c) { return to_upper(encode_utf8(c)); }

bool is_lower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

// Only general category Nd counts, so other numeric characters are not digits here.
bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// U+180E lost the White_Space property in Unicode 6.3, but the pattern engine's `\s` still counts it;
// it is a space here too, so that both agree.
bool is_space(char32_t c) { return c == 0x180E || u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Underscore, letters and numbers count; combining marks do not.
bool is_word(char32_t c) {
  if (c == U'_') return true;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::u32string decode_utf8(std::string_view text) {
  return with_valid(text, [](std::string_view valid) {
    std::u32string out;
    // The byte count is an upper bound on the number of code points.
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) out += next_in_chain(valid, i);
    return out;
  });
}

std::string encode_utf8(char32_t c) {
  std::string out;
  // Surrogates and values above U+10FFFF become U+FFFD, so the output is always valid UTF-8.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For example, U+00E9 gives C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) out += encode_utf8(c);
  return out;
}

char32_t first_char(std::string_view text) {
  // Empty text gives 0, and so does text that starts with U+0000.
  if (text.empty()) return 0;
  return with_valid(text, [](std::string_view valid) {
    size_t i = 0;
    return next_in_chain(valid, i);
  });
}

size_t char_length(std::string_view text) {
  return with_valid(text, [](std::string_view valid) {
    return count_char_starts(valid);
  });
}

// `pos` and `count` are in characters; a `pos` past the end gives an empty string, and `count`
// stops at the end.
std::string char_substr(std::string_view text, size_t pos, size_t count) {
  return with_valid(text, [&](std::string_view valid) {
    size_t i = 0, k = 0;
    while (i < valid.size() && k < pos) {
      next_in_chain(valid, i);
      ++k;
    }
    const size_t from = i;
    for (k = 0; i < valid.size() && k < count; ++k) next_in_chain(valid, i);
    return std::string(valid.substr(from, i - from));
  });
}

std::string_view trim_space_left(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    // `next` is a copy, so `i` only moves past characters that are white space.
    if (!is_space(next_in_chain(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string trimmed(std::string_view text) { return std::string(trim_space(make_valid_utf8(text))); }

std::string_view trim_space_right(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = char_start(text, end - 1);
    size_t i = start;
    if (!is_space(next_in_chain(text, i))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_space(std::string_view text) { return trim_space_right(trim_space_left(text)); }

std::vector<std::string> split_space(std::string_view text) {
  std::vector<std::string> out;
  // `piece` is npos between words and otherwise holds the start of the current word.
  size_t i = 0, piece = std::string_view::npos;
  while (i < text.size()) {
    const size_t at = i;
    const bool space = is_space(next_in_chain(text, i));
    // Runs of white space yield no empty pieces.
    if (space && piece != std::string_view::npos) {
      out.emplace_back(text.substr(piece, at - piece));
      piece = std::string_view::npos;
    } else if (!space && piece == std::string_view::npos) {
      piece = at;
    }
  }
  // The last word, when nothing follows it.
  if (piece != std::string_view::npos) out.emplace_back(text.substr(piece));
  return out;
}

}  // namespace quibbet
