/*
 * Cleans a transcript with a fixed chain of regex replacements, a call to self_correct in the
 * middle, and capitalisation at the end. The patterns are compiled once, in a function-local
 * static. Each step offers an optional result and keeps the text when it has none. The order
 * matters: runs of spaces are collapsed and the ends trimmed before the stutter pattern, which
 * needs exactly one space between the repeated words, and before self_correct, which expects no
 * leading white space.
 */
#include "text/tidy.h"

#include "text/regex.h"
#include "text/self_correct.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

struct Patterns {
  // The optional comma before and the comma after go with the filler, so "so, um, then" becomes
  // "so then".
  Regex filler{R"((?:,\s*)?\b(?:u+m+|u+h+m*|e+r+m+|h+m+)\b,?)", Regex::CASELESS};
  Regex space_before_punct{R"(\s+([,.!?;:]))"};
  Regex spaces{R"(\s{2,})"};
  Regex stutter{R"(\b(the|a|an|to|I|we|it|in|on|at|for|of|my|and|is|so)[,.]? \1\b)", Regex::CASELESS};
  Regex leading_punct{R"(^[,.;:]+\s*)"};
  Regex dangling_mark{R"(([,;:])(?=[.!?]|$))"};
  Regex sentence_start{R"(([.!?]\s+)([a-z]))"};
};

const Patterns& compiled_patterns() {
  static const Patterns patterns;
  return patterns;
}

// One replacement step. A step whose search gives up (a match limit; not expected for these
// patterns) leaves the text as it was, so the other steps still run.
void apply_step(std::string& text, const std::optional<std::string>& replaced) {
  if (replaced) text = *replaced;
}

}  // namespace

std::string tidy(std::string_view raw) {
  const Patterns& p = compiled_patterns();
  std::string text = make_valid_utf8(raw);
  apply_step(text, p.filler.replace(text, ""));
  apply_step(text, p.space_before_punct.replace_group(text, 1));
  apply_step(text, p.spaces.replace(text, " "));
  text = std::string(trim_space(text));
  apply_step(text, p.stutter.replace_group(text, 1));
  text = self_correct(text);
  apply_step(text, p.leading_punct.replace(text, ""));
  apply_step(text, p.dangling_mark.replace(text, ""));
  apply_step(text, p.sentence_start.replace_with(text, [](const Match& m) {
    return std::string(m.str(1)) + to_upper(m.str(2));
  }));
  // first_char gives 0 for empty text, so an empty result skips capitalisation.
  const char32_t first = first_char(text);
  if (first != 0 && is_lower(first)) {
    // Only the first character is replaced, which may be more than one byte long.
    text = to_upper(first) + text.substr(encode_utf8(first).size());
  }
  return text;
}

}  // namespace quibbet
