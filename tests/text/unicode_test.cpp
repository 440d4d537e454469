/*
 * Fixes the behaviour of the Unicode helpers: full upper and lower case mapping over UTF-8 strings
 * and single code points, character classes, counting and cutting by code point, decoding and
 * encoding with U+FFFD for invalid input, stepping to character boundaries from a byte offset,
 * splitting, trimming, and the ASCII-only forms.
 */
#include "text/unicode.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibbet {
namespace {

TEST(Unicode, FullCaseMappings) {
  struct Case {
    const char* name;
    std::string text, upper, lower;
  };
  const std::vector<Case> cases = {
      {"ascii", "Hello, World 1", "HELLO, WORLD 1", "hello, world 1"},
      {"sharp s grows", "straße", "STRASSE", "straße"},
      {"ligature grows", "ﬁne", "FINE", "ﬁne"},
      {"greek final sigma", "ΟΔΟΣ", "ΟΔΟΣ", "οδος"},
      {"dotted capital I (root locale)", "İi", "İI", "i̇i"},
      {"accents", "éÉàÀ", "ÉÉÀÀ", "ééàà"},
      {"no case", "北京 ５ かな", "北京 ５ かな", "北京 ５ かな"},
      {"invalid bytes become U+FFFD", "a\xFF", "A\uFFFD", "a\uFFFD"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.text), c.upper) << c.name;
    EXPECT_EQ(to_lower(c.text), c.lower) << c.name;
  }
  EXPECT_EQ(to_upper(U'ß'), "SS");
  EXPECT_EQ(to_upper(U'é'), "É");
}

TEST(Unicode, CharacterClasses) {
  struct Case {
    char32_t c;
    bool lower, upper, digit, space, word;
  };
  // Digits include full-width and Arabic-Indic forms but not CJK numerals or fractions, which
  // still count as word characters. Ⅻ is upper case. Space covers the no-break and ideographic
  // spaces. The underscore is a word character, while the apostrophe, hyphen and full-width comma
  // are not.
  const std::vector<Case> cases = {
      {U'a', true, false, false, false, true},     {U'Z', false, true, false, false, true},
      {U'ß', true, false, false, false, true},     {U'É', false, true, false, false, true},
      {U'5', false, false, true, false, true},     {U'５', false, false, true, false, true},
      {U'٣', false, false, true, false, true},     {U'五', false, false, false, false, true},
      {U'Ⅻ', false, true, false, false, true},     {U'½', false, false, false, false, true},
      {U'か', false, false, false, false, true},   {U'한', false, false, false, false, true},
      {U'_', false, false, false, false, true},    {U' ', false, false, false, true, false},
      {U'\t', false, false, false, true, false},   {U'\n', false, false, false, true, false},
      {U'\u3000', false, false, false, true, false}, {U'\u00a0', false, false, false, true, false},
      {U'，', false, false, false, false, false},  {U'-', false, false, false, false, false},
      {U'\'', false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // std::to_string prints the code point in decimal, so for 'a' the label reads "U+97 a".
    const std::string name = "U+" + std::to_string(static_cast<uint32_t>(c.c)) + " " + encode_utf8(c.c);
    EXPECT_EQ(is_lower(c.c), c.lower) << name;
    EXPECT_EQ(is_upper(c.c), c.upper) << name;
    EXPECT_EQ(is_digit(c.c), c.digit) << name;
    EXPECT_EQ(is_space(c.c), c.space) << name;
    EXPECT_EQ(is_word(c.c), c.word) << name;
  }
}

// Positions and counts are in code points, not bytes. A start at or past the end gives "", and
// npos or an over-long count runs to the end. In this text, position 3 is "𝄞", so {3, npos} gives
// "𝄞z".
TEST(Unicode, CodePointsCountAndCut) {
  const std::string text = "a北é𝄞z";  // 1, 3, 2, 4 and 1 bytes
  EXPECT_EQ(char_length(text), 5u);
  EXPECT_EQ(char_length(""), 0u);
  EXPECT_EQ(char_length("a\xFF\xFE"), 3u);  // each stray byte is one character

  struct Cut {
    size_t pos, count;
    std::string expected;
  };
  const std::vector<Cut> cuts = {
      {0, 1, "a"}, {1, 2, "北é"}, {3, std::string::npos, "𝄞z"}, {4, 9, "z"}, {5, 1, ""}, {9, 1, ""},
      {2, 0, ""},
  };
  for (const auto& cut : cuts) {
    EXPECT_EQ(char_substr(text, cut.pos, cut.count), cut.expected) << cut.pos << "+" << cut.count;
  }

  EXPECT_EQ(decode_utf8(text), U"a北é𝄞z");
  EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
  // A truncated sequence decodes to a single U+FFFD.
  EXPECT_EQ(decode_utf8("x\xC3"), U"x\uFFFD");
  EXPECT_EQ(first_char("é!"), U'é');
  EXPECT_EQ(first_char(""), U'\0');
  // Values that are no characters are written as U+FFFD, never as ill-formed bytes.
  EXPECT_EQ(encode_utf8(static_cast<char32_t>(0xD800)), "\uFFFD");
  EXPECT_EQ(encode_utf8(static_cast<char32_t>(0x110000)), "\uFFFD");
}

TEST(Utf8, StepsOverWholeCharactersAndSplitsKeepingEmptyPieces) {
  const std::string text = "a北é𝄞";  // starts at 0, 1, 4, 6; ends at 10
  // char_start moves a byte offset back to the start of the character that holds it: offset 2 lies
  // inside the three bytes of "北", which start at 1.
  const std::vector<std::pair<size_t, size_t>> start_of = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 4}, {9, 6}};
  for (const auto& [at, start] : start_of) EXPECT_EQ(char_start(text, at), start) << at;
  // char_end gives the offset just past the character at that offset: offset 1 gives 4, and at the
  // end (10) it stays 10.
  const std::vector<std::pair<size_t, size_t>> end_of = {{0, 1}, {1, 4}, {4, 6}, {6, 10}, {10, 10}};
  for (const auto& [at, end] : end_of) EXPECT_EQ(char_end(text, at), end) << at;
  EXPECT_EQ(count_char_starts(text), 4u);
  // Each Latin-1 byte maps to the code point of the same value, so the bytes above 0x7F become
  // two-byte sequences.
  EXPECT_EQ(latin1_to_utf8("caf\xE9 \xA0\xFF"), "café \u00A0ÿ");

  using Pieces = std::vector<std::string_view>;
  // Empty pieces are kept, so n separators give n+1 pieces: "en,,fr," gives four, "+" gives two
  // and "" gives one.
  EXPECT_EQ(split("ctrl+shift+v", '+'), (Pieces{"ctrl", "shift", "v"}));
  EXPECT_EQ(split("en,,fr,", ','), (Pieces{"en", "", "fr", ""}));
  EXPECT_EQ(split("+", '+'), (Pieces{"", ""}));
  EXPECT_EQ(split("", '+'), (Pieces{""}));

  // trimmed strips Unicode spaces such as U+3000 and U+00A0 and repairs invalid bytes on the way.
  EXPECT_EQ(trimmed("\u3000 Grüße\u00A0\n"), "Grüße");
  EXPECT_EQ(trimmed(" a\xFF "), "a\uFFFD");

  // The ASCII forms leave every other byte alone, even a no-break space or a capital beyond ASCII.
  EXPECT_EQ(ascii_lower("ETag: \"ABC\" Ä"), "etag: \"abc\" Ä");
  // The no-break space is not ASCII, so it stays as the last character once the CR, LF and the
  // plain spaces around it are gone.
  EXPECT_EQ(trim_ascii("\r\n\t 40d1 \u00A0\r\n"), "40d1 \u00A0");
  EXPECT_EQ(trim_ascii(" \t\r\n"), "");
}

}  // namespace
}  // namespace quibbet
