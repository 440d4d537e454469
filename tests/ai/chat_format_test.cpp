// The chat request's exact body and the cleaning of a model's answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/chat.h"

namespace quibbet {
namespace {

// Pins the body byte for byte: a fixed member order, a space after every comma and colon,
// temperature 0 and stream false, with the token limit passed through.
TEST(ChatRequestBody, MembersInOrderWithCommaSpaceAndColonSpace) {
  EXPECT_EQ(chat_request_body("quibbet-polish", {{"system", "Be brief."}, {"user", "hi"}}, 220),
            R"({"model": "quibbet-polish", "messages": [{"role": "system", "content": "Be brief."}, )"
            R"({"role": "user", "content": "hi"}], "temperature": 0, "max_tokens": 220, "stream": false})");
  // With no messages the array is written empty, not left out.
  EXPECT_EQ(chat_request_body("quibbet-fix", {}, 40),
            R"({"model": "quibbet-fix", "messages": [], "temperature": 0, "max_tokens": 40, "stream": false})");
}

TEST(ChatRequestBody, EscapesEverythingOutsideAsciiInLowerCase) {
  struct Row {
    const char* name;
    std::string content;
    std::string written;  // the JSON string as it must appear in the body
  };
  // Each row checks only how the content string is spelled inside an otherwise fixed body.
  const Row rows[] = {
      {"plain ASCII", "Hello, world!", R"("Hello, world!")"},
      {"quote and backslash", "say \"hi\" C:\\dir", R"("say \"hi\" C:\\dir")"},
      {"named controls", "a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {"other controls", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"DEL stays ASCII", "\x7f", "\"\x7f\""},
      {"Latin-1", "Zoë", R"("Zo\u00eb")"},
      {"CJK, lower-case hex", "不對", R"("\u4e0d\u5c0d")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"above U+FFFF: surrogate pair", "😀𠮷", R"("\ud83d\ude00\ud842\udfb7")"},
      {"invalid UTF-8 becomes U+FFFD", "a\xff" "b", R"("a\ufffdb")"},
  };
  for (const auto& row : rows) {
    const std::string body = chat_request_body("m", {{"user", row.content}}, 1);
    // The string must be followed directly by the closing brace of its message, so content has to
    // be the message's last member.
    EXPECT_NE(body.find("\"content\": " + row.written + "}"), std::string::npos) << row.name << ": " << body;
    for (unsigned char c : body) ASSERT_LT(c, 0x80) << row.name << ": not pure ASCII";
    // Whatever the spelling, a JSON reader gets the (valid) text back.
    const auto parsed = nlohmann::json::parse(body);
    // The invalid-UTF-8 row is left out here because the parsed text holds U+FFFD, not the raw
    // bytes of row.content.
    if (std::string(row.name).find("invalid") == std::string::npos) {
      EXPECT_EQ(parsed["messages"][0]["content"], row.content) << row.name;
    }
  }
}

// Think blocks go wherever they are closed. A lower-case dictation or selected tag goes only at
// the very start or end, one per end. Quotes, straight or curly in either direction, go only at
// the two ends, with the white space around them.
TEST(CleanAnswer, StripsThinkingTagsAndQuotes) {
  struct Row {
    const char* name;
    std::string answer;
    std::string cleaned;
  };
  // The combined rows show tags removed before quotes, so quotes inside a tag pair are removed as
  // well.
  const Row rows[] = {
      {"nothing to clean", "Hello there.", "Hello there."},
      {"empty think block and blank lines first", "<think></think>\n\nHello there.", "Hello there."},
      {"think block across lines", "<think>\nthe user wants\n</think>\nHello", "Hello"},
      {"two think blocks both go", "<think>a</think>One <think>b</think>two", "One two"},
      {"each block ends at the nearest close", "<think>a</think>keep</think>", "keep</think>"},
      {"unclosed think stays", "<think>Hello", "<think>Hello"},
      {"dictation tags on their own lines", "<dictation>\nHello\n</dictation>", "Hello"},
      {"selected tags", "<selected>\nNew text\n</selected>", "New text"},
      {"one tag per end only", "<dictation><dictation>text", "<dictation>text"},
      {"closing tag at the start", "</dictation> text", "text"},
      {"tag in the middle stays", "Say <dictation> here", "Say <dictation> here"},
      {"other letter case stays", "<Dictation>Hello</Dictation>", "<Dictation>Hello</Dictation>"},
      {"straight quotes", "\"Hello\"", "Hello"},
      {"curly quotes", "\u201cHello\u201d", "Hello"},
      {"two pairs, mixed", "\"\u201cHello\u201d\"", "Hello"},
      {"reversed curly quotes", "\u201dHello\u201c", "Hello"},
      {"only the ends lose quotes", "\"Hello\" she said", "Hello\" she said"},
      {"single quotes stay", "'Hello'", "'Hello'"},
      {"spaces inside the quotes", "  \"  Hello  \"  ", "Hello"},
      {"tags, then quotes", "<dictation>\n\u201cHi\u201d\n</dictation>", "Hi"},
      {"think, tags and quotes together", "<think>x</think>\n<selected>\"Hi\"</selected>", "Hi"},
      {"Unicode white space", "\u3000Hello\u00a0\n", "Hello"},
      {"only thinking", "<think>x</think>", ""},
      {"empty", "", ""},
  };
  // The row name in the failure message tells which case broke.
  for (const auto& row : rows) EXPECT_EQ(clean_answer(row.answer), row.cleaned) << row.name;
}

// An answer is shown in a terminal and pasted where the user types: a control character there would
// act (set the window's title, clear the screen, ring, move the cursor back over the line) instead of
// being text. Tab and newline are text; "\r\n" ends a line as "\n" does in every other text.
TEST(CleanAnswer, DropsControlCharactersButKeepsTabsAndNewlines) {
  struct Row {
    const char* name;
    std::string answer;
    std::string cleaned;
  };
  // Only the control characters themselves are dropped; the printable rest of an escape sequence
  // stays as text, so "\x1b[2J" leaves "[2J".
  const Row rows[] = {
      {"window title sequence", "\x1b]0;owned\x07Hello", "]0;ownedHello"},
      {"title sequence ended by ESC \\", "Hi\x1b]2;x\x1b\\ there", "Hi]2;x\\ there"},
      {"clear screen", "\x1b[2JHello", "[2JHello"},
      {"bell", "Hello\x07 there", "Hello there"},
      {"lone carriage return", "safe\rrm -rf ~", "saferm -rf ~"},
      {"CR LF becomes LF", "one\r\ntwo\r\n", "one\ntwo"},
      {"tabs and newlines stay", "a\tb\nc", "a\tb\nc"},
      {"NUL, backspace, form feed, vertical tab", std::string("a\0b\bc\fd\ve", 9), "abcde"},
      {"DEL", "a\x7f" "b", "ab"},
      {"C1 controls (CSI, NEL)", "a\u009b2Jb\u0085c", "a2Jbc"},
      {"Latin-1 letters next to C1 stay", "\u00a0Zo\u00eb\u00ff", "Zo\u00eb\u00ff"},
      {"control inside quotes", "\"\x1b[31mred\"", "[31mred"},
      {"controls hiding the end's white space", "Hello \x07", "Hello"},
  };
  // A control character between text and trailing white space must not keep that white space from
  // being trimmed.
  for (const auto& row : rows) EXPECT_EQ(clean_answer(row.answer), row.cleaned) << row.name;
}

}  // namespace
}  // namespace quibbet
