#include "text/self_correct.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace quibbet {
namespace {

// One transcript, its expected result compared byte for byte, and the reason printed when that
// comparison fails.
struct Case {
  std::string input;
  std::string expected;  // "=" for unchanged
  const char* why;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Both branches are std::string lvalues, so the conditional is an lvalue and the reference
    // binds to the chosen string without a temporary copy.
    const std::string& expected = c.expected == "=" ? c.input : c.expected;
    EXPECT_EQ(self_correct(c.input), expected) << "input: '" << c.input << "' (" << c.why << ")";
  }
}

// Trace of the first case: the correction after the cue is "to Lisa", and "to" also stands before
// "Mark", so the text from that earlier "to" up to the cue is dropped and "to Lisa, by Friday."
// takes its place.
TEST(SelfCorrect, SwapSizeDecidesHowMuchIsTakenBack) {
  check({
      {"Send the report to Mark, sorry, I mean to Lisa, by Friday.",
       "Send the report to Lisa, by Friday.", "overlap 2 ('to')"},
      {"Put it on the table, no, in the box.", "Put it in the box.", "overlap 3 (middle pair)"},
      {"Tell Anna that I will come, no wait, that we will come.", "Tell Anna that we will come.",
       "overlap 4"},
      {"I like the red one. Actually, the blue one.", "I like the blue one.",
       "overlap 3, weak cue after a full stop"},
      {"It's great. I mean, really great.", "really great.", "before spans earlier sentences"},
      {"Let's meet at half past five, no, at six", "Let's meet at six", "recent repeat of 'at'"},
      {"Take the first exit, no, the second.", "Take the second.", "recent repeat of 'the'"},
      {"Send it to John Smith, no, Jane Doe", "Send it to Jane Doe", "same kind, grows to 2"},
      {"Send it to Smith, no, Jane Doe", "Send it to Jane Doe", "same kind, stops at 'to'"},
      {"Let's meet at 5, make it 6.", "Let's meet at 6.", "same kind (digits)"},
      {"We need three, I mean four apples", "We need four apples", "weak cue, same kind first"},
      {"So I think we should meet on Tuesday. No wait, Wednesday at like three.",
       "So I think we should meet on Wednesday at like three.", "strong cue, one unit"},
      {"It's fine. Actually, I like it.", "=", "weak cue, swap size 0"},
      {"Okay. No, that's fine.", "=", "weak cue, swap size 0"},
  });
}

// The correction is one word of the same kind as an earlier word, so only that word is swapped.
// The words between them stay, and in the third case the text after the correction (", please")
// follows it directly.
TEST(SelfCorrect, SingleWordOfTheSameKindReplacesAnEarlierOne) {
  check({
      {"Meet me on Monday at noon, no wait Tuesday", "Meet me on Tuesday at noon", "names"},
      {"Order two pizzas, no, three.", "Order three pizzas.", "numbers"},
      {"Call John at five, no, Peter, please.", "Call Peter at five, please.",
       "the rest of the text follows the correction directly"},
  });
}

// The second case holds four cues but gets three corrections, so the last "no wait, six" stays as
// text. The last case shows that a cue phrase also matches the front of a longer word, which
// consumes part of "corrections". Any change to how cues meet word ends shifts this expectation.
TEST(SelfCorrect, CueRunsPassesAndAnchors) {
  check({
      {"Meet at two, no wait, three, no wait, four.", "Meet at four.", "two passes"},
      {"Meet at two, no wait, three, no wait, four, no wait, five, no wait, six.",
       "Meet at five, no wait, six.", "at most three corrections per call"},
      {"Meet on Monday, actually, no wait, make that Tuesday", "Meet on Tuesday",
       "one cue run of three phrases"},
      {"Meet on Monday. Wait. No. Tuesday.", "Meet on Tuesday.", "'Wait. No' is one phrase"},
      {"Meet on Monday — no wait — Tuesday", "Meet on Tuesday", "em dash as pause mark"},
      {"Meet on Monday, no, I meant Tuesday", "Meet on Tuesday", "'meant' taken whole"},
      {"Let's go at five, wait, now I remember", "=", "'wait no' needs a word end"},
      {"I'll take two no wait, three", "I'll take three", "in-sentence anchor"},
      {"Meet on Monday no wait Tuesday", "=", "in-sentence anchor needs , or . after the phrase"},
      {"No wait, Tuesday.", "=", "nothing before the phrase"},
      {", no wait, Tuesday", "=", "nothing left before the cue"},
      {"Is it Monday? No, Tuesday.", "=", "cue after a question"},
      {"I'm late, sorry.", "=", "empty correction"},
      {"Meet at five, now six", "=", "'now' is no cue"},
      {"I have one, corrections: two", "I s: two",
       "a cue phrase also matches the front of a longer word"},
  });
}

// A scratch drops the text back to the last sentence end before the cue. In "Buy milk. Scratch
// that." the only full stop sits directly before the cue and does not count, so everything goes.
// The point in "2.50" counts as a sentence end, which leaves "Pay 2.".
TEST(SelfCorrect, ScratchDropsTheSentence) {
  check({
      {"Buy milk scratch that. Buy eggs.", "Buy eggs.", "no sentence end before"},
      {"I'll come Monday. Let's do lunch, scratch that, dinner.", "I'll come Monday. dinner.",
       "back to the last sentence end"},
      {"Buy milk. Scratch that.", "", "the full stop before the cue is no cut point"},
      {"I need eggs. Buy milk. Scratch that.", "I need eggs. ", "scratch at the end"},
      {"Pay 2.50 now, let me start over, pay three", "Pay 2. pay three",
       "a full stop inside a number is a sentence end"},
  });
}

// Chinese has no spaces, so the swap is measured in characters. With the shared "去" the correction
// replaces "去北京". Without it, the strong cue replaces only the one character before it, which
// gives "北上海". Unspaced Latin letters form a single word unit, so the whole "我用iPhone" goes.
TEST(SelfCorrect, ChineseIsCorrectedByCharacter) {
  check({
      {"我们周一见，不對，周二见。", "我们周二见。", "overlap 3"},
      {"明天下午三点，我是說，四点。", "明天下午四点。", "overlap 2 ('点')"},
      {"我要3个，不对，4个", "我要4个", "overlap 2"},
      {"我们明天去北京，不对，去上海。", "我们明天去上海。", "overlap 3 ('去')"},
      {"我们明天去北京，不对，上海。", "我们明天去北上海。", "strong cue replaces one character"},
      {"是周一吗？不对，周二。", "=", "full-width question mark"},
      {"我用iPhone，不对，Android", "Android", "word mode: the unspaced text is one unit"},
      {"我们明天去北京不对上海", "=", "no pause mark before the cue"},
      {"我們週一見，不对，週二見。", "我們週二見。", "traditional text, simplified cue"},
  });
}

// Each input must give valid UTF-8 that is at most one byte longer than the input after
// make_valid_utf8 repair. The 3000 commas check that a long run of pause marks still ends in a
// result.
TEST(SelfCorrect, OddInputNeverFailsAndStaysValid) {
  const std::vector<std::string> inputs = {
      "",
      " , no wait, x",
      "\t, no, x",
      ", , , no",
      "no",
      "a, no wait, ",
      "a\xFF, no wait, b\xC3",
      "x, sorry, sorry, sorry, sorry",
      std::string(3000, ',') + "a, no wait, b",
      "，不对，，不对，",
  };
  for (const auto& input : inputs) {
    const std::string out = self_correct(input);
    EXPECT_TRUE(is_valid_utf8(out)) << input;
    EXPECT_LE(out.size(), make_valid_utf8(input).size() + 1) << input;
  }
  EXPECT_EQ(self_correct("a\xFF, no wait, b"), "b");
}

}  // namespace
}  // namespace quibbet
