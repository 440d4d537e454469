// The language of a transcript from its words, for a recogniser that reports none of its own
// (Parakeet): Compact Language Detector 2 (Debian's libcld2 on Linux, a static build of Debian's
// source on Windows). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// Which of `candidates` (Whisper's language codes, "en", "de", ...) the text of valid UTF-8 is in: the
// detector's likeliest language that is a candidate, among the three it ranks; nothing when it ranks
// none of them (too few letters, or words of other languages only) or cannot run here. Codes that
// the detector spells otherwise are Whisper's here ("he" for Hebrew, "zh" for both Chinese scripts).
std::optional<std::string> text_language(std::string_view text, const std::vector<std::string>& candidates);

}  // namespace quibbet
