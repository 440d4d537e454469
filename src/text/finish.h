// The finishing pipeline of a dictation: tidy, polish, Chinese script, word rules.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text/rules.h"

namespace quibbet {

// Rewrites a tidied text (a language model, a correction fixer). Nothing or an empty text means
// "no answer": the text stays as it was.
using Polisher = std::function<std::optional<std::string>(const std::string&)>;

// The text typed for the user: `tidy` of `raw`; then the polisher, if given, for a non-empty text;
// then, for `language` "zh" or "yue" with `chinese` exactly "traditional", the Simplified-to-
// Traditional conversion; then the rules in order, replacements inserted literally. Possibly empty.
// Failures of the polisher or of the converter (missing OpenCC data) propagate as exceptions.
std::string finish_text(std::string_view raw, std::string_view language, const Rules& rules,
                        std::string_view chinese, const Polisher& polisher = nullptr);

// The same pipeline with the Chinese setting and the rules read only when it gets to them (after the
// polisher, which may take seconds): a setting changed meanwhile counts for this text. A null rule
// list stands for none.
std::string finish_text(std::string_view raw, std::string_view language, const Polisher& polisher,
                        const std::function<std::string()>& chinese,
                        const std::function<std::shared_ptr<const Rules>()>& rules);

}  // namespace quibbet
