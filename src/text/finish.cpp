/*
 * Applies tidy, an optional polisher, Traditional conversion for Chinese and the word rules, in
 * that order; the second overload wraps fixed settings as callables for the first.
 */
#include "text/finish.h"

#include "text/chinese.h"
#include "text/tidy.h"
#include "text/utf8.h"

namespace quibbet {

std::string finish_text(std::string_view raw, std::string_view language, const Polisher& polisher,
                        const std::function<std::string()>& chinese,
                        const std::function<std::shared_ptr<const Rules>()>& rules) {
  std::string text = tidy(raw);
  if (polisher && !text.empty()) {
    std::optional<std::string> polished = polisher(text);
    // A polisher's answer is repaired to valid UTF-8 before later steps see it.
    if (polished && !polished->empty()) text = make_valid_utf8(*polished);
  }
  // The && short-circuits, so the Chinese setting is read only for zh or yue.
  if ((language == "zh" || language == "yue") && chinese() == "traditional") {
    text = to_traditional(text);
  }
  const std::shared_ptr<const Rules> now = rules();
  return now ? apply_rules(text, *now) : text;
}

std::string finish_text(std::string_view raw, std::string_view language, const Rules& rules,
                        std::string_view chinese, const Polisher& polisher) {
  // The rules are the caller's, alive for the whole call: no ownership is taken.
  const std::shared_ptr<const Rules> borrowed(std::shared_ptr<const Rules>(), &rules);
  return finish_text(raw, language, polisher, [chinese] { return std::string(chinese); },
                     [&borrowed] { return borrowed; });
}

}  // namespace quibbet
