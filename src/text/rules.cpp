#include "text/rules.h"

#include <algorithm>

#include "text/utf8.h"

namespace quibbet {

std::string apply_rules(std::string_view text, const Rules& rules) {
  std::string out = make_valid_utf8(text);
  // Rules feed each other, so a few of them whose replacements hold their own patterns would grow
  // the text exponentially. No real word list comes near this bound; a rule that would pass it is
  // left out, like one whose search gives up.
  const size_t max_size = std::max(RULES_MIN_LIMIT, RULES_GROWTH * out.size());
  for (const Rule& rule : rules) {
    if (auto replaced = rule.pattern.replace(out, rule.replacement, max_size)) out = std::move(*replaced);
  }
  return out;
}

}  // namespace quibbet
