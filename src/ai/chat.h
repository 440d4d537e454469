// The one way the engine asks a local model something: an OpenAI-style chat completion, sent to the
// local AI server, with the answer cleaned of what models wrap around it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

// The request body, exactly: {"model": ..., "messages": [{"role": ..., "content": ...}, ...],
// "temperature": 0, "max_tokens": N, "stream": false} on one line with ", " and ": ", every
// character outside ASCII written as a lower-case \u escape (a surrogate pair above U+FFFF), so the
// body is pure ASCII. Text that is not valid UTF-8 goes out with U+FFFD in place of the bad bytes.
std::string chat_request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                              long max_tokens);

// The text without control characters: C0 other than tab and newline (so a carriage return goes
// too, and "\r\n" becomes the "\n" that every text of the engine uses), DEL, and C1 (U+0080 to
// U+009F). Such characters in an answer would act on the terminal it is shown or pasted in (set
// its title, clear it, move the cursor) instead of being text. Invalid UTF-8 becomes U+FFFD. Pure.
std::string without_controls(std::string_view text);

// A model's answer without control characters (without_controls), without its "<think>…</think>"
// blocks, without one "dictation"/"selected" tag at each end, and without the double quotes
// (straight or curly, any number) and white space around it. Every answer the engine turns into
// text (polish, fix, rewrite) passes here. Pure.
std::string clean_answer(std::string_view answer);

// POSTs one request to `api` + "/v1/chat/completions" and returns the cleaned text of
// choices[0].message.content, which may be empty. Nothing when anything goes wrong: no server, no
// answer within `timeout`, an HTTP error status, a body that is not JSON or lacks that text.
// Never throws. Any thread.
std::optional<std::string> chat_completion(const std::string& api, const std::string& model,
                                           const std::vector<ChatMessage>& messages, long max_tokens,
                                           std::chrono::milliseconds timeout);

}  // namespace quibbet
