// The three uses of the local models: polishing a dictation in the register of the application it is
// for, resolving a spoken self-correction with the small fix model, and applying a spoken command
// to a selection. Each sends at most one chat request and turns every failure into "nothing".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// The register for a dictation: "chat", "email", "code" or "neutral". `exe` is the executable name
// (compared whole, ignoring case); for a browser the window title decides, by the first group of
// site names of which one stands in it as a whole word. Pure.
std::string tone_for(std::string_view exe, std::string_view title);

// Whether the text holds a spoken correction cue ("not", "no", "actually", "I mean(t)", "sorry",
// "wait", "rather", "or was it", "make it/that") as whole words, ignoring case. Pure.
bool has_correction_cue(std::string_view text);

// Whether `after` could have come from `before` by deleting words only: it has a word, its words
// (lower-cased runs of word characters and straight apostrophes) occur in `before` in the same order,
// and its last word is one of the last three of `before`. Pure.
bool only_deletes(std::string_view before, std::string_view after);

// The dictation as the polish model (LmStudio::IDENT) writes it for the tone of (exe, title), keeping the
// spellings of `keep`; nothing for a text under 4 words and 12 characters (no request is sent), on
// any failure, and for an empty or implausibly long answer. Never throws. Any thread.
std::optional<std::string> polish_dictation(const std::string& api, const std::string& text,
                                            std::string_view exe, std::string_view title,
                                            const std::vector<std::string>& keep,
                                            std::chrono::milliseconds timeout);

// The dictation with its self-correction resolved by the fix model (LmStudio::FIX_IDENT); nothing when it
// has no correction cue (no request is sent), on any failure, and when the answer does more than
// delete words. Never throws. Any thread.
std::optional<std::string> fix_dictation(const std::string& api, const std::string& text,
                                         std::chrono::milliseconds timeout);

// The spoken instruction applied by the polish model to `selection` (blank: nothing selected); nothing
// on any failure and for an empty answer. Never throws. Any thread.
std::optional<std::string> rewrite_selection(const std::string& api, const std::string& instruction,
                                             const std::string& selection,
                                             std::chrono::milliseconds timeout);

}  // namespace quibbet
