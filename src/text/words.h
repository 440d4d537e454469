// The user's word list: snippets ("brb => be right back"), replacements ("teh -> the") and plain
// words ("Tahini"), compiled into a vocabulary hint for the recogniser, the rule list of the
// finishing pipeline and the keep list of the AI polish.
#pragma once

#include <string>
#include <vector>

#include "text/rules.h"

namespace quibbet {

struct WordList {
  // The listed words as one sentence ("Tahini, the, brb."), empty when there are none.
  std::string vocab;
  // Replacements and plain words in list order, then each snippet's whole-text and inline rules.
  // Every pattern matches its phrase literally and case-insensitively, not joined to a word
  // character on either side; every replacement is inserted literally.
  Rules rules;
};

// Compiles the word list. Blank entries, and snippets or replacements with nothing on their left,
// give no rule; an entry too long for the pattern engine gives no rule either. Pure.
WordList parse_words(const std::vector<std::string>& entries);

// The words that the AI polish must write exactly as listed: a replacement's written side, a
// snippet's trigger, a plain word itself, for every entry that is not blank (also those that
// parse_words ignores, which may give an empty text). Pure.
std::vector<std::string> keep_words(const std::vector<std::string>& entries);

}  // namespace quibbet
