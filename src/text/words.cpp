#include "text/words.h"

#include <optional>

#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

// Splits at the first `marker` into its two trimmed sides.
std::pair<std::string, std::string> split_first(std::string_view entry, std::string_view marker) {
  const size_t at = entry.find(marker);
  return {std::string(trim_space(entry.substr(0, at))),
          std::string(trim_space(entry.substr(at + marker.size())))};
}

// The text with each backslash followed by the letter n turned into a line break.
std::string line_breaks(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A rule, or nothing when the pattern does not compile (only a phrase of tens of thousands of
// characters exceeds the pattern engine's limits).
void add_rule(Rules& rules, const std::string& pattern, const std::string& replacement) {
  if (auto compiled = Regex::compile(pattern, Regex::CASELESS)) {
    rules.push_back(Rule(std::move(*compiled), replacement));
  }
}

std::string standalone(const std::string& phrase) {
  return R"((?<!\w))" + Regex::escape(phrase) + R"((?!\w))";
}

}  // namespace

WordList parse_words(const std::vector<std::string>& entries) {
  std::vector<std::string> vocabulary;
  Rules rules, snippets;
  for (const std::string& raw : entries) {
    const std::string entry = make_valid_utf8(raw);
    if (entry.find("=>") != std::string::npos) {
      auto [trigger, text] = split_first(entry, "=>");
      if (trigger.empty()) continue;
      text = line_breaks(text);
      // When the whole transcript is the trigger, the snippet replaces all of it, punctuation too.
      add_rule(snippets, R"(^\W*)" + Regex::escape(trigger) + R"(\W*$)", text);
      add_rule(snippets, standalone(trigger), text);
      vocabulary.push_back(trigger);
    } else if (entry.find("->") != std::string::npos) {
      const auto [heard, written] = split_first(entry, "->");
      if (heard.empty()) continue;
      add_rule(rules, standalone(heard), written);
      vocabulary.push_back(written);
    } else {
      const std::string word(trim_space(entry));
      if (word.empty()) continue;
      vocabulary.push_back(word);
      add_rule(rules, standalone(word), word);
    }
  }
  for (Rule& snippet : snippets) rules.push_back(std::move(snippet));

  std::string hint;
  for (const std::string& word : vocabulary) {
    if (word.empty()) continue;
    if (!hint.empty()) hint += ", ";
    hint += word;
  }
  if (!hint.empty()) {
    const char32_t first = first_char(hint);
    hint = to_upper(first) + hint.substr(encode_utf8(first).size()) + ".";
  }
  return WordList{std::move(hint), std::move(rules)};
}

std::vector<std::string> keep_words(const std::vector<std::string>& entries) {
  std::vector<std::string> keep;
  for (const std::string& raw : entries) {
    const std::string entry = make_valid_utf8(raw);
    if (trim_space(entry).empty()) continue;
    // Pieces between every "->" and "=>", left to right.
    std::vector<std::string_view> pieces;
    const std::string_view view = entry;
    size_t start = 0, i = 0;
    while (i + 1 < view.size()) {
      if (view[i + 1] == '>' && (view[i] == '-' || view[i] == '=')) {
        pieces.push_back(view.substr(start, i - start));
        i += 2;
        start = i;
      } else {
        ++i;
      }
    }
    pieces.push_back(view.substr(start));
    const bool replacement = entry.find("->") != std::string::npos;
    keep.emplace_back(trim_space(replacement ? pieces.back() : pieces.front()));
  }
  return keep;
}

}  // namespace quibbet
