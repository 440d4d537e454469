// Polish, fix and rewrite as the server sees them (the recorded requests) and as the engine gets
// them back, against the stand-in on loopback.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/chat.h"
#include "ai/lm_studio.h"
#include "ai/polish.h"
#include "fake_lmstudio.h"

namespace quibbet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChatReply;
using testing::FakeLmStudio;
// The identifiers the fixture marks as loaded, so the fake server answers chats sent to them
// instead of with the 404 it gives an unloaded model.
constexpr auto IDENT = LmStudio::IDENT;
constexpr auto FIX_IDENT = LmStudio::FIX_IDENT;

// Long enough for a loaded machine; the slow-server tests make the server wait far longer.
constexpr auto WAIT = 30s;

// Concatenates unit times times: repeat("ab", 3) gives "ababab", and 0 gives the empty string. The
// rows use it to build texts and answers of an exact character count.
std::string repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// A scripted reply with only its content set. Tests that need a status, a raw body or a delay set
// those fields on top of it.
ChatReply answer(const std::string& content) {
  ChatReply r;
  r.content = content;
  return r;
}

// Every test starts with the fake server up and both models loaded, so a call fails only where the
// test itself arranges it.
class ServedModels : public ::testing::Test {
 protected:
  ServedModels() {
    lm.set_server_up(true);
    lm.mark_loaded(IDENT, "qwen/qwen3-4b-2507");
    lm.mark_loaded(FIX_IDENT, "small-fix");
  }

  // The body of the last chat request, parsed.
  json last_request() const {
    // An empty record gives null, so a caller can check is_null before indexing into the body.
    const auto requests = lm.chat_requests();
    if (requests.empty()) return nullptr;
    return json::parse(requests.back().body);
  }
  // Tests take the difference of this count before and after a call to see whether that one call
  // sent a request.
  size_t chat_count() const { return lm.chat_requests().size(); }

  FakeLmStudio lm;
};

// Each row scripts one reply and makes one call. A good answer comes back with its think block,
// dictation tags and curly quotes stripped; an empty answer is still a result here. A 500 status
// gives nothing even with a well-formed body, and so does any body where
// choices[0].message.content is missing or is not a string.
TEST_F(ServedModels, ChatCompletionTakesTheCleanedContentOrNothing) {
  struct Row {
    const char* name;
    ChatReply reply;
    std::optional<std::string> result;
  };
  // A reply whose raw body is sent as given, for answers that are not well-formed chat
  // completions.
  auto body = [](const std::string& b) {
    ChatReply r;
    r.body = b;
    return r;
  };
  ChatReply server_error = answer("fine");
  server_error.status = 500;
  const Row rows[] = {
      {"answer, cleaned", answer("<think>hm</think>\n<dictation>\n\u201cHi.\u201d\n</dictation>"), "Hi."},
      {"empty answer", answer(""), ""},
      {"HTTP error with a good body", server_error, std::nullopt},
      {"not JSON", body("Internal error"), std::nullopt},
      {"no choices", body(R"({"object": "chat.completion"})"), std::nullopt},
      {"empty choices", body(R"({"choices": []})"), std::nullopt},
      {"choices not a list", body(R"({"choices": {"message": {"content": "x"}}})"), std::nullopt},
      {"no message", body(R"({"choices": [{"text": "x"}]})"), std::nullopt},
      {"no content", body(R"({"choices": [{"message": {"role": "assistant"}}]})"), std::nullopt},
      {"content null", body(R"({"choices": [{"message": {"content": null}}]})"), std::nullopt},
      {"content a number", body(R"({"choices": [{"message": {"content": 5}}]})"), std::nullopt},
  };
  for (const auto& row : rows) {
    lm.script_chat({row.reply});
    EXPECT_EQ(chat_completion(lm.api(), IDENT, {{"user", "x"}}, 10, WAIT), row.result) << row.name;
  }
}

// Both ways of getting no answer end in nullopt: a server that closes connections, and a model
// name that was never marked loaded.
TEST_F(ServedModels, ChatCompletionWithoutAServerIsNothing) {
  lm.set_server_up(false);  // connections are closed unanswered
  EXPECT_EQ(chat_completion(lm.api(), IDENT, {{"user", "x"}}, 10, WAIT), std::nullopt);
  lm.set_server_up(true);  // a model that is not loaded: the server answers 404
  EXPECT_EQ(chat_completion(lm.api(), "not-loaded", {{"user", "x"}}, 10, WAIT), std::nullopt);
}

// The body must equal what chat_request_body builds from the same model, messages and budget, so
// the other tests can rely on that helper for what goes over the wire.
TEST_F(ServedModels, ChatRequestIsJsonWithItsContentType) {
  lm.script_chat({answer("ok")});
  ASSERT_EQ(chat_completion(lm.api(), IDENT, {{"user", "x"}}, 10, WAIT), "ok");
  const auto requests = lm.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << requests[0].head;
  EXPECT_EQ(requests[0].body, chat_request_body(IDENT, {{"user", "x"}}, 10));
}

// The rows set the threshold: "hello world" (11 characters, 2 words) is not sent, while 12
// characters or 4 words is enough. Characters are code points, so ten ideographs form one word of
// 10 and are skipped, and thirteen are sent. The double space in "a b  c" adds no word, and blank
// text is never sent.
TEST_F(ServedModels, PolishSkipsShortTexts) {
  struct Row {
    const char* text;
    bool sent;
  };
  const Row rows[] = {
      {"hello world", false},   // 11 characters, 2 words
      {"hello world!", true},   // 12 characters
      {"one two three", true},  // 13 characters
      {"a b c d", true},        // 4 words
      {"a b  c", false},
      {"我們明天下午見面吧好", false},    // one word of 10 characters
      {"我們明天下午四點在公司見面", true},  // 13
      {"", false},
      {"   ", false},
  };
  // One scripted reply serves every row. A skipped row must return nullopt without a request,
  // which the count difference checks.
  lm.script_chat({answer("ok")});
  for (const auto& row : rows) {
    const size_t before = chat_count();
    const auto polished = polish_dictation(lm.api(), row.text, "", "", {}, WAIT);
    EXPECT_EQ(chat_count() - before, row.sent ? 1u : 0u) << "'" << row.text << "'";
    EXPECT_EQ(polished.has_value(), row.sent) << "'" << row.text << "'";
  }
}

// The rows fix the limit on the answer's length: 55 for a 10-character text and 58 for a
// 12-character one. It is counted in characters after cleaning, so 55 three-byte ideographs pass,
// and quotes around 55 x's do not count. An answer that is empty, or empty once its think block is
// removed, is rejected.
TEST_F(ServedModels, PolishRejectsEmptyAndOverlongAnswers) {
  struct Row {
    std::string text;
    std::string answer;
    bool accepted;
  };
  const Row rows[] = {
      {"a b c d ef", repeat("x", 55), true},  // 10 characters: up to 55
      {"a b c d ef", repeat("x", 56), false},
      {"hello world!", repeat("x", 58), true},  // 12 characters: up to 58
      {"hello world!", repeat("x", 59), false},
      {"a b c d ef", repeat("見", 55), true},  // characters, not bytes
      {"a b c d ef", "\"" + repeat("x", 55) + "\"", true},  // bounded after cleaning
      {"a b c d ef", "", false},
      {"a b c d ef", "<think>all thought, no answer</think>", false},
  };
  // The failure message gives the answer's size in bytes, which for the ideograph row is three
  // times its character count.
  for (const auto& row : rows) {
    lm.script_chat({answer(row.answer)});
    const auto polished = polish_dictation(lm.api(), row.text, "", "", {}, WAIT);
    EXPECT_EQ(polished.has_value(), row.accepted) << row.text << " -> " << row.answer.size() << " bytes";
  }
}

// slack.exe has the chat tone, which is why the last message opens with the casual chat line. A
// 20-character text gets a budget of 220 tokens. The 20 messages are the system prompt, nine
// example pairs and then the dictation wrapped in dictation tags.
TEST_F(ServedModels, PolishRequestCarriesTheToneTheBudgetAndTheKeepList) {
  lm.script_chat({answer("Done.")});
  const std::string text = "twenty characters ok";  // 20 characters
  ASSERT_EQ(polish_dictation(lm.api(), text, "slack.exe", "", {}, WAIT), "Done.");
  json request = last_request();
  EXPECT_EQ(request["model"], "quibbet-polish");
  EXPECT_EQ(request["max_tokens"], 220);
  EXPECT_EQ(request["temperature"], 0);
  EXPECT_EQ(request["stream"], false);
  const json& messages = request["messages"];
  ASSERT_EQ(messages.size(), 20u);
  // Odd positions from 1 to 17 are user turns and even ones are assistant turns, so each example
  // pair opens with the user.
  for (size_t i = 1; i < 19; ++i) EXPECT_EQ(messages[i]["role"], i % 2 ? "user" : "assistant") << i;
  EXPECT_EQ(messages[19]["role"], "user");
  EXPECT_EQ(messages[19]["content"],
            "Tone: casual chat message: relaxed and short, contractions are fine, no greeting or sign-off "
            "added\n<dictation>\ntwenty characters ok\n</dictation>");
  // The keep list is added after /no_think as its own line, so the rest of the system prompt stays
  // the same whether or not there is a list.
  const std::string system = messages[0]["content"];
  EXPECT_TRUE(system.ends_with("\n/no_think")) << system;

  // No executable this time, and the spellings are joined with ", " and end with a full stop.
  ASSERT_TRUE(polish_dictation(lm.api(), text, "", "", {"A", "B"}, WAIT));
  EXPECT_EQ(last_request()["messages"][0]["content"],
            system + "\nThe speaker's own spellings, keep them exactly: A, B.");
}

// The whole body is compared with a stored file, so any change to the prompt, the field order or
// how the non-ASCII text is written fails here. The text holds a character outside the Basic
// Multilingual Plane, and the browser title maps to the email tone.
TEST_F(ServedModels, PolishRequestForAChineseDictationIsExactlyThis) {
  // Binary mode reads the file byte for byte. A missing file reads as empty, which the assertion
  // below catches.
  std::ifstream in(QUIBBET_AI_TEST_DATA "/polish_request_zh.json", std::ios::binary);
  const std::string expected(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(expected.empty());
  lm.script_chat({answer("我們明天下午三點在公司和𠮷田先生開會，記得帶Quibbet的季度報告。")});
  const auto polished = polish_dictation(lm.api(), "我們明天下午三點在公司和𠮷田先生開會，記得帶Quibbet的季度報告。",
                                         "chrome.exe", "Inbox (3) - Gmail", {"Quibbet", "Zoë"}, WAIT);
  EXPECT_EQ(polished, "我們明天下午三點在公司和𠮷田先生開會，記得帶Quibbet的季度報告。");
  const auto requests = lm.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, expected);
}

// The fake holds its reply for ten minutes. Each call must give up at its own 300 ms limit with
// nullopt, and the count of 3 shows that each one did send, including the fix, whose text has the
// cue "no".
TEST_F(ServedModels, SlowServerGivesNothingAfterTheTimeOut) {
  ChatReply late = answer("too late");
  late.delay_ms = 600'000;
  lm.script_chat({late});
  EXPECT_EQ(polish_dictation(lm.api(), "one two three four", "", "", {}, 300ms), std::nullopt);
  EXPECT_EQ(fix_dictation(lm.api(), "Friday, no, Thursday", 300ms), std::nullopt);
  EXPECT_EQ(rewrite_selection(lm.api(), "shorter", "some text", 300ms), std::nullopt);
  EXPECT_EQ(chat_count(), 3u);
}

// fix_dictation sends only when has_correction_cue finds a cue. The answer is cleaned of quotes
// before only_deletes checks it, and an added word, a different sentence or an empty answer gives
// nullopt. An unchanged text passes as the deletion of nothing.
TEST_F(ServedModels, FixAsksOnlyWhenThereIsACueAndKeepsOnlyDeletions) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> answer;  // none: no request may be sent
    std::optional<std::string> result;
  };
  const Row rows[] = {
      {"no cue", "Let's meet on Thursday.", std::nullopt, std::nullopt},
      {"a deletion", "Let's meet on Friday. Not Friday, Thursday.", "Let's meet on Thursday.",
       "Let's meet on Thursday."},
      {"unchanged", "I want tea, not coffee.", "I want tea, not coffee.", "I want tea, not coffee."},
      {"quoted deletion, cleaned first", "Book it for two, actually make it three.", "\"Book it for three.\"",
       "Book it for three."},
      {"a word added", "Let's meet on Friday. Not Friday, Thursday.", "Let's meet next Thursday.", std::nullopt},
      {"an answer instead of a fix", "Is it done? No, it isn't.", "I can't tell.", std::nullopt},
      {"empty answer", "sorry, wait", "", std::nullopt},
  };
  for (const auto& row : rows) {
    const size_t before = chat_count();
    // Rows without an answer script nothing, so any request they sent would show in the count.
    if (row.answer) lm.script_chat({answer(*row.answer)});
    EXPECT_EQ(fix_dictation(lm.api(), row.text, WAIT), row.result) << row.name;
    EXPECT_EQ(chat_count() - before, row.answer ? 1u : 0u) << row.name;
  }
}

// The budget grows with the text's length in characters: "no" and "not" get 41, the five-character
// "sorry" and the five-character, nine-byte "不對 no" both get 42, and 101 characters get 90. The
// text is sent as the twelfth message exactly as given, after the system prompt and five example
// pairs.
TEST_F(ServedModels, FixRequestIsTheFixPromptFiveShotsAndTheText) {
  struct Row {
    std::string text;
    long budget;
  };
  const Row rows[] = {
      {"no", 41},
      {"not", 41},
      {"sorry", 42},
      {"No" + repeat(".", 99), 90},   // 101 characters
      {"不對 no", 42},                 // 5 characters, 9 bytes
  };
  lm.script_chat({answer("x")});
  for (const auto& row : rows) {
    fix_dictation(lm.api(), row.text, WAIT);
    const json request = last_request();
    ASSERT_FALSE(request.is_null()) << row.text;
    EXPECT_EQ(request["model"], "quibbet-fix") << row.text;
    EXPECT_EQ(request["max_tokens"], row.budget) << row.text;
    const json& messages = request["messages"];
    ASSERT_EQ(messages.size(), 12u) << row.text;
    EXPECT_EQ(messages[11], (json{{"role", "user"}, {"content", row.text}}));
  }
  // The system prompt checked here belongs to the last row's request. Unlike polish and rewrite,
  // the fix prompt carries no /no_think.
  const json messages = last_request()["messages"];
  const std::string system = messages[0]["content"];
  EXPECT_TRUE(system.starts_with("You fix spoken self-corrections in a dictated sentence.\n")) << system;
  EXPECT_TRUE(system.ends_with("\nOutput only the text.")) << system;
  EXPECT_EQ(system.find("/no_think"), std::string::npos);
  EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", "Let's meet on Friday. Not Friday, Thursday."}}));
  EXPECT_EQ(messages[2], (json{{"role", "assistant"}, {"content", "Let's meet on Thursday."}}));
  EXPECT_EQ(messages[10], (json{{"role", "assistant"}, {"content", "Book it for three people."}}));
  // Every worked example is itself a pure deletion.
  for (size_t i = 1; i < 11; i += 2)
    EXPECT_TRUE(only_deletes(messages[i]["content"].get<std::string>(), messages[i + 1]["content"].get<std::string>()))
        << messages[i]["content"];
}

// A blank selection counts as none. Any other selection goes between selected tags untrimmed, so
// its trailing newline stays before the closing line. The budget is 400 up to 200 characters, then
// 2 per character: 201 letters or ideographs give 402. Three hundred blanks give 600 even though
// the message says nothing is selected.
TEST_F(ServedModels, RewriteSendsTheInstructionWithTheSelectionOrItsAbsence) {
  struct Row {
    const char* name;
    std::string selection;
    std::string user;
    long budget;
  };
  const Row rows[] = {
      {"nothing selected", "", "Instruction: make it formal\n(no text selected)", 400},
      {"only blanks selected", " \n\t ", "Instruction: make it formal\n(no text selected)", 400},
      {"a selection, untrimmed", " hey there\n", "Instruction: make it formal\n<selected>\n hey there\n\n</selected>",
       400},
      {"200 characters", repeat("a", 200), "Instruction: make it formal\n<selected>\n" + repeat("a", 200) + "\n</selected>",
       400},
      {"201 characters", repeat("a", 201), "Instruction: make it formal\n<selected>\n" + repeat("a", 201) + "\n</selected>",
       402},
      {"201 ideographs", repeat("字", 201), "Instruction: make it formal\n<selected>\n" + repeat("字", 201) + "\n</selected>",
       402},
      {"blanks count too", repeat(" ", 300), "Instruction: make it formal\n(no text selected)", 600},
  };
  // The same reply serves every row, since only the request is under test.
  lm.script_chat({answer("Done")});
  for (const auto& row : rows) {
    EXPECT_EQ(rewrite_selection(lm.api(), "make it formal", row.selection, WAIT), "Done") << row.name;
    const json request = last_request();
    EXPECT_EQ(request["model"], "quibbet-polish") << row.name;
    EXPECT_EQ(request["max_tokens"], row.budget) << row.name;
    ASSERT_EQ(request["messages"].size(), 2u) << row.name;
    EXPECT_EQ(request["messages"][0]["role"], "system");
    EXPECT_TRUE(request["messages"][0]["content"].get<std::string>().starts_with("You are a writing tool."));
    EXPECT_TRUE(request["messages"][0]["content"].get<std::string>().ends_with("preamble.\n/no_think"));
    EXPECT_EQ(request["messages"][1], (json{{"role", "user"}, {"content", row.user}})) << row.name;
  }
}

// Rewrite answers lose their selected tags and curly quotes but have no length bound: 2000
// characters come back for a two-character selection, with only the trailing space trimmed. An
// answer that is empty, or empty once its quotes go, gives nullopt.
TEST_F(ServedModels, RewriteAnswerIsCleanedAndUnbounded) {
  struct Row {
    const char* name;
    std::string answer;
    std::optional<std::string> result;
  };
  const Row rows[] = {
      {"wrapped in selected tags", "<selected>\nDear Sir,\n</selected>", "Dear Sir,"},
      {"wrapped in quotes", "\u201cDear Sir,\u201d", "Dear Sir,"},
      {"far longer than the selection", repeat("long ", 400), repeat("long ", 399) + "long"},
      {"empty", "", std::nullopt},
      {"only quotes", "\"\"", std::nullopt},
  };
  for (const auto& row : rows) {
    lm.script_chat({answer(row.answer)});
    EXPECT_EQ(rewrite_selection(lm.api(), "write a letter", "hi", WAIT), row.result) << row.name;
  }
}

}  // namespace
}  // namespace quibbet
