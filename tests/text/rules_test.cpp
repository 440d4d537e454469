/*
 * Checks apply_rules: rules run in list order, each on the text the one before produced; patterns
 * match ignoring case and replacements go in literally; the output is repaired to valid UTF-8; a
 * rule that runs away changes nothing while the others still run; and growth across the rules is
 * capped by RULES_GROWTH.
 */
#include "text/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibbet {
namespace {

// Trace: 'A' matches "a" ignoring case and becomes "b", which the second rule turns into "c". In
// the reversed order, "b" finds nothing in "A", so only a→b fires and the result is "b".
TEST(Rules, EachRuleActsOnTheResultOfTheOneBefore) {
  const Rules chain = {Rule("a", "b"), Rule("b", "c")};
  EXPECT_EQ(apply_rules("A", chain), "c");
  const Rules reversed = {Rule("b", "c"), Rule("a", "b")};
  EXPECT_EQ(apply_rules("A", reversed), "b");
}

TEST(Rules, ReplacementsAreLiteralAndMatchingIgnoresCase) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* replacement;
    const char* text;
    const char* expected;
  };
  // Backslash and dollar group references must come out byte for byte, so a replacement can hold a
  // path or a price without being read as a group reference.
  const std::vector<Case> cases = {
      {"group reference stays text", "(x)", R"(C:\1)", "x", R"(C:\1)"},
      {"dollar forms stay text", "(x)", "$1 $0 $& ${1}", "x", "$1 $0 $& ${1}"},
      {"every match replaced", "teh", "the", "teh TEH Teh", "the the the"},
      {"simple case folding", "ärger", "Ärger", "ÄRGER", "Ärger"},
      {"empty replacement deletes", R"((?<!\w)a(?!\w))", "", "a cat a", " cat "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_rules(c.text, {Rule(c.pattern, c.replacement)}), c.expected) << c.name;
  }
  EXPECT_EQ(apply_rules("keep", {}), "keep");
}

TEST(Rules, OutputIsAlwaysValidUtf8) {
  EXPECT_EQ(apply_rules("a\xFF" "b", {Rule("b", "c")}), "a\uFFFDc");
  EXPECT_EQ(apply_rules("b", {Rule("b", "\xC3")}), "\uFFFD");
}

TEST(Rules, ARunawayRuleLeavesTheTextAndTheOthersStillRun) {
  const std::string text = std::string(64, 'a') + "b";
  // Matching "(a|aa)+$" against 64 a's followed by "b" backtracks through a huge number of splits
  // before it fails. The expected text shows that this rule leaves the input as it was and b→c
  // still applies.
  const Rules rules = {Rule("(a|aa)+$", "X"), Rule("b", "c")};
  EXPECT_EQ(apply_rules(text, rules), std::string(64, 'a') + "c");
}

// Rules that feed each other would grow the text eightfold each: the ones that would pass the
// bound are left out, and a later rule still runs.
TEST(Rules, RulesThatFeedEachOtherStopAtTheGrowthBound) {
  Rules rules;
  for (int i = 0; i < 12; ++i) rules.emplace_back("x", "xxxxxxxx");
  rules.emplace_back("y", "z");
  const std::string out = apply_rules("xy", rules);
  EXPECT_EQ(out, std::string(32768, 'x') + "z");  // 8^5; one more rule would pass 64 KiB
  // Here the first rule alone would try to make 100000 x's eight times longer, and the output must
  // stay within RULES_GROWTH times the input length.
  EXPECT_LE(apply_rules(std::string(100000, 'x'), rules).size(), RULES_GROWTH * 100000);
}

}  // namespace
}  // namespace quibbet
