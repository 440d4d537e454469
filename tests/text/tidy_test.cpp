/*
 * Tables of raw transcripts and what tidy should return: fillers removed, space before punctuation
 * closed, immediate word repeats collapsed, a trailing colon or semicolon dropped, the first
 * letter of each sentence raised, self-corrections applied and invalid UTF-8 repaired. check reads
 * "=" as "unchanged".
 */
#include "text/tidy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace quibbet {
namespace {

struct Case {
  std::string input;
  std::string expected;  // "=" for unchanged
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string& expected = c.expected == "=" ? c.input : c.expected;
    EXPECT_EQ(tidy(c.input), expected) << "input: '" << c.input << "'";
  }
}

// Fillers are matched only as whole words, in any case and with drawn-out letters ("UMM", "hmmm"),
// and a comma after them goes too. "umbrella", "er" and "ah" stay. Between CJK characters, an
// unspaced "um" is not a word of its own.
TEST(Tidy, Fillers) {
  check({
      {"Um, I think, uh, we should go.", "I think we should go."},
      {"So, um, I was thinking, uh, maybe Tuesday, hmm.", "So I was thinking maybe Tuesday."},
      {"So , um , yes", "So, yes"},
      {"um uh erm hmm", ""},
      {"UMM, Uhhm ERRM hmmm okay", "Okay"},
      {"Um.", ""},
      {"我 um 想", "我 想"},
      {"我um想", "="},
      {"er ah mm hum umbrella", "Er ah mm hum umbrella"},
  });
}

// A stutter is one immediate repeat, ignoring case and a comma or full stop in between, so "the
// the the" loses one copy only. "it it's" also counts as a repeat, while Latin words glued to CJK
// characters are left alone.
TEST(Tidy, SpacingAndStutters) {
  check({
      {"Hello , world ! How are you ?", "Hello, world! How are you?"},
      {"hello.   this is   a test. ok", "Hello. This is a test. Ok"},
      {"  padded\t\n", "Padded"},
      {"one\ttab and\none break", "One\ttab and\none break"},
      {"wide ，marks ！", "Wide ，marks ！"},
      {"I I think the the plan is is good", "I think the plan is good"},
      {"The the end", "The end"},
      {"the. the end", "The end"},
      {"I, I think so", "I think so"},
      {"it it's fine", "It's fine"},
      {"the the the end", "The the end"},
      {"Umm, so so good", "So good"},
      {"theme the then", "Theme the then"},
      {"我的the the书", "我的the the书"},
  });
}

// Capitals use full case mapping, so "ß" becomes "SS". Only the first letter after a sentence end
// is raised, and Latin text after a full-width "。" stays lower case.
TEST(Tidy, PunctuationAndCapitals) {
  check({
      {"Write this: hello;", "Write this: hello"},
      {"The list:", "The list"},
      {"Note,.", "Note."},
      {"...and then", "And then"},
      {", hello", "Hello"},
      {"é bien. été", "É bien. été"},
      {"ßig", "SSig"},
      {"wait! really? yes. no", "Wait! Really? Yes. No"},
      {"好。then", "好。then"},
      {"5 apples", "5 apples"},
  });
}

// The words left after a correction are capitalized ("Dinner", "Really"), so raising the first
// letter comes after the self-correction step, and the filler "um" is gone from the last result.
TEST(Tidy, SelfCorrectionsRunBetweenTheSteps) {
  check({
      {", no wait, Tuesday", "No wait, Tuesday"},
      {"I'll come Monday. Let's do lunch, scratch that, dinner.", "I'll come Monday. Dinner."},
      {"Buy milk. Scratch that.", ""},
      {"It's great. I mean, really great.", "Really great."},
      {"So um, I think we should meet on Tuesday. No wait, Wednesday at like three.",
       "So I think we should meet on Wednesday at like three."},
  });
}

TEST(Tidy, NothingButFillersAndPunctuationBecomesEmpty) {
  check({
      {"", ""},
      {"   ", ""},
      {", . ; :", ""},
      {"um, uh. hmm; erm:", ""},
      {"\t,,um,, \n", ""},
  });
}

// The expected text shows the filler removed and U+FFFD starting the output, with no case change
// applied to it.
TEST(Tidy, InvalidUtf8IsRepaired) {
  const std::vector<std::string> inputs = {"um \xFF hello", "\xC3", "abc\xE4\xB8", "\xED\xA0\x80 ok"};
  for (const auto& input : inputs) {
    EXPECT_TRUE(is_valid_utf8(tidy(input))) << input;
  }
  EXPECT_EQ(tidy("um \xFF hello"), "\uFFFD hello");
}

}  // namespace
}  // namespace quibbet
