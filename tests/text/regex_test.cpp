#include "text/regex.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

struct ReplaceCase {
  const char* name;
  const char* pattern;
  unsigned flags;
  std::string text;
  const char* replacement;
  std::string expected;
};

// The semantics the text modules depend on, each shown by a replacement of every match.
TEST(Regex, ReplacesEveryMatchWithTheEngineSemanticsCallersRelyOn) {
  const std::vector<ReplaceCase> cases = {
      {"word chars of every script", R"(\w+)", Regex::NONE, "héllo 北京 かな 한국 x_1 ٣٤ ->", "W",
       "W W W W W W ->"},
      {"word boundary next to CJK", R"(\bum\b)", Regex::NONE, "我um想 um", "X", "我um想 X"},
      {"unicode white space", R"(\s+)", Regex::NONE, "a\u3000b\u00a0c\td", "_", "a_b_c_d"},
      {"simple case folding", "σας|straße", Regex::CASELESS, "ΣΑΣ STRASSE STRAẞE", "X",
       "X STRASSE X"},
      {"caseless back-reference", R"(\b(the) \1\b)", Regex::CASELESS, "The THE end", "X", "X end"},
      {"case-sensitive without the flag", "the", Regex::NONE, "The the", "X", "The X"},
      {"first alternative wins", "a|ab", Regex::NONE, "ab", "X", "Xb"},
      {"non-greedy with dotall", "<t>.*?</t>", Regex::DOTALL, "a<t>x\ny</t>b<t>z</t>", "X", "aXbX"},
      {"dot stops at a line break", "<t>.*?</t>", Regex::NONE, "a<t>x\ny</t>b", "X", "a<t>x\ny</t>b"},
      {"dollar before a final line break", "x$", Regex::NONE, "ax\n", "X", "aX\n"},
      {"caret only at the start", "^a", Regex::NONE, "aa\na", "X", "Xa\na"},
      {"two-character look-behind", R"((?<=\w )no)", Regex::NONE, "no, say no", "X", "no, say X"},
      {"negative look-behind and look-ahead", R"((?<!\w)e\.g\.(?!\w))", Regex::CASELESS,
       "E.G. e.g.x xe.g.", "X", "X e.g.x xe.g."},
      {"empty matches between characters", "x*", Regex::NONE, "abxd", "-", "-a-b--d-"},
      {"replacement is literal", "a", Regex::NONE, "a", R"(\1$1\g<0>$&)", R"(\1$1\g<0>$&)"},
      {"no match leaves the text", "zzz", Regex::NONE, "abc", "X", "abc"},
      {"empty text", "x*", Regex::NONE, "", "-", "-"},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern, c.flags);
    EXPECT_EQ(re.replace(c.text, c.replacement), std::optional<std::string>(c.expected)) << c.name;
  }
}

TEST(Regex, SearchFromAnOffsetSeesTheTextBeforeIt) {
  const Regex after_a("(?<=a)b");
  const Match m = after_a.find("abab", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.start(), 1u);
  EXPECT_EQ(m.end(), 2u);

  // `^` is the start of the text, not the start of the search.
  EXPECT_FALSE(Regex("^b").find("ab", 1));
  EXPECT_FALSE(Regex("^b").find("ab", 1).failed());
}

TEST(Regex, VisitsSuccessiveNonOverlappingMatches) {
  std::vector<std::pair<size_t, size_t>> seen;
  const auto status = Regex("aa").for_each("aaaaa", 0, [&](const Match& m) {
    seen.emplace_back(m.start(), m.end());
    return true;
  });
  EXPECT_EQ(status, Match::Status::FOUND);
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {2, 4}}));

  // Stopping early, and resuming from an offset.
  seen.clear();
  Regex("a").for_each("xaxa", 2, [&](const Match& m) {
    seen.emplace_back(m.start(), m.end());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{3, 4}}));

  EXPECT_EQ(Regex("q").for_each("abc", 0, [](const Match&) { return true; }),
            Match::Status::NOT_FOUND);
}

TEST(Regex, EmptyMatchesMoveOnByOneCharacterNotOneByte) {
  std::vector<size_t> starts;
  Regex("").for_each("é北", 0, [&](const Match& m) {
    starts.push_back(m.start());
    return true;
  });
  EXPECT_EQ(starts, (std::vector<size_t>{0, 2, 5}));
}

TEST(Regex, GroupsAndComputedReplacements) {
  const Regex punct(R"(\s+([,.!?;:]))");
  EXPECT_EQ(punct.replace_group("Hello , world !", 1), "Hello, world!");

  // A group that took no part gives an empty text.
  const Regex either("(x)|(y)");
  EXPECT_EQ(either.groups(), 2);
  EXPECT_EQ(either.replace_group("xyz", 2), "yz");
  const Match m = either.find("y");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m.matched(1));
  EXPECT_EQ(m.start(1), std::string_view::npos);
  EXPECT_EQ(m.str(1), "");
  EXPECT_EQ(m.str(2), "y");

  const Regex start(R"(([.!?]\s+)([a-z]))");
  EXPECT_EQ(start.replace_with("a. b! é? c",
                               [](const Match& m) {
                                 return std::string(m.str(1)) + to_upper(m.str(2));
                               }),
            "a. B! é? C");
}

TEST(Regex, InvalidUtf8NeverReachesTheEngine) {
  const Regex any(R"(\w+)");
  const std::string bad = "ab\xC3(cd\xFF";
  EXPECT_TRUE(any.find(bad).failed());
  EXPECT_EQ(any.for_each(bad, 0, [](const Match&) { return true; }), Match::Status::FAILED);
  // Replacement repairs the text first, so its answer is always valid.
  const auto replaced = any.replace(bad, "w");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, "w\uFFFD(w\uFFFD");

  // An offset inside a character is refused, not passed on.
  EXPECT_TRUE(any.find("é", 1).failed());
  EXPECT_TRUE(any.find("é", 3).failed());
  EXPECT_FALSE(Regex::compile("\xC3(").has_value());
}

TEST(Regex, RunawayMatchesFailInsteadOfHanging) {
  // Nested repetition over a text that cannot match: exponential backtracking without a limit.
  const Regex nested("(a|aa)+$");
  const std::string text = std::string(64, 'a') + "b";
  const Match m = nested.find(text);
  EXPECT_TRUE(m.failed());
  EXPECT_FALSE(m.error().empty());
  EXPECT_EQ(nested.replace(text, "x"), std::nullopt);
  EXPECT_EQ(nested.for_each(text, 0, [](const Match&) { return true; }), Match::Status::FAILED);
}

TEST(Regex, LongRepeatedGroupsGiveAnAnswer) {
  // Each repetition of a group is a backtracking point; a long run must still be matched or
  // reported as failed, never crash the stack.
  const Regex run(R"((?:,|\s)*x)");
  for (const size_t n : {10u, 10'000u, 200'000u}) {
    const std::string text = std::string(n, ',') + "x";
    const Match m = run.find(text);
    EXPECT_TRUE(m || m.failed()) << n;
    if (m) {
      EXPECT_EQ(m.start(), 0u) << n;
      EXPECT_EQ(m.end(), n + 1) << n;
    }
  }
  EXPECT_TRUE(run.find(std::string(10, ',') + "x"));
}

TEST(Regex, BadPatternsAreValuesOrExceptions) {
  std::string error;
  EXPECT_FALSE(Regex::compile("(unclosed", Regex::NONE, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_THROW(Regex("a{2,1}"), RegexError);
  EXPECT_THROW(Regex(R"(\C)"), RegexError);  // would split characters
}

TEST(Regex, EscapedTextMatchesOnlyItself) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
  const std::vector<std::string> literals = {
      "e.g.", "a+b", "(?<!x)", R"(\1 $1 \Q\E)", "[^a-z]*", "x{2}|y", "# not a comment",
      "tab\there", "line\nbreak", std::string("nul\0nul", 7), "北京 -> Beijing", every_ascii};
  for (const auto& literal : literals) {
    const Regex exact("^" + Regex::escape(literal) + "$");
    EXPECT_TRUE(exact.search(literal)) << literal;
    // Each character stands only for itself: a change of any one character breaks the match.
    for (size_t i = 0; i < literal.size(); ++i) {
      if (static_cast<unsigned char>(literal[i]) >= 0x80) continue;
      std::string changed = literal;
      changed[i] = literal[i] == 'x' ? 'y' : 'x';
      EXPECT_FALSE(exact.search(changed)) << literal << " changed at " << i;
    }
  }
  EXPECT_EQ(Regex::escape("e.g. x_1"), R"(e\.g\.\ x_1)");
}

// Every way a pattern can name word characters means letters, numbers and the underscore, whatever
// the PCRE2 version: from 10.43 on, PCRE2's own `\w`, `\b` and [:word:] would also take combining
// marks (U+0301) and connectors (U+203F), and text would be cleaned differently from build to build.
TEST(Regex, WordCharactersAreLettersNumbersAndUnderscoreInEveryForm) {
  const std::vector<std::string> characters = {"a", "Z", "é", "中", "ㄅ", "٣", "²", "_", "\u0301",
                                               "\u203F", "\u0903", "-", " ", "'", "\u3000", "!"};
  // Each pattern matches one character: a word character when `word` is true, else a non-word one.
  const std::pair<const char*, bool> forms[] = {
      {R"(^\w$)", true},          {R"(^[\w]$)", true},        {R"(^[^\W]$)", true},
      {R"(^[[:word:]]$)", true},  {R"(^[^[:^word:]]$)", true}, {R"(^\W$)", false},
      {R"(^[\W]$)", false},       {R"(^[^\w]$)", false},      {R"(^[[:^word:]]$)", false},
      {R"(^[^[:word:]]$)", false},
  };
  for (const auto& [pattern, word] : forms) {
    const Regex re(pattern);
    for (const auto& c : characters) {
      EXPECT_EQ(re.search(c), is_word(decode_utf8(c)[0]) == word) << pattern << " on " << c;
    }
  }
  // Boundaries: a mark after a letter ends the word; an underscore does not.
  EXPECT_TRUE(Regex(R"(\bx)").search("e\u0301x"));
  EXPECT_TRUE(Regex(R"(e\b)").search("e\u0301x"));
  EXPECT_FALSE(Regex(R"(\Bx)").search("e\u0301x"));
  EXPECT_TRUE(Regex(R"(_\Bx)").search("e_x"));
  EXPECT_FALSE(Regex(R"(\b_)").search("e_x"));
  // A class that mixes other items with non-word characters, plain and negated, also caseless.
  const Regex some_or_not_word(R"(^[a\W]$)"), other_word(R"(^[^a\W]$)");
  const Regex other_word_caseless(R"(^[^a\W]$)", Regex::CASELESS);
  EXPECT_TRUE(some_or_not_word.search("a"));
  EXPECT_TRUE(some_or_not_word.search("\u0301"));
  EXPECT_FALSE(some_or_not_word.search("b"));
  EXPECT_TRUE(other_word.search("b"));
  EXPECT_TRUE(other_word.search("A"));
  EXPECT_FALSE(other_word.search("a"));
  EXPECT_FALSE(other_word.search("\u0301"));
  EXPECT_FALSE(other_word_caseless.search("A"));
  // What is not about word characters passes through untouched.
  EXPECT_EQ(Regex(R"(\Q\w[\E)").replace(R"(a\w[b)", "X"), std::optional<std::string>("aXb"));
  EXPECT_EQ(Regex(R"(a(?#\b)b)").replace("ab", "X"), std::optional<std::string>("X"));
  EXPECT_EQ(Regex(R"([]\w])").replace("]x-", "X"), std::optional<std::string>("XX-"));
  EXPECT_EQ(Regex(R"((\w)\1)").replace("aab", "X"), std::optional<std::string>("Xb"));
  EXPECT_EQ(Regex(R"([\w-]+)").replace("a-_é!", "X"), std::optional<std::string>("X!"));
}

// `\w` and `\s` of the patterns and the character tests of unicode.h must agree, or the modules
// that use both would disagree about what a word is.
TEST(Regex, ClassesAgreeWithTheCharacterTests) {
  const Regex word(R"(^\w$)");
  const Regex space(R"(^\s$)");
  int differences = 0;
  for (char32_t c = 0; c <= 0x2FFFF && differences < 10; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Characters added after the pattern engine's Unicode tables (14.0) are unknown to it.
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    if (age[0] >= 15) continue;
    const std::string s = encode_utf8(c);
    if (word.search(s) != is_word(c)) {
      ADD_FAILURE() << "\\w and is_word differ at U+" << std::hex << static_cast<uint32_t>(c);
      ++differences;
    }
    if (space.search(s) != is_space(c)) {
      ADD_FAILURE() << "\\s and is_space differ at U+" << std::hex << static_cast<uint32_t>(c);
      ++differences;
    }
  }
}

}  // namespace
}  // namespace quibbet
