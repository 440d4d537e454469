#include "ai/chat.h"

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "text/json_string.h"
#include "text/regex.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

bool is_quote(char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D'; }

// The text without the characters at both ends for which `drop` holds.
template <typename Pred>
std::u32string strip(std::u32string s, Pred drop) {
  size_t b = 0, e = s.size();
  while (b < e && drop(s[b])) ++b;
  while (e > b && drop(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Terminal and printer controls: C0 but tab and newline, DEL, and C1.
bool is_control(char32_t c) { return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string without_controls(std::string_view text) {
  std::u32string chars = decode_utf8(make_valid_utf8(text));
  std::erase_if(chars, is_control);
  return encode_utf8(chars);
}

std::string chat_request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                              long max_tokens) {
  std::string out = "{\"model\": ";
  write_json_string(out, model, NonAscii::Escape);
  out += ", \"messages\": [";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    out += "{\"role\": ";
    write_json_string(out, messages[i].role, NonAscii::Escape);
    out += ", \"content\": ";
    write_json_string(out, messages[i].content, NonAscii::Escape);
    out += '}';
  }
  out += "], \"temperature\": 0, \"max_tokens\": ";
  out += std::to_string(max_tokens);
  out += ", \"stream\": false}";
  return out;
}

std::string clean_answer(std::string_view answer) {
  static const Regex think("<think>.*?</think>", Regex::DOTALL);
  static const Regex tag("^\\s*</?(dictation|selected)>\\s*|\\s*</?(dictation|selected)>\\s*$");

  // A search that gives up (a pathological answer) leaves that step's text as it was.
  std::string text = without_controls(answer);
  if (auto r = think.replace(text, "")) text = std::move(*r);
  text = trimmed(text);
  if (auto r = tag.replace(text, "")) text = std::move(*r);
  auto chars = strip(decode_utf8(text), [](char32_t c) { return is_space(c); });
  chars = strip(std::move(chars), is_quote);
  return encode_utf8(strip(std::move(chars), [](char32_t c) { return is_space(c); }));
}

std::optional<std::string> chat_completion(const std::string& api, const std::string& model,
                                           const std::vector<ChatMessage>& messages, long max_tokens,
                                           std::chrono::milliseconds timeout) {
  try {
    auto response =
        http_post_json(api + "/v1/chat/completions", chat_request_body(model, messages, max_tokens), timeout);
    if (!response || response->status < 200 || response->status >= 300) return std::nullopt;
    const auto reply = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const auto& first = (*choices)[0];
    if (!first.is_object()) return std::nullopt;
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return std::nullopt;
    return clean_answer(content->get_ref<const std::string&>());
  } catch (const std::exception&) {  // out of memory, or a library's surprise: still just "no answer"
    return std::nullopt;
  }
}

}  // namespace quibbet
