// A model's answer as the server might send it: cleaned, then sent back out in a request body. The
// first line is also checked as a dictation against an answer (the rest) for the deletion test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/chat.h"
#include "ai/polish.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = quibbet::clean_answer(input);
  if (quibbet::is_valid_utf8(input)) {
    if (!quibbet::is_valid_utf8(cleaned)) fail("clean_answer gave invalid UTF-8");
    if (cleaned.size() > input.size()) fail("clean_answer made the answer longer");
    // White space goes from both ends. Quotes go from both ends too, but the last trim can bare a
    // quote that white space hid (' "x' after '" '), so they are checked only in answers without it.
    const std::u32string chars = quibbet::decode_utf8(cleaned);
    const std::u32string all = quibbet::decode_utf8(input);
    const bool spaced = std::any_of(all.begin(), all.end(), [](char32_t c) { return quibbet::is_space(c); });
    const auto bad = [&](char32_t c) { return quibbet::is_space(c) || (!spaced && is_quote(c)); };
    if (!chars.empty() && (bad(chars.front()) || bad(chars.back())))
      fail("clean_answer left white space or a double quote at an end");
    for (char32_t c : chars)
      if ((c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F)) fail("clean_answer left a control character");
  }

  const std::string body = quibbet::chat_request_body("m", {{"user", input}}, 1);
  for (unsigned char c : body)
    if (c >= 0x80) fail("request body is not pure ASCII");
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) fail("request body is not JSON");
  if (parsed["messages"][0]["content"] != quibbet::make_valid_utf8(input)) fail("request body lost the text");

  const size_t line = input.find('\n');
  if (line != std::string::npos) {
    const std::string before = input.substr(0, line), after = input.substr(line + 1);
    (void)quibbet::only_deletes(before, after);
    if (quibbet::only_deletes(before, before) != quibbet::only_deletes(before, before + " "))
      fail("only_deletes depends on trailing white space");
    (void)quibbet::has_correction_cue(input);
    (void)quibbet::tone_for("chrome.exe", input);
  }
  return 0;
}
