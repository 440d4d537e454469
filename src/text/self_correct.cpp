#include "text/self_correct.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <vector>

#include "text/regex.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

// Pause marks: ASCII , . ; : ! ?, their full-width forms, the em dash and the hyphen.
constexpr std::string_view PAUSE = "[,.;:!?，。；：！？—-]";

// Cue phrases, tried in this order at every point of a cue run: strong ones first.
constexpr std::string_view SCRATCH = "scratch that|let me rephrase|let me start over|start over";
constexpr std::string_view STRONG =
    R"(no[,.]? wait|wait[,.]? no(?!\w)|no[,.]? I meant?|no[,.]? sorry|make that|correction|)"
    "scratch that|let me rephrase|let me start over|start over|不對|不对";
constexpr std::string_view WEAK = R"(I meant|I mean|sorry|or rather|make it|actually|no(?!\w)|我是說|我是说)";

// What `before` loses at its end: the pause marks and the plain space.
constexpr std::string_view BEFORE_TRIM = ",.;:!?，。；：！？—- ";
constexpr std::string_view CLAUSE_ENDS = ",.!?;，。！？；";
constexpr std::string_view SENTENCE_ENDS = ".!?。！？";
constexpr std::string_view NORM_TRIM = ".,!?;:'\"";

constexpr int MAX_CORRECTIONS = 3;

struct Patterns {
  // A cue: after a pause mark, or inside a sentence before a few unmistakable phrases that are
  // followed by a comma or full stop; then white space and the cue run (group 1).
  Regex cue{std::string(R"((?:(?<=)") + std::string(PAUSE) +
                R"()|(?<=\w )(?=(?:scratch that|no,? wait|wait,? no)[,.]))\s*((?:(?:)" +
                std::string(STRONG) + "|" + std::string(WEAK) + ")(?:" + std::string(PAUSE) +
                R"(|\s)*)+))",
            Regex::CASELESS};
  Regex strong{std::string(STRONG), Regex::CASELESS};
  Regex scratch{std::string(SCRATCH), Regex::CASELESS};
  std::unordered_set<std::string> numbers{
      "zero",     "one",     "two",      "three",   "four",     "five",      "six",
      "seven",    "eight",   "nine",     "ten",     "eleven",   "twelve",    "thirteen",
      "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen", "twenty",
      "thirty",   "forty",   "fifty",    "sixty",   "hundred",  "thousand",  "first",
      "second",   "third",   "fourth",   "fifth",   "noon",     "midnight"};
  std::unordered_set<std::string> prepositions{"to",   "on",    "at",     "in",    "for",  "with",
                                                "from", "by",    "of",     "about", "into", "onto",
                                                "until", "till", "before", "after"};
};

const Patterns& compiled_patterns() {
  static const Patterns patterns;
  return patterns;
}

// The characters of the text, one string each.
std::vector<std::string> chars(std::string_view text) {
  std::vector<std::string> out;
  for (const char32_t c : decode_utf8(text)) out.push_back(encode_utf8(c));
  return out;
}

bool in_set(std::string_view set, std::string_view ch) { return set.find(ch) != std::string_view::npos; }

// The text without the characters of `set` at its end (both valid UTF-8).
std::string_view trim_right(std::string_view text, std::string_view set) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = char_start(text, end - 1);
    if (!in_set(set, text.substr(start, end - start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_left(std::string_view text, std::string_view set) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t next = char_end(text, i);
    if (!in_set(set, text.substr(i, next - i))) break;
    i = next;
  }
  return text.substr(i);
}

// Byte offset of the first character of `text` that is in `set`, or npos.
size_t find_first_of(std::string_view text, std::string_view set) {
  for (size_t i = 0; i < text.size(); i = char_end(text, i)) {
    if (in_set(set, text.substr(i, char_end(text, i) - i))) return i;
  }
  return std::string_view::npos;
}

// Byte offset just past the last character of `text` that is in `set`, or npos.
size_t find_last_of_end(std::string_view text, std::string_view set) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const size_t next = char_end(text, i);
    if (in_set(set, text.substr(i, next - i))) found = next;
    i = next;
  }
  return found;
}

// The comparison form of a unit: lower-cased, common ASCII punctuation and quotes cut off its ends.
std::string norm(std::string_view unit) {
  const std::string lower = to_lower(unit);
  return std::string(trim_left(trim_right(lower, NORM_TRIM), NORM_TRIM));
}

// "number", "name" or "" (no kind).
std::string_view kind_of_unit(std::string_view unit) {
  if (unit.empty()) return "";
  const char32_t first = first_char(unit);
  if (compiled_patterns().numbers.count(norm(unit)) || is_digit(first)) return "number";
  if (is_upper(first)) return "name";
  return "";
}

bool has_cjk(std::string_view text) {
  // Every character of U+3400..U+9FFF is three bytes, E3 90 80 to E9 BF BF.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xE3 ? static_cast<unsigned char>(text[i + 1]) >= 0x90 : (c >= 0xE4 && c <= 0xE9)) {
      return true;
    }
  }
  return false;
}

// The first (up to) `count` units of `text`, as chars / split_space would give them.
std::vector<std::string> first_units(std::string_view text, bool by_char, size_t count) {
  std::vector<std::string> out;
  size_t i = 0;
  const auto next = [&](size_t at) { return char_end(text, at); };
  while (i < text.size() && out.size() < count) {
    if (by_char) {
      out.emplace_back(text.substr(i, next(i) - i));
      i = next(i);
      continue;
    }
    while (i < text.size() && is_space(first_char(text.substr(i, next(i) - i)))) i = next(i);
    size_t end = i;
    while (end < text.size() && !is_space(first_char(text.substr(end, next(end) - end)))) end = next(end);
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The first clause end at or after a position of one text, for positions that only grow (the cues
// of one scan): each search starts where the last one ended, so a scan costs one pass overall.
class ClauseEnds {
 public:
  explicit ClauseEnds(std::string_view text) : text_(text) {}
  size_t first_from(size_t at) {
    if (!searched_ || at < from_ || (found_ != std::string_view::npos && found_ < at)) {
      const size_t offset = find_first_of(text_.substr(at), CLAUSE_ENDS);
      found_ = offset == std::string_view::npos ? offset : at + offset;
      from_ = at;
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  bool searched_ = false;
  size_t from_ = 0;
  size_t found_ = std::string_view::npos;
};

std::string join(const std::vector<std::string>& units, size_t count, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += sep;
    out += units[i];
  }
  return out;
}

// The decisions below look at no more than this many units at the end of what precedes a cue, so
// that a cue which is skipped costs nothing in proportion to the text before it.
constexpr size_t TAIL_WINDOW = 5;

// The last (up to) `count` units of `text`: characters in character mode, runs of non-white-space
// characters in word mode. In order, as split_space / chars would give them.
std::vector<std::string> last_units(std::string_view text, bool by_char, size_t count) {
  std::vector<std::string> out;
  size_t end = text.size();
  // Start of the character that ends at `end`.
  const auto previous = [&](size_t at) { return char_start(text, at - 1); };
  while (end > 0 && out.size() < count) {
    if (by_char) {
      const size_t start = previous(end);
      out.emplace_back(text.substr(start, end - start));
      end = start;
      continue;
    }
    while (end > 0 && is_space(first_char(text.substr(previous(end), end - previous(end))))) {
      end = previous(end);
    }
    size_t start = end;
    while (start > 0 && !is_space(first_char(text.substr(previous(start), start - previous(start))))) {
      start = previous(start);
    }
    if (start < end) out.emplace_back(text.substr(start, end - start));
    end = start;
  }
  return {out.rbegin(), out.rend()};
}

// How many units at the end of `tail` the correction `fresh` takes back; 0 when the cue is not a
// correction of what came before it. `tail` needs only its last TAIL_WINDOW units: the answer is
// at most 4 and never looks further back.
size_t _swap_size(const std::vector<std::string>& tail, const std::vector<std::string>& fresh,
                  bool strong) {
  std::vector<std::string> t, n;
  for (const auto& u : tail) t.push_back(norm(u));
  // Only the first four units of the correction are ever compared.
  for (size_t i = 0; i < fresh.size() && i < 4; ++i) n.push_back(norm(fresh[i]));
  if (t.empty() || n.empty()) return 0;

  // Aligned overlap: the correction restates the end of what came before in the same places.
  for (size_t k = std::min({t.size(), n.size(), size_t{4}}); k >= 2; --k) {
    for (size_t i = 0; i < k; ++i) {
      if (t[t.size() - k + i] == n[i]) return k;
    }
  }
  // Recent repeat: the correction starts again from a word said just before.
  const size_t recent = std::min(t.size(), size_t{4});
  for (size_t i = t.size() - recent; i < t.size(); ++i) {
    if (t[i] == n[0]) return t.size() - i;
  }
  // Same kind at the end (a name for a name, a number for a number), never back over a
  // preposition.
  const std::string_view last_kind = kind_of_unit(tail.back());
  if (fresh.size() <= 3 && !last_kind.empty() && last_kind == kind_of_unit(fresh.back())) {
    size_t k = 1;
    while (k < std::min(t.size(), n.size()) &&
           !compiled_patterns().prepositions.count(t[t.size() - k - 1])) {
      ++k;
    }
    return k;
  }
  if (strong || (!last_kind.empty() && last_kind == kind_of_unit(fresh.front()))) return 1;
  return 0;
}

// What one cue does to the text: the new text, or nothing when the cue is skipped.
std::optional<std::string> resolve(std::string_view text, const Match& cue, ClauseEnds& clause_ends) {
  const Patterns& p = compiled_patterns();
  const std::string_view front = text.substr(0, cue.start());
  const std::string_view run = cue.str(1);
  const std::string_view before = trim_right(front, BEFORE_TRIM);
  const std::string_view after = text.substr(cue.end(1));
  const std::string_view rest = trim_space_left(after);

  if (before.empty()) return std::nullopt;
  const std::string_view asked = trim_space_right(front);
  if (asked.ends_with("?") || asked.ends_with("？")) return std::nullopt;

  // "Scratch that" drops the whole sentence it follows.
  if (p.scratch.search(run)) {
    const size_t cut = find_last_of_end(before, SENTENCE_ENDS);
    if (cut == std::string_view::npos) return std::string(rest);
    return std::string(before.substr(0, cut)) + " " + std::string(rest);
  }

  const size_t clause_end = clause_ends.first_from(cue.end(1));
  const std::string_view fresh = trim_space(
      after.substr(0, clause_end == std::string_view::npos ? clause_end : clause_end - cue.end(1)));
  if (fresh.empty()) return std::nullopt;

  // Chinese is corrected character by character; anything with a space is corrected by words.
  const bool by_char = fresh.find(' ') == std::string_view::npos && has_cjk(fresh);
  // The units next to the cue decide: the last few before it, the first few of the correction (one
  // more than is ever compared, to tell a short correction from a longer one). All of `before` is
  // only split when the cue acts.
  const std::vector<std::string> recent = last_units(before, by_char, TAIL_WINDOW);
  const std::vector<std::string> units = first_units(fresh, by_char, 5);
  // Only a text that begins with white space gets here with nothing in front of the cue.
  if (recent.empty() || units.empty()) return std::nullopt;

  // One word for one of the same kind a little way back: "on Monday at noon, no, Tuesday".
  if (!by_char && units.size() == 1) {
    const std::string_view kind = kind_of_unit(units[0]);
    if (!kind.empty() && kind_of_unit(recent.back()) != kind) {
      // Among the three units in front of the last one, the rightmost of that kind.
      const size_t n = recent.size();
      std::optional<size_t> from_end;  // 2 for the unit in front of the last, up to 4
      for (size_t i = n >= 4 ? n - 4 : 0; i + 1 < n; ++i) {
        if (kind_of_unit(recent[i]) == kind) from_end = n - i;
      }
      if (from_end) {
        std::vector<std::string> tail = split_space(before);
        tail[tail.size() - *from_end] = units[0];
        return join(tail, tail.size(), " ") + std::string(rest.substr(fresh.size()));
      }
    }
  }

  const bool strong = p.strong.search(run);
  const size_t k = _swap_size(recent, units, strong);
  if (k == 0) return std::nullopt;
  const std::vector<std::string> tail = by_char ? chars(before) : split_space(before);
  const std::string kept = join(tail, tail.size() - k, by_char ? "" : " ");
  std::string out = kept;
  if (!by_char && !kept.empty()) out += " ";
  out += rest;
  return out;
}

}  // namespace

std::string self_correct(std::string_view input) {
  std::string text = make_valid_utf8(input);
  const Regex& cue = compiled_patterns().cue;
  for (int pass = 0; pass < MAX_CORRECTIONS; ++pass) {
    std::optional<std::string> changed;
    // A scan that gives up (a match limit on a pathological text) ends like one that found no
    // usable cue: what is resolved so far stands.
    ClauseEnds clause_ends(text);
    cue.for_each(text, 0, [&](const Match& m) {
      changed = resolve(text, m, clause_ends);
      return !changed;
    });
    if (!changed) break;
    text = std::move(*changed);
  }
  return text;
}

}  // namespace quibbet
