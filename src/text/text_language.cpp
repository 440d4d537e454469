#include "text/text_language.h"

#include <algorithm>

// CLD2's header uses FILE without including <cstdio>, which must come first.
// clang-format off
#include <cstdio>
#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>
// clang-format on

namespace quibbet {
namespace {

// CLD2's code for a language, as Whisper spells it.
std::string whisper_code(CLD2::Language language) {
  std::string code = CLD2::LanguageCode(language);
  if (code == "iw") return "he";
  if (code.rfind("zh", 0) == 0) return "zh";  // "zh-Hant" too
  return code;
}

}  // namespace

std::optional<std::string> text_language(std::string_view text, const std::vector<std::string>& candidates) {
  if (text.empty() || candidates.empty()) return std::nullopt;
  CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language ranked[3];
  int percent[3];
  double score[3];
  int text_bytes = 0, valid_bytes = 0;
  bool reliable = false;
  // Best effort: a dictation is often a few words, which CLD2 otherwise calls unknown.
  CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), /*is_plain_text=*/true,
                                          &hints, CLD2::kCLDFlagBestEffort, ranked, percent, score, nullptr,
                                          &text_bytes, &reliable, &valid_bytes);
  const auto candidate = [&](const std::string& code) {
    return std::find(candidates.begin(), candidates.end(), code) != candidates.end();
  };
  for (int i = 0; i < 3; ++i) {
    if (ranked[i] == CLD2::UNKNOWN_LANGUAGE || percent[i] <= 0) continue;
    const std::string code = whisper_code(ranked[i]);
    if (candidate(code)) return code;
    // Croatian, Bosnian and Serbian in Latin letters share most words, and CLD2 often takes one for
    // another in a short text: any of them stands for the one that is a candidate.
    static const std::vector<std::string> shared = {"hr", "bs", "sr"};
    if (std::find(shared.begin(), shared.end(), code) != shared.end())
      for (const auto& other : shared)
        if (candidate(other)) return other;
  }
  return std::nullopt;
}

}  // namespace quibbet
