// Rule cleanup of a raw transcript.
#pragma once

#include <string>
#include <string_view>

namespace quibbet {

// The transcript cleaned by fixed rules, in this order: filler words ("um", "uh", "erm", "hmm"),
// white space before ASCII punctuation, runs of white space and the ends, stuttered short words
// ("the the"), spoken self-corrections, punctuation at the start, commas/semicolons/colons before a
// sentence end or at the end, and capitals at sentence starts and at the very start. Possibly
// empty; never fails. Pure and thread-safe; the patterns are built once. Invalid UTF-8 is repaired
// first, so the result is always valid UTF-8.
std::string tidy(std::string_view text);

}  // namespace quibbet
