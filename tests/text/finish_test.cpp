/*
 * Tests finish_text: the polisher sees only the tidied text, its non-empty answer replaces it, and
 * the rules run last, after the Chinese script conversion, which happens only for Chinese
 * languages with the exact setting "traditional". Also tests ChineseConverter on text around the
 * conversion and on a configuration file that appears late.
 */
#include "text/finish.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "text/chinese.h"
#include "text/words.h"

namespace quibbet {
namespace {

// A polisher that records what it was given and answers as told.
struct FakePolisher {
  std::optional<std::string> answer;
  std::vector<std::string> calls;
  // The returned function captures this, so the FakePolisher must outlive it; each call adds to
  // calls.
  Polisher get() {
    return [this](const std::string& text) {
      calls.push_back(text);
      return answer;
    };
  }
};

TEST(Finish, PolisherRunsOnlyOnTidiedTextAndOnlyItsNonEmptyAnswerCounts) {
  const Rules rules = parse_words({"great -> GREAT"}).rules;
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> answer;
    std::vector<std::string> calls;
    std::string expected;
  };
  // "um, uh." tidies to nothing, so the polisher is never called and the result is "". The \xFF
  // byte in the answer becomes U+FFFD.
  const std::vector<Case> cases = {
      {"answer replaces the text, rules run on it", "um it is great", "It's great!", {"It is great"},
       "It's GREAT!"},
      {"no answer keeps the tidied text", "um it is great", std::nullopt, {"It is great"},
       "It is GREAT"},
      {"empty answer keeps the tidied text", "it is great", "", {"It is great"}, "It is GREAT"},
      {"empty tidied text is never polished", "um, uh.", "invented", {}, ""},
      {"answer repaired to valid UTF-8", "ok", "fine\xFF", {"Ok"}, "fine\uFFFD"},
  };
  for (const auto& c : cases) {
    // A fresh polisher per case keeps its calls apart from other cases.
    FakePolisher polisher{c.answer, {}};
    EXPECT_EQ(finish_text(c.raw, "en", rules, "traditional", polisher.get()), c.expected) << c.name;
    EXPECT_EQ(polisher.calls, c.calls) << c.name;
  }
  // Without a polisher, the result matches the no-answer case.
  EXPECT_EQ(finish_text("um it is great", "en", rules, "traditional"), "It is GREAT");
}

TEST(Finish, ChineseScriptOnlyForChineseWithTheExactSetting) {
  struct Case {
    const char* language;
    const char* chinese;
    bool converted;
  };
  // Only "zh" and "yue" with lower-case "traditional" convert. "Traditional" differs by case, and
  // "auto" is not a Chinese language.
  const std::vector<Case> cases = {
      {"zh", "traditional", true},   {"yue", "traditional", true},  {"ja", "traditional", false},
      {"ko", "traditional", false},  {"en", "traditional", false},  {"zh", "Traditional", false},
      {"zh", "simplified", false},   {"zh", "", false},             {"auto", "traditional", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finish_text("我们说汉语", c.language, {}, c.chinese),
              c.converted ? "我們說漢語" : "我们说汉语")
        << c.language << " / " << c.chinese;
  }
  // Traditional text stays as it is.
  EXPECT_EQ(finish_text("我們說漢語", "zh", {}, "traditional"), "我們說漢語");
}

TEST(Finish, RulesComeLastAndTakeReplacementsLiterally) {
  // Conversion comes before the rules: a Simplified trigger no longer matches.
  const Rules snippet = parse_words({"测试 => OK"}).rules;
  EXPECT_EQ(finish_text("测试", "zh", snippet, "traditional"), "測試");
  EXPECT_EQ(finish_text("测试", "zh", snippet, "simplified"), "OK");

  // A backslash and digit in a replacement stay literal, not a group reference.
  EXPECT_EQ(finish_text("x", "en", {Rule("x", R"(C:\1)")}, "traditional"), R"(C:\1)");
  // The second rule sees the first rule's output: a becomes b, then b becomes c.
  EXPECT_EQ(finish_text("a", "en", parse_words({"a -> b", "b -> c"}).rules, "traditional"), "c");

  const Rules beijing = parse_words({"北京 -> Beijing"}).rules;
  // Han characters count as word characters, so the trigger inside 我去北京了 is joined to its
  // neighbours and does not match. The full stop 。 is not a word character, so the trigger before
  // it matches.
  EXPECT_EQ(finish_text("我去北京了", "en", beijing, "traditional"), "我去北京了");
  EXPECT_EQ(finish_text("北京。", "en", beijing, "traditional"), "Beijing。");

  // The rules run over an empty result too.
  EXPECT_EQ(finish_text("um", "en", {Rule("^$", "nothing heard")}, "traditional"), "nothing heard");
}

TEST(Finish, StartUpWarmUpCall) {
  EXPECT_EQ(finish_text("测试", "zh", parse_words({"tahini"}).rules, "traditional"), "測試");
}

TEST(ChineseConverter, KeepsEverythingAroundTheConversion) {
  EXPECT_EQ(to_traditional(""), "");
  EXPECT_EQ(to_traditional("abc 123"), "abc 123");
  // OpenCC itself stops at a NUL; nothing after it may be lost.
  const char simplified[] = "测试\0后面";
  const char traditional[] = "測試\0後面";
  EXPECT_EQ(to_traditional(std::string(simplified, sizeof simplified - 1)),
            std::string(traditional, sizeof traditional - 1));
  EXPECT_EQ(to_traditional("汉\xFF语"), "漢\uFFFD語");
}

TEST(ChineseConverter, MissingConfigurationFailsClearlyAndIsTriedAgain) {
  // mkdtemp writes the name in place over XXXXXX, so the string's own buffer is passed. The new
  // directory is empty, so the configuration does not exist yet.
  std::string pattern = (std::filesystem::temp_directory_path() / "quibbet-opencc-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const auto config = dir / "s2t.json";
  ChineseConverter converter(config.string());
  try {
    converter.convert("汉语");
    ADD_FAILURE() << "no failure without a configuration";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("s2t.json"), std::string::npos) << e.what();
  }
  // The configuration appears: the next call makes the converter. Its dictionaries are found in
  // OpenCC's own data folder.
  std::filesystem::copy_file("/usr/share/opencc/s2t.json", config);
  EXPECT_EQ(converter.convert("汉语"), "漢語");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quibbet
