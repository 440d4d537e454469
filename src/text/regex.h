// Regular expressions for every module: a thin layer over PCRE2 in UTF + UCP mode with JIT.
//
// Semantics that callers rely on:
//   - text is UTF-8; `\w` is a letter, a number or the underscore of any script (CJK ideographs,
//     kana and Hangul are word characters; combining marks and other connectors are not, whatever
//     the PCRE2 version), `\s` and `\b` are Unicode-wide;
//   - CASELESS uses Unicode simple case folding, back-references included;
//   - alternatives are ordered (the first one that lets the whole pattern match wins);
//   - `^` and `$` anchor at the start and end of the whole text (`$` also before a final line break);
//   - a search from an offset still lets look-behind see the text before that offset;
//   - patterns are written without PCRE2's extended mode ((?x) and its # comments).
//
// A compiled `Regex` is immutable and cheap to copy; one object may be used from any number of
// threads at once (every call makes its own match data). Every match is bounded by match, depth and
// heap limits, so no input can make a call run away: hitting a limit is reported as a failure value,
// never as a crash or an exception.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// Thrown by the `Regex` constructor for a pattern that does not compile. Fixed patterns of the
// program are expected to compile; patterns built from outside input go through `Regex::compile`.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The outcome of one search, with the byte offsets of the whole match and of each group.
class Match {
 public:
  enum class Status { FOUND, NOT_FOUND, FAILED };

  Match() = default;

  explicit operator bool() const { return status_ == Status::FOUND; }
  Status status() const { return status_; }
  // True when the search gave up (a limit was hit, or the text was not valid UTF-8): nothing is
  // known about whether the pattern would have matched.
  bool failed() const { return status_ == Status::FAILED; }
  // PCRE2's description of the failure; empty unless failed().
  const std::string& error() const { return error_; }

  // Number of capturing groups of the pattern (group 0, the whole match, not counted).
  int groups() const { return static_cast<int>(offsets_.size() / 2) - 1; }
  // Whether group g took part in the match. Group 0 always does when the match was found.
  bool matched(int g = 0) const;
  // Byte offsets into the searched text; npos for a group that did not take part.
  size_t start(int g = 0) const;
  size_t end(int g = 0) const;
  // The text of group g; empty for a group that did not take part.
  std::string_view str(int g = 0) const;

 private:
  friend class Regex;
  Status status_ = Status::NOT_FOUND;
  std::string_view text_;
  std::vector<size_t> offsets_;  // start, end for group 0, 1, ...
  std::string error_;
};

class Regex {
 public:
  enum Flags : unsigned {
    NONE = 0,
    CASELESS = 1u << 0,  // Unicode simple case folding
    DOTALL = 1u << 1,    // `.` also matches line breaks
  };

  // Compiles the pattern; throws RegexError when it does not compile (or is not valid UTF-8).
  explicit Regex(std::string_view pattern, unsigned flags = NONE);

  // The same, with the failure as a value: nothing, and the reason in *error when given.
  static std::optional<Regex> compile(std::string_view pattern, unsigned flags = NONE,
                                      std::string* error = nullptr);

  const std::string& pattern() const { return pattern_; }
  unsigned flags() const { return flags_; }
  int groups() const { return groups_; }

  // The first match that starts at or after byte `offset` (a character boundary; look-behind
  // still sees the text before it). Invalid UTF-8 or an offset inside a character gives a failed
  // Match; so does a match that hits a limit.
  Match find(std::string_view text, size_t offset = 0) const;

  // True when the pattern matches somewhere; false also when the search failed.
  bool search(std::string_view text) const { return static_cast<bool>(find(text)); }

  // Calls `visit` with each successive non-overlapping match from `offset`, left to right, each
  // search resuming where the previous match ended (an empty match moves on by one character).
  // `visit` returns false to stop. Returns FAILED when a search gave up (the matches visited so
  // far stand), FOUND when at least one match was visited, NOT_FOUND otherwise.
  Match::Status for_each(std::string_view text, size_t offset,
                         const std::function<bool(const Match&)>& visit) const;

  // Every match replaced, left to right, non-overlapping. The replacement forms are taken as
  // given: a literal text is inserted as it is (no `\1`, no `$1`); a group is the text that the
  // group matched (empty when it took no part). Nothing when a search gave up, or when the result
  // would grow past `max_size` bytes: the caller keeps its text.
  std::optional<std::string> replace(std::string_view text, std::string_view literal,
                                     size_t max_size = std::string::npos) const;
  std::optional<std::string> replace_group(std::string_view text, int group) const;
  std::optional<std::string> replace_with(std::string_view text, const std::function<std::string(const Match&)>& make,
                                          size_t max_size = std::string::npos) const;

  // The pattern that matches exactly `literal`: every character that is not an ASCII letter,
  // digit or underscore and is ASCII is escaped (spaces and controls included); other characters
  // stand for themselves.
  static std::string escape(std::string_view literal);

 private:
  Regex() = default;
  // The unchecked forms: valid UTF-8, offset at a character boundary.
  Match run(std::string_view text, size_t offset, unsigned options) const;
  Match::Status scan(std::string_view text, size_t offset,
                     const std::function<bool(const Match&)>& visit) const;

  struct Code;
  std::shared_ptr<const Code> code_;
  std::string pattern_;
  unsigned flags_ = NONE;
  int groups_ = 0;
};

}  // namespace quibbet
