#include "text/words.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "text/utf8.h"

namespace quibbet {
namespace {

using Patterns = std::vector<std::pair<std::string, std::string>>;

Patterns patterns_of(const Rules& rules) {
  Patterns out;
  for (const Rule& r : rules) out.emplace_back(r.pattern.pattern(), r.replacement);
  return out;
}

TEST(Words, CompilesHintRulesAndKeepList) {
  const std::vector<std::string> list = {"tahini", "teh -> the", "brb => be right back"};
  const WordList words = parse_words(list);
  EXPECT_EQ(words.vocab, "Tahini, the, brb.");
  EXPECT_EQ(patterns_of(words.rules), (Patterns{
                                          {R"((?<!\w)tahini(?!\w))", "tahini"},
                                          {R"((?<!\w)teh(?!\w))", "the"},
                                          {R"(^\W*brb\W*$)", "be right back"},
                                          {R"((?<!\w)brb(?!\w))", "be right back"},
                                      }));
  EXPECT_EQ(keep_words(list), (std::vector<std::string>{"tahini", "the", "brb"}));

  const std::vector<std::pair<std::string, std::string>> transcripts = {
      {"Brb.", "be right back"},
      {"I'll brb soon", "I'll be right back soon"},
      {"brb, brb!", "be right back, be right back!"},
      {"Tahini is great", "tahini is great"},
      {"TEH end", "the end"},
      {"teh tehran", "the tehran"},
      {"Tahinis", "Tahinis"},
  };
  for (const auto& [in, out] : transcripts) EXPECT_EQ(apply_rules(in, words.rules), out) << in;
}

TEST(Words, LiteralPhrasesAndHints) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string hint;
    std::vector<std::pair<std::string, std::string>> transcripts;
  };
  const std::vector<Case> cases = {
      {"only the first character of the hint is upper-cased", {"pH"}, "PH.",
       {{"the PH level and phone", "the pH level and phone"}}},
      {"full stops match only full stops", {"e.g."}, "E.g..",
       {{"E.G. this, not ekg", "e.g. this, not ekg"}, {"e.g.x", "e.g.x"}}},
      {"spacing must match exactly", {"New  York"}, "New  York.",
       {{"new york, NEW  YORK", "new york, New  York"}}},
      {"the hint upper-cases in full", {"ßtraße"}, "SStraße.", {}},
      {"pattern characters in every place",
       {R"(a+b -> (x))", R"([y]* => \1$1)", R"(.* -> dot star)", "c++", R"(\d{2}|^)"},
       R"((x), [y]*, dot star, c++, \d{2}|^.)",
       {{"a+b aab", "(x) aab"},
        {"[Y]*", R"(\1$1)"},
        {"say [y]* now", R"(say \1$1 now)"},
        {"any .* text", "any dot star text"},
        {"C++ and c+", "c++ and c+"},
        {R"(x \D{2}|^ 12)", R"(x \d{2}|^ 12)"}}},
      {"a Chinese word is not matched inside Chinese text", {"北京 -> Beijing"}, "Beijing.",
       {{"我去北京了", "我去北京了"}, {"北京。", "Beijing。"}}},
  };
  for (const auto& c : cases) {
    const WordList words = parse_words(c.list);
    EXPECT_EQ(words.vocab, c.hint) << c.name;
    for (const auto& [in, out] : c.transcripts) {
      EXPECT_EQ(apply_rules(in, words.rules), out) << c.name << ": " << in;
    }
  }
}

TEST(Words, SnippetTextTakesLineBreaks) {
  const WordList words = parse_words({R"(sig => Kind regards,\nSupport desk)"});
  EXPECT_EQ(words.vocab, "Sig.");
  ASSERT_EQ(words.rules.size(), 2u);
  EXPECT_EQ(words.rules[0].replacement, "Kind regards,\nSupport desk");
  EXPECT_EQ(apply_rules("Sig!", words.rules), "Kind regards,\nSupport desk");
}

TEST(Words, MarkersBlanksAndEmptySides) {
  const std::vector<std::string> list = {"-> orphan", "=> lonely", "  ", "a -> ", "x => y -> z",
                                         "p -> q => r"};
  const WordList words = parse_words(list);
  EXPECT_EQ(words.vocab, "X, p -> q.");
  EXPECT_EQ(patterns_of(words.rules), (Patterns{
                                          {R"((?<!\w)a(?!\w))", ""},
                                          {R"(^\W*x\W*$)", "y -> z"},
                                          {R"((?<!\w)x(?!\w))", "y -> z"},
                                          {R"(^\W*p\ \-\>\ q\W*$)", "r"},
                                          {R"((?<!\w)p\ \-\>\ q(?!\w))", "r"},
                                      }));
  EXPECT_EQ(keep_words(list), (std::vector<std::string>{"orphan", "", "", "z", "r"}));
  EXPECT_EQ(apply_rules("a cat, p -> q", words.rules), " cat, r");

  const WordList none = parse_words({});
  EXPECT_EQ(none.vocab, "");
  EXPECT_TRUE(none.rules.empty());
  EXPECT_TRUE(keep_words({}).empty());
}

TEST(Words, LongListsAndOddEntries) {
  // 2,000 entries, each a replacement, applied in order to a transcript that uses some of them.
  std::vector<std::string> list;
  for (int i = 0; i < 2000; ++i) list.push_back("w" + std::to_string(i) + " -> W" + std::to_string(i) + "!");
  const WordList words = parse_words(list);
  EXPECT_EQ(words.rules.size(), 2000u);
  EXPECT_EQ(apply_rules("w1 w10 w1999 w2000 xw5", words.rules), "W1! W10! W1999! w2000 xw5");

  // Invalid UTF-8 in an entry is repaired, never passed on.
  const WordList bad = parse_words({"caf\xC3 -> cafe", "x -> \xFF"});
  ASSERT_EQ(bad.rules.size(), 2u);
  EXPECT_TRUE(is_valid_utf8(bad.vocab));
  EXPECT_EQ(apply_rules("caf\xC3 x", bad.rules), "cafe \uFFFD");

  // A phrase far beyond any real word does not stop the others.
  const WordList huge = parse_words({std::string(100000, 'q'), "ok -> OK"});
  EXPECT_EQ(apply_rules("ok", huge.rules), "OK");
}

}  // namespace
}  // namespace quibbet
