// The input is a transcript line, then word list entries one per line. The first byte picks the
// language and the Chinese setting, so the conversion runs for some inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "text/finish.h"
#include "text/words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> lines;
  while (true) {
    const size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::string raw = lines.front();
  const std::vector<std::string> entries(lines.begin() + 1, lines.end());

  const quibbet::WordList words = quibbet::parse_words(entries);
  check_utf8("parse_words hint", words.vocab);
  for (const auto& rule : words.rules) check_utf8("parse_words replacement", rule.replacement);
  for (const auto& keep : quibbet::keep_words(entries)) check_utf8("keep_words", keep);

  static const char* const LANGUAGES[] = {"en", "zh", "yue", "ja"};
  const char* language = LANGUAGES[choice & 3];
  const char* chinese = (choice & 4) ? "traditional" : "simplified";
  check_utf8("finish_text", quibbet::finish_text(raw, language, words.rules, chinese));
  return 0;
}
