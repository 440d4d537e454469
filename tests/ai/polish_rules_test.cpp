// The pure decisions around the models: the tone of an application, the correction cue, and whether
// an answer only deleted words.
#include <gtest/gtest.h>

#include "ai/polish.h"

namespace quibbet {
namespace {

TEST(ToneFor, ExecutableThenBrowserTitle) {
  struct Row {
    const char* exe;
    const char* title;
    const char* tone;
  };
  const Row rows[] = {
      {"Slack.exe", "anything at all", "chat"},
      {"WHATSAPP.EXE", "", "chat"},
      {"outlook.exe", "Inbox - Gmail", "email"},
      {"Code.exe", "", "code"},
      {"notepad++.exe", "", "code"},
      {"chrome.exe", "Inbox - Gmail", "email"},
      {"chrome.exe", "Gmail and Slack", "email"},  // email sites are tried first
      {"chrome.exe", "Slack | GitHub", "chat"},    // then chat sites, then code sites
      {"firefox.exe", "Stack Overflow - Where to start", "code"},
      {"firefox.exe", "stackoverflow - Where to start", "neutral"},  // the site name has its space
      {"msedge.exe", "Line chart", "chat"},
      {"msedge.exe", "Online shop", "neutral"},  // inside a word
      {"brave.exe", "my_github", "neutral"},     // the underscore is a word character
      {"brave.exe", "gmail2 login", "neutral"},
      {"brave.exe", "Gmail-Inbox", "email"},
      {"brave.exe", "Proton Mail", "email"},
      {"vivaldi.exe", "线上gmail", "neutral"},  // ideographs are word characters
      {"arc.exe", "(Teams)", "chat"},
      {"chrome", "Inbox - Gmail", "neutral"},  // macOS names have no ".exe"
      {"notepad.exe", "gmail", "neutral"},     // titles count for browsers only
      {"", "", "neutral"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(tone_for(row.exe, row.title), row.tone) << row.exe << " / " << row.title;
}

TEST(CorrectionCue, WholeWordsIgnoringCase) {
  struct Row {
    const char* text;
    bool cue;
  };
  const Row rows[] = {
      {"No.", true},
      {"its not", true},
      {"I meant", true},
      {"i MEAN it", true},
      {"make that two", true},
      {"make it three", true},
      {"or was it", true},
      {"Actually, Thursday", true},
      {"sorry, Lisa", true},
      {"wait", true},
      {"tea rather than coffee", true},
      {"I know it", false},
      {"cannot", false},
      {"notably", false},
      {"awaiting", false},
      {"nothing", false},
      {"anyway", false},
      {"I meaning", false},
      {"make  it", false},  // two spaces
      {"no_way", false},    // the underscore joins the words
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(has_correction_cue(row.text), row.cue) << "'" << row.text << "'";
}

TEST(OnlyDeletes, WordsKeptInOrderEndingNearTheEnd) {
  struct Row {
    const char* before;
    const char* after;
    bool holds;
  };
  const Row rows[] = {
      // The fixer's own worked examples.
      {"Let's meet on Friday. Not Friday, Thursday.", "Let's meet on Thursday.", true},
      {"I want tea, not coffee.", "I want tea, not coffee.", true},
      {"Send me the blue one, the red one I mean.", "Send me the red one.", true},
      {"Is it done? No, it isn't.", "Is it done? No, it isn't.", true},
      {"Book it for two people, actually make it three people.", "Book it for three people.", true},
      {"a b c d e", "a e", true},
      {"a b c d e", "c", true},
      {"a b c d e", "A, C. E!", true},  // case and punctuation do not count
      {"a b c d e", "a b", false},      // its last word is not among the last three
      {"a b c d e", "b a e", false},    // order
      {"a b c d e", "a c x e", false},  // a word that was not said
      {"a b c d e", "", false},
      {"a b c d e", "...", false},
      {"x y", "y", true},
      {"a a b", "a a", true},   // a repeated word needs a repeated match
      {"a b", "a a", false},
      {"don't go, stay", "stay", true},
      {"don't go, stay", "don stay", false},  // a straight apostrophe belongs to the word
      {"ÉCOLE d'été", "école d'été", true},   // full lower-casing on both sides
      {"我們明天下午三點，不對，四點在公司見面。", "我們明天下午四點在公司見面。", false},
      {"我們明天下午三點，不對，四點在公司見面。", "四點在公司見面。", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(only_deletes(row.before, row.after), row.holds) << "'" << row.before << "' -> '" << row.after << "'";
}

}  // namespace
}  // namespace quibbet
