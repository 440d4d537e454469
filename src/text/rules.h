// The user's word rules: ordered (case-insensitive pattern, literal replacement) pairs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/regex.h"
#include "text/utf8.h"

namespace quibbet {

struct Rule {
  // Compiles `pattern` case-insensitively; throws RegexError when it does not compile.
  Rule(std::string_view pattern, std::string replacement)
      : pattern(pattern, Regex::CASELESS), replacement(make_valid_utf8(replacement)) {}
  // An already compiled pattern (for patterns built from outside input, see Regex::compile).
  Rule(Regex pattern, std::string replacement)
      : pattern(std::move(pattern)), replacement(make_valid_utf8(replacement)) {}

  Regex pattern;
  std::string replacement;  // inserted as it is: no group references
};

using Rules = std::vector<Rule>;

// How long the text may grow through the rules: RULES_GROWTH times its length, or RULES_MIN_LIMIT
// bytes for short texts.
constexpr size_t RULES_GROWTH = 16;
constexpr size_t RULES_MIN_LIMIT = 64 * 1024;

// Applies each rule in order to the result of the one before, every non-overlapping match replaced
// by the rule's replacement taken literally. A rule whose search gives up (a match limit), or whose
// result would be longer than the limit above, leaves the text as it found it. The result is valid
// UTF-8.
std::string apply_rules(std::string_view text, const Rules& rules);

}  // namespace quibbet
