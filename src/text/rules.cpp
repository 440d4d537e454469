#include "text/rules.h"

#include "text/utf8.h"

namespace quibbet {

std::string apply_rules(std::string_view text, const Rules& rules) {
  std::string out = make_valid_utf8(text);
  for (const Rule& rule : rules) {
    if (auto replaced = rule.pattern.replace(out, rule.replacement)) out = std::move(*replaced);
  }
  return out;
}

}  // namespace quibbet
