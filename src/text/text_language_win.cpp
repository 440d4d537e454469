// Windows: CLD2 is not among the libraries built for Windows yet, so a transcript's language is not
// told from its words there (the recogniser then reports the first allowed language).
#include "text/text_language.h"

namespace quibbet {

std::optional<std::string> text_language(std::string_view, const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace quibbet
