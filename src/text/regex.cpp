#include "text/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "text/utf8.h"

namespace quibbet {
namespace {

// Bounds of one search. The patterns of this program match in time linear in the text; these only
// stop a pathological pattern or text from running away. A search that hits one fails.
constexpr uint32_t MATCH_LIMIT = 1'000'000;  // backtracking steps (interpreter and JIT)
constexpr uint32_t DEPTH_LIMIT = 50'000;     // nested backtracking frames (interpreter)
constexpr uint32_t HEAP_LIMIT_KIB = 64 * 1024;

const pcre2_match_context* match_context() {
  static pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(c, MATCH_LIMIT);
    pcre2_set_depth_limit(c, DEPTH_LIMIT);
    pcre2_set_heap_limit(c, HEAP_LIMIT_KIB);
    return c;
  }();
  return context;
}

// This thread's match data, with room for at least `pairs` offset pairs. Reused from search to
// search: each search copies its offsets out before anything else (a callback's own search, say)
// can run on this thread.
pcre2_match_data* match_data(uint32_t pairs) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  if (holder.pairs < pairs) {
    const uint32_t want = std::max<uint32_t>(pairs, 16);
    pcre2_match_data* fresh = pcre2_match_data_create(want, nullptr);
    if (fresh == nullptr) throw std::bad_alloc();
    pcre2_match_data_free(holder.data);
    holder.data = fresh;
    holder.pairs = want;
  }
  return holder.data;
}

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// Length in bytes of the UTF-8 sequence that starts with the byte c (valid text assumed).
size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

bool at_boundary(std::string_view text, size_t offset) {
  if (offset > text.size()) return false;
  if (offset == text.size()) return true;
  const auto c = static_cast<unsigned char>(text[offset]);
  return c < 0x80 || c >= 0xC0;
}

Match::Status failed_status() { return Match::Status::FAILED; }

// Word characters are letters, numbers and the underscore. PCRE2 10.43 and later let `\w`, `\b` and
// [:word:] also take combining marks (Mn) and connector punctuation (Pc) in UCP mode, so these are
// spelled out in terms of the Unicode properties before compiling: the same meaning on every version.
constexpr std::string_view WORD_ITEMS = "_\\p{L}\\p{N}";  // ends in a property, like \w: no range after it
constexpr std::string_view WORD_CHAR = "[\\p{L}\\p{N}_]";
constexpr std::string_view NOT_WORD_CHAR = "[^\\p{L}\\p{N}_]";
constexpr std::string_view BOUNDARY =
    "(?:(?<=[\\p{L}\\p{N}_])(?![\\p{L}\\p{N}_])|(?<![\\p{L}\\p{N}_])(?=[\\p{L}\\p{N}_]))";
constexpr std::string_view NOT_BOUNDARY =
    "(?:(?<=[\\p{L}\\p{N}_])(?=[\\p{L}\\p{N}_])|(?<![\\p{L}\\p{N}_])(?![\\p{L}\\p{N}_]))";

// The end of a \Q...\E quotation that starts at `from` (after the \Q): the offset just past \E, or
// the end of the pattern.
size_t quote_end(std::string_view p, size_t from) {
  const size_t e = p.find("\\E", from);
  return e == std::string_view::npos ? p.size() : e + 2;
}

// Rewrites the character class that starts at p[i] == '['; returns the offset just past it. A class
// with a non-word item (\W, [:^word:]) cannot be written as one class with the properties, so it
// becomes a group: [X\W] matches X or a non-word character; [^X\W] a word character that is not X.
// Appends the word items to a class being rebuilt; a '-' just before them stays a literal '-' as it
// was before `\w`, instead of making a range with the '_'.
void add_word_items(std::string& items) {
  if (!items.empty() && items.back() == '-' && (items.size() < 2 || items[items.size() - 2] != '\\')) {
    items.back() = '\\';
    items += '-';
  }
  items += WORD_ITEMS;
}

// \E alone, and an empty \Q\E, are nothing at all: what follows them in a class counts as if they
// were not there (a '^' still negates, a ']' is still the first character).
size_t skip_empty_quotes(std::string_view p, size_t j) {
  while (true) {
    if (p.substr(j, 2) == "\\E") {
      j += 2;
    } else if (p.substr(j, 4) == "\\Q\\E") {
      j += 4;
    } else {
      return j;
    }
  }
}

size_t rewrite_class(std::string_view p, size_t i, std::string& out) {
  size_t j = skip_empty_quotes(p, i + 1);
  const bool negated = j < p.size() && p[j] == '^';
  if (negated) ++j;
  std::string items;
  bool not_word = false;
  bool first = true;
  while (j < p.size()) {
    const char c = p[j];
    if (c == ']' && !first) break;
    if (const size_t after = skip_empty_quotes(p, j); after != j) {
      items.append(p.substr(j, after - j));  // kept: they also keep a ':' and a ']' apart
      j = after;
      continue;
    }
    first = false;
    if (c == '\\' && j + 1 < p.size()) {
      const char n = p[j + 1];
      if (n == 'w') {
        add_word_items(items);
        j += 2;
      } else if (n == 'W') {
        not_word = true;
        j += 2;
      } else if (n == 'Q') {
        const size_t end = quote_end(p, j + 2);
        items.append(p.substr(j, end - j));
        j = end;
      } else if (n == 'c') {  // \c takes the next character whatever it is
        items.append(p.substr(j, 3));
        j += 3;
      } else {
        items.append(p.substr(j, 2));
        j += 2;
      }
      continue;
    }
    if (c == '[' && p.substr(j, 2) == "[:") {
      // A POSIX class: "[:", an optional '^', letters, ":]". Anything else is a literal '['.
      size_t close = j + 2;
      if (close < p.size() && p[close] == '^') ++close;
      const size_t letters = close;
      while (close < p.size() && ((p[close] >= 'a' && p[close] <= 'z') || (p[close] >= 'A' && p[close] <= 'Z'))) ++close;
      if (close == letters || p.substr(close, 2) != ":]") close = std::string_view::npos;
      if (close != std::string_view::npos) {
        const std::string_view name = p.substr(j + 2, close - j - 2);
        if (name == "word") {
          add_word_items(items);
        } else if (name == "^word") {
          not_word = true;
        } else {
          items.append(p.substr(j, close + 2 - j));
        }
        j = close + 2;
        continue;
      }
    }
    // A literal '[' is written escaped, so that no POSIX class can form around the items added.
    if (c == '[') items += '\\';
    items += c;
    ++j;
  }
  const size_t end = j < p.size() ? j + 1 : j;  // an unclosed class is left for PCRE2 to refuse
  if (!not_word) {
    // A leading ':', '.' or '=' could pair with a later ":]" (".]", "=]") into POSIX syntax once
    // word items replaced what kept them apart.
    if (const size_t lead = skip_empty_quotes(items, 0);
        lead < items.size() && (items[lead] == ':' || items[lead] == '.' || items[lead] == '='))
      items.insert(lead, "\\");
    out += negated ? "[^" : "[";
    out += items;
    if (j < p.size()) out += ']';
    return end;
  }
  // The items left form a class of their own: keep a leading ']', '^', ':', '.' or '=' from reading
  // as syntax (negation, the end, a POSIX class or collating element).
  std::string rest = items;
  const size_t lead = skip_empty_quotes(rest, 0);
  const bool none = lead == rest.size();
  if (!none && std::string_view("^]:.=").find(rest[lead]) != std::string_view::npos) rest.insert(lead, "\\");
  if (negated) {
    if (none) {
      out += WORD_CHAR;
    } else {
      out += "(?:(?![" + rest + "])" + std::string(WORD_CHAR) + ")";
    }
  } else {
    if (none) {
      out += NOT_WORD_CHAR;
    } else {
      out += "(?:[" + rest + "]|" + std::string(NOT_WORD_CHAR) + ")";
    }
  }
  return end;
}

// The pattern as PCRE2 compiles it: `\w`, `\W`, `\b`, `\B` and [:word:] written out as above.
std::string spell_out_word_characters(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      switch (n) {
        case 'w': out += WORD_CHAR; i += 2; continue;
        case 'W': out += NOT_WORD_CHAR; i += 2; continue;
        case 'b': out += BOUNDARY; i += 2; continue;
        case 'B': out += NOT_BOUNDARY; i += 2; continue;
        case 'Q': {
          const size_t end = quote_end(p, i + 2);
          out.append(p.substr(i, end - i));
          i = end;
          continue;
        }
        case 'c':  // \c takes the next character whatever it is
          out.append(p.substr(i, 3));
          i += 3;
          continue;
        default:
          out.append(p.substr(i, 2));
          i += 2;
          continue;
      }
    }
    const bool verb = c == '(' && i + 2 < p.size() && p[i + 1] == '*' &&
                      ((p[i + 2] >= 'A' && p[i + 2] <= 'Z') || p[i + 2] == ':');
    if (verb || (c == '(' && p.substr(i, 3) == "(?#")) {
      // A comment, or a verb (upper case, (*MARK:name) and the like) with its name: text up to the
      // next ')', nothing to rewrite. Lower-case (*pla: ...) and friends hold patterns and are read.
      const size_t close = p.find(')', i);
      const size_t end = close == std::string_view::npos ? p.size() : close + 1;
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '[') {
      i = rewrite_class(p, i, out);
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

bool Match::matched(int g) const {
  if (status_ != Status::FOUND || g < 0 || g > groups()) return false;
  return offsets_[2 * g] != std::string_view::npos;
}

size_t Match::start(int g) const { return matched(g) ? offsets_[2 * g] : std::string_view::npos; }

size_t Match::end(int g) const { return matched(g) ? offsets_[2 * g + 1] : std::string_view::npos; }

std::string_view Match::str(int g) const {
  if (!matched(g)) return {};
  return text_.substr(offsets_[2 * g], offsets_[2 * g + 1] - offsets_[2 * g]);
}

Regex::Regex(std::string_view pattern, unsigned flags) {
  std::string error;
  auto compiled = compile(pattern, flags, &error);
  if (!compiled) throw RegexError("bad pattern '" + std::string(pattern) + "': " + error);
  *this = std::move(*compiled);
}

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags, std::string* error) {
  if (!is_valid_utf8(pattern)) {
    if (error) *error = "pattern is not valid UTF-8";
    return std::nullopt;
  }
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK | PCRE2_NEVER_BACKSLASH_C;
  if (flags & CASELESS) options |= PCRE2_CASELESS;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  int code = 0;
  PCRE2_SIZE at = 0;
  const std::string spelled = spell_out_word_characters(pattern);
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(spelled.c_str()), spelled.size(), options,
                                       &code, &at, nullptr);
  if (compiled == nullptr) {
    // The offset is into the rewritten pattern; the description is what helps.
    if (error) *error = error_text(code) + (spelled == pattern ? " at offset " + std::to_string(at) : "");
    return std::nullopt;
  }
  auto holder = std::make_shared<Code>();
  holder->code = compiled;
  // Without JIT support the interpreter runs the same pattern, just slower.
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  uint32_t captures = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &captures);

  Regex regex;
  regex.code_ = std::move(holder);
  regex.pattern_ = std::string(pattern);
  regex.flags_ = flags;
  regex.groups_ = static_cast<int>(captures);
  return regex;
}

// One search; the caller has checked that the text is valid UTF-8 and the offset a boundary.
Match Regex::run(std::string_view text, size_t offset, unsigned options) const {
  Match m;
  m.text_ = text;
  pcre2_match_data* data = match_data(static_cast<uint32_t>(groups_) + 1);
  const char* subject = text.empty() ? "" : text.data();
  options |= PCRE2_NO_UTF_CHECK;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), offset,
                       options, data, const_cast<pcre2_match_context*>(match_context()));
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT's fixed stack is small; the interpreter keeps its frames on the (limited) heap.
    rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), offset,
                     options | PCRE2_NO_JIT, data,
                     const_cast<pcre2_match_context*>(match_context()));
  }
  if (rc == PCRE2_ERROR_NOMATCH) return m;
  if (rc < 0) {
    m.status_ = failed_status();
    m.error_ = error_text(rc);
    return m;
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  m.status_ = Match::Status::FOUND;
  m.offsets_.resize(2 * (static_cast<size_t>(groups_) + 1));
  for (size_t i = 0; i < m.offsets_.size(); ++i) {
    // Groups beyond rc did not take part; PCRE2 marks unset ones with PCRE2_UNSET.
    const bool set = i / 2 < static_cast<size_t>(rc) && ovector[i] != PCRE2_UNSET;
    m.offsets_[i] = set ? ovector[i] : std::string_view::npos;
  }
  if (!m.matched(0)) m.status_ = Match::Status::NOT_FOUND;
  return m;
}

Match Regex::find(std::string_view text, size_t offset) const {
  if (!is_valid_utf8(text) || !at_boundary(text, offset)) {
    Match m;
    m.status_ = failed_status();
    m.error_ = "text is not valid UTF-8 or the offset is not at a character boundary";
    return m;
  }
  return run(text, offset, 0);
}

Match::Status Regex::for_each(std::string_view text, size_t offset,
                              const std::function<bool(const Match&)>& visit) const {
  if (!is_valid_utf8(text) || !at_boundary(text, offset)) return failed_status();
  return scan(text, offset, visit);
}

Match::Status Regex::scan(std::string_view text, size_t offset,
                          const std::function<bool(const Match&)>& visit) const {
  bool any = false;
  size_t pos = offset;
  // After an empty match the next search must not return the same empty match again: first try a
  // non-empty match anchored at the same place, and when there is none, move on by one character.
  bool after_empty = false;
  while (pos <= text.size()) {
    const unsigned options = after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    Match m = run(text, pos, options);
    if (m.failed()) return failed_status();
    if (!m) {
      if (!after_empty || pos >= text.size()) break;
      pos += sequence_length(static_cast<unsigned char>(text[pos]));
      after_empty = false;
      continue;
    }
    any = true;
    if (!visit(m)) break;
    after_empty = m.start() == m.end();
    pos = m.end();
  }
  return any ? Match::Status::FOUND : Match::Status::NOT_FOUND;
}

std::optional<std::string> Regex::replace_with(std::string_view text,
                                              const std::function<std::string(const Match&)>& make,
                                              size_t max_size) const {
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = make_valid_utf8(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  bool too_big = false;
  const auto status = scan(text, 0, [&](const Match& m) {
    out.append(text.substr(last, m.start() - last));
    out += make(m);
    last = m.end();
    too_big = out.size() > max_size;
    return !too_big;
  });
  if (status == Match::Status::FAILED || too_big) return std::nullopt;
  out.append(text.substr(last));
  if (out.size() > max_size) return std::nullopt;
  return out;
}

std::optional<std::string> Regex::replace(std::string_view text, std::string_view literal, size_t max_size) const {
  return replace_with(text, [&](const Match&) { return std::string(literal); }, max_size);
}

std::optional<std::string> Regex::replace_group(std::string_view text, int group) const {
  return replace_with(text, [group](const Match& m) { return std::string(m.str(group)); });
}

std::string Regex::escape(std::string_view literal) {
  const std::string text = make_valid_utf8(literal);
  std::string out;
  out.reserve(text.size() * 2);
  static const char* const HEX = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z') || c == '_';
    if (plain) {
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      // Controls by number, so that a NUL or a line break cannot read as pattern syntax.
      out += "\\x{";
      out += HEX[c >> 4];
      out += HEX[c & 15];
      out += '}';
    } else {
      out += '\\';
      out += ch;
    }
  }
  return out;
}

}  // namespace quibbet
