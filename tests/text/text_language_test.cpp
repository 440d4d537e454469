// The language of a transcript from its words (for Parakeet, which reports none): short dictations
// in the languages it speaks, the choice kept among the candidates, and no answer where the text
// tells none of them.
#include "text/text_language.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quibbet {
namespace {

const std::vector<std::string> PARAKEET = {"bg", "cs", "da", "de", "el", "en", "es", "et", "fi",
                                           "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl", "pl",
                                           "pt", "ro", "ru", "sk", "sl", "sv", "uk"};

TEST(TextLanguage, ShortDictationsAmongTheLanguagesParakeetSpeaks) {
  struct Case {
    const char* language;
    const char* text;
  };
  const Case cases[] = {
      {"en", "Um, so the the meeting is at three, no wait, I mean four."},
      {"en", "Thanks, sounds good."},
      {"de", "Danke, klingt gut."},
      {"de", "Erinnere mich bitte morgen früh an den Zahnarzt."},
      {"fr", "Merci, ça me va."},
      {"es", "Vale, nos vemos a las tres."},
      {"it", "Grazie, mi sembra perfetto."},
      {"nl", "Oké, we zien elkaar om drie uur."},
      {"pt", "Obrigado, parece bom."},
      {"pl", "Dzięki, brzmi dobrze."},
      {"cs", "Díky, to zní dobře."},
      {"sk", "Pošli správu Anne do piatku."},
      {"sv", "Tack, det låter bra."},
      {"da", "Tak, det lyder godt."},
      {"fi", "Kiitos, kuulostaa hyvältä."},
      {"hu", "Köszi, jól hangzik."},
      {"ro", "Mulțumesc, sună bine."},
      {"ru", "Спасибо, звучит хорошо."},
      {"uk", "Дякую, звучить добре."},
      {"bg", "Благодаря, звучи добре."},
      {"el", "Ευχαριστώ, ακούγεται καλό."},
      {"hr", "Pošalji izvještaj Ani do petka."},  // CLD2 says Serbian: the one of the three that is allowed
      {"sl", "Pošlji poročilo Ani do petka."},
      {"et", "Saada aruanne Annale reedeks."},
      {"lv", "Nosūti ziņojumu Annai līdz piektdienai."},
      {"lt", "Išsiųsk ataskaitą Anai iki penktadienio."},
      {"mt", "Ibgħat ir-rapport lil Anna sal-Ġimgħa."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_language(c.text, PARAKEET), c.language);
    // Between the language and English (German for English), as a user with two languages allows.
    const std::string other = std::string(c.language) == "en" ? "de" : "en";
    EXPECT_EQ(text_language(c.text, {other, c.language}), c.language);
  }
}

TEST(TextLanguage, OnlyCandidatesAreAnswered) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> candidates;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the language is no candidate", "Danke, klingt gut.", {"en", "fr"}, std::nullopt},
      {"no letters", "1234 5678", {"en", "de"}, std::nullopt},
      {"empty", "", {"en"}, std::nullopt},
      {"no candidates", "Thanks, sounds good.", {}, std::nullopt},
      {"simplified Chinese is zh", "我们明天三点见面。", {"en", "zh"}, "zh"},
      {"traditional Chinese is zh", "我們明天三點見面。", {"en", "zh"}, "zh"},
      {"Hebrew is he", "נתראה מחר בשלוש", {"en", "he"}, "he"},
      {"Croatian words stand for Bosnian when that is allowed",
       "Pošalji izvještaj Ani do petka.",
       {"en", "bs"},
       "bs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_language(c.text, c.candidates), c.expected);
  }
}

}  // namespace
}  // namespace quibbet
