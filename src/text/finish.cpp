#include "text/finish.h"

#include "text/chinese.h"
#include "text/tidy.h"
#include "text/utf8.h"

namespace quibbet {

std::string finish_text(std::string_view raw, std::string_view language, const Rules& rules,
                        std::string_view chinese, const Polisher& polisher) {
  std::string text = tidy(raw);
  if (polisher && !text.empty()) {
    std::optional<std::string> polished = polisher(text);
    if (polished && !polished->empty()) text = make_valid_utf8(*polished);
  }
  if ((language == "zh" || language == "yue") && chinese == "traditional") {
    text = to_traditional(text);
  }
  return apply_rules(text, rules);
}

}  // namespace quibbet
