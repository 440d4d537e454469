// The one JSON string writer, in both spellings: every row gives the literal with characters beyond
// ASCII kept and with them escaped, and a JSON reader must get the (valid) text back from each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text/json_string.h"

namespace quibbet {
namespace {

TEST(JsonString, KeptAndEscapedSpellings) {
  struct Row {
    const char* name;
    std::string text;
    std::string kept;     // NonAscii::Keep
    std::string escaped;  // NonAscii::Escape
  };
  const Row rows[] = {
      {"empty", "", R"("")", R"("")"},
      {"quote, backslash, slash", "say \"hi\" C:\\dir/x", R"("say \"hi\" C:\\dir/x")",
       R"("say \"hi\" C:\\dir/x")"},
      {"named controls", "a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")", R"("a\nb\tc\rd\be\ff")"},
      {"other controls and NUL", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"DEL as itself", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"two-byte character", "Zoë", "\"Zoë\"", R"("Zo\u00eb")"},
      {"three-byte characters, lower-case hex", "不對\u2028", "\"不對\u2028\"", R"("\u4e0d\u5c0d\u2028")"},
      {"four-byte characters: surrogate pairs", "😀𠮷", "\"😀𠮷\"", R"("\ud83d\ude00\ud842\udfb7")"},
      {"stray byte becomes U+FFFD", "a\xff" "b", "\"a\uFFFDb\"", R"("a\ufffdb")"},
      {"cut-off sequence becomes U+FFFD", "x\xe4\xb8", "\"x\uFFFD\uFFFD\"", R"("x\ufffd\ufffd")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string kept = "prefix:", escaped = "prefix:";  // appends, never replaces
    write_json_string(kept, row.text, NonAscii::Keep);
    write_json_string(escaped, row.text, NonAscii::Escape);
    EXPECT_EQ(kept, "prefix:" + row.kept);
    EXPECT_EQ(escaped, "prefix:" + row.escaped);
    for (unsigned char c : escaped) ASSERT_LT(c, 0x80) << "escaped spelling is not pure ASCII";
    EXPECT_EQ(nlohmann::json::parse(row.kept), nlohmann::json::parse(row.escaped));
  }
}

}  // namespace
}  // namespace quibbet
