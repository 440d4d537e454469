// Spoken self-corrections ("Send it to Mark, sorry, I mean to Lisa" → "Send it to Lisa"), resolved
// by fixed patterns and word tables alone.
#pragma once

#include <string>
#include <string_view>

namespace quibbet {

// The text with up to three spoken self-corrections resolved: each cue ("no wait", "I mean",
// "scratch that", "不对", ...) and the words it takes back are removed, the correction stays. A
// text with no usable cue comes back unchanged. Pure and thread-safe; the patterns are built once.
// Expects no leading white space (tidy strips it); invalid UTF-8 is repaired first.
std::string self_correct(std::string_view text);

}  // namespace quibbet
