// The pattern layer against PCRE2 itself. The layer writes word characters out with Unicode
// properties before compiling; on this machine's PCRE2 (before 10.43) that must change nothing: every
// pattern PCRE2 compiles, the layer compiles too, and the first match and its groups are the same.
// Both sides match with PCRE2's JIT, as the layer does: PCRE2 10.42's JIT and its interpreter give
// different groups for some patterns of their own (a group inside a repeated group after a
// possessive one, seeds/fuzz-regex/jit-and-interpreter-groups), which is no fault of the layer.
//
// Input: one byte of flags (1 caseless, 2 dotall), then the pattern, a NUL byte, and the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "text/regex.h"
#include "text/utf8.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view pattern) {
  std::fprintf(stderr, "%s for pattern '%.*s'\n", what, static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned flags = data[0] & 3u;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view pattern = rest.substr(0, nul), text = rest.substr(nul + 1);
  if (pattern.size() > 200 || text.size() > 400) return 0;
  if (!quibbet::is_valid_utf8(pattern) || !quibbet::is_valid_utf8(text)) return 0;
  // Extended mode is outside the layer's contract (its # comments are not read as comments).
  for (size_t open = pattern.find("(?"); open != std::string_view::npos; open = pattern.find("(?", open + 1)) {
    const size_t end = pattern.find_first_of(":)", open);
    if (pattern.substr(open, end == std::string_view::npos ? std::string_view::npos : end - open).find('x') !=
        std::string_view::npos)
      return 0;
  }

  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (flags & 1u) options |= PCRE2_CASELESS;
  if (flags & 2u) options |= PCRE2_DOTALL;
  int code = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* native = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(std::string(pattern).c_str()), pattern.size(),
                                     options, &code, &at, nullptr);
  const unsigned regex_flags = ((flags & 1u) ? quibbet::Regex::CASELESS : 0u) | ((flags & 2u) ? quibbet::Regex::DOTALL : 0u);
  const auto ours = quibbet::Regex::compile(pattern, regex_flags);
  if (!native) return 0;  // a pattern PCRE2 refuses: the layer may refuse or accept it
  pcre2_jit_compile(native, PCRE2_JIT_COMPLETE);
  if (!ours) {
    pcre2_code_free(native);
    fail("the layer refused what PCRE2 compiles", pattern);
  }

  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, 100'000);
  pcre2_set_depth_limit(context, 10'000);
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(native, nullptr);
  const std::string subject(text);
  const int rc = pcre2_match(native, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0, match, context);
  const quibbet::Match m = ours->find(text);
  if ((rc >= 0 || rc == PCRE2_ERROR_NOMATCH) && !m.failed()) {
    if ((rc >= 0) != static_cast<bool>(m)) fail("PCRE2 and the layer disagree on a match", pattern);
    if (rc >= 0) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
      for (int g = 0; g <= m.groups(); ++g) {
        const bool set = g < rc && ovector[2 * g] != PCRE2_UNSET;
        if (set != m.matched(g) || (set && (ovector[2 * g] != m.start(g) || ovector[2 * g + 1] != m.end(g))))
          fail("PCRE2 and the layer disagree on a group", pattern);
      }
    }
  }
  pcre2_match_data_free(match);
  pcre2_match_context_free(context);
  pcre2_code_free(native);
  return 0;
}
