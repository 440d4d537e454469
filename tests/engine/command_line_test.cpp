/*
 * Tests the command-line reader. parse_command_line first trims Unicode white space and repairs
 * invalid UTF-8, then sorts a line into blank, a JSON object, or a bad line with a short failure
 * text. read_line enforces a byte limit without keeping the skipped text, and short_failure cuts
 * text on character boundaries.
 */
#include "engine/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "text/utf8.h"

namespace quibbet {
namespace {

TEST(CommandLine, BlankAndWhitespaceLinesAreSkipped) {
  // Empty text, spaces, a tab with a carriage return and a bare newline all count as blank.
  for (const char* line : {"", "   ", "\t \r", "\n"}) {
    EXPECT_TRUE(std::holds_alternative<BlankLine>(parse_command_line(line))) << "[" << line << "]";
  }
}

TEST(CommandLine, ObjectsParseAfterTrimming) {
  auto parsed = parse_command_line("  {\"cmd\": \"paste\", \"id\": 7}\r");
  ASSERT_TRUE(std::holds_alternative<Json>(parsed));
  EXPECT_EQ(std::get<Json>(parsed)["id"], 7);
}

TEST(CommandLine, NonObjectsAndGarbageAreBadLines) {
  // Valid JSON that is not an object, truncated JSON and null are all bad lines, each with a
  // non-empty failure text.
  for (const char* line : {"not json", "[1, 2]", "42", "\"paste\"", "{\"cmd\": ", "null"}) {
    auto parsed = parse_command_line(line);
    ASSERT_TRUE(std::holds_alternative<BadLine>(parsed)) << line;
    EXPECT_FALSE(std::get<BadLine>(parsed).failure.empty()) << line;
  }
}

TEST(CommandLine, InvalidUtf8IsRepairedNotRejected) {
  // The literal is split after "\xfe" because a hex escape would otherwise swallow the following
  // 'b'. Each of the two bad bytes becomes its own three-byte sequence.
  auto parsed = parse_command_line("{\"cmd\": \"paste\", \"id\": \"a\xff\xfe" "b\"}");
  ASSERT_TRUE(std::holds_alternative<Json>(parsed));
  EXPECT_EQ(std::get<Json>(parsed)["id"], "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(CommandLine, HugeAndDeepLinesGiveShortFailures) {
  std::string huge(10 * 1024 * 1024, 'x');
  auto parsed = parse_command_line("\"" + huge);  // an unterminated 10 MB string
  ASSERT_TRUE(std::holds_alternative<BadLine>(parsed));
  // The failure for a 10 MB line stays within 310 bytes and is itself valid UTF-8.
  EXPECT_LE(std::get<BadLine>(parsed).failure.size(), 310u);
  EXPECT_TRUE(is_valid_utf8(std::get<BadLine>(parsed).failure));

  // 200000 open brackets must come back as a bad line, and so must the balanced form, since it
  // holds no object.
  std::string deep(200000, '[');
  parsed = parse_command_line(deep);
  ASSERT_TRUE(std::holds_alternative<BadLine>(parsed));
  parsed = parse_command_line(deep + std::string(200000, ']'));  // well-formed but no object
  ASSERT_TRUE(std::holds_alternative<BadLine>(parsed));
}

TEST(CommandLine, UnicodeWhiteSpaceIsTrimmed) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator, U+0085 next line.
  EXPECT_TRUE(std::holds_alternative<BlankLine>(parse_command_line("\u3000")));
  EXPECT_TRUE(std::holds_alternative<BlankLine>(parse_command_line(" \u00a0\u2028\u0085\u3000\t")));
  auto parsed = parse_command_line("\u3000{\"cmd\": \"copy\"}\u00a0");
  ASSERT_TRUE(std::holds_alternative<Json>(parsed));
  EXPECT_EQ(std::get<Json>(parsed)["cmd"], "copy");
}

TEST(ReadLine, ALineLongerThanTheLimitIsSkippedWithoutBeingHeld) {
  // With a limit of 8, "12345678" fits exactly. The longer line comes back empty with too_long
  // set, the empty line comes back as "" without the flag, and the final line is read even without
  // a newline.
  std::istringstream in("12345678\n123456789 and more\nabc\n\nlast");
  std::string line;
  bool too_long = false;
  const std::pair<std::string, bool> expected[] = {{"12345678", false}, {"", true}, {"abc", false}, {"", false},
                                                   {"last", false}};
  for (const auto& [text, overlong] : expected) {
    ASSERT_TRUE(read_line(in, line, too_long, 8));
    EXPECT_EQ(line, text);
    EXPECT_EQ(too_long, overlong) << text;
    EXPECT_LE(line.capacity(), 64u);  // what was skipped is not kept
  }
  EXPECT_FALSE(read_line(in, line, too_long, 8));
}

TEST(ShortFailure, CutsOnCharacterBoundaries) {
  std::string text;
  // Each character is three bytes in UTF-8, so a cut at 100 bytes could fall inside one.
  for (int i = 0; i < 200; ++i) text += "測";
  const std::string cut = short_failure(text, 100);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_LE(cut.size(), 100u + 3);
}

}  // namespace
}  // namespace quibbet
