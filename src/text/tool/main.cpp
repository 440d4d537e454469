// quibbet-text: the text finishing steps from the command line, one item per input line.
//
//   quibbet-text tidy [--json-input]          each line a transcript
//   quibbet-text self-correct [--json-input]  each line a transcript
//   quibbet-text finish                       each line {"raw": ..., "language": ..., "words": [...],
//                                             "chinese": ...}
//
// Writes one JSON string per input line (UTF-8), flushed line by line. With --json-input each line
// is itself a JSON string, so transcripts with tabs, line breaks or leading spaces can be given
// exactly. A line that cannot be handled gives `null` and a one-line message on stderr, and the
// tool goes on; the exit status is then 1.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "text/finish.h"
#include "text/self_correct.h"
#include "text/tidy.h"
#include "text/utf8.h"
#include "text/words.h"

namespace {

using Json = nlohmann::json;

enum class Mode { TIDY, SELF_CORRECT, FINISH };

// Defaults of the engine's settings for members a finish item leaves out.
constexpr const char* DEFAULT_LANGUAGE = "auto";
constexpr const char* DEFAULT_CHINESE = "traditional";

int usage() {
  std::cerr << "usage: quibbet-text tidy|self-correct|finish [--json-input]\n";
  return 2;
}

std::string json_string_line(const std::string& line) {
  const Json value = Json::parse(line);
  if (!value.is_string()) throw std::runtime_error("expected a JSON string, got " + std::string(value.type_name()));
  return value.get<std::string>();
}

std::string finish(const std::string& line) {
  const Json item = Json::parse(line);
  if (!item.is_object()) throw std::runtime_error("expected a JSON object, got " + std::string(item.type_name()));
  if (!item.contains("raw")) throw std::runtime_error("missing \"raw\"");
  const std::string raw = item.at("raw").get<std::string>();
  const std::string language = item.value("language", std::string(DEFAULT_LANGUAGE));
  const std::string chinese = item.value("chinese", std::string(DEFAULT_CHINESE));
  const auto words = item.value("words", std::vector<std::string>{});
  return quibbet::finish_text(raw, language, quibbet::parse_words(words).rules, chinese);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  const std::string_view name = argv[1];
  Mode mode;
  if (name == "tidy") {
    mode = Mode::TIDY;
  } else if (name == "self-correct") {
    mode = Mode::SELF_CORRECT;
  } else if (name == "finish") {
    mode = Mode::FINISH;
  } else {
    return usage();
  }
  bool json_input = false;
  if (argc == 3) {
    if (std::string_view(argv[2]) != "--json-input") return usage();
    json_input = true;
  }

  std::ios::sync_with_stdio(false);
  bool failed = false;
  std::string line;
  for (long number = 1; std::getline(std::cin, line); ++number) {
    std::string out;
    try {
      if (mode == Mode::FINISH) {
        out = finish(line);
      } else {
        const std::string text = json_input ? json_string_line(line) : line;
        out = mode == Mode::TIDY ? quibbet::tidy(text) : quibbet::self_correct(text);
      }
      std::cout << Json(quibbet::make_valid_utf8(out)).dump() << '\n' << std::flush;
    } catch (const std::exception& e) {
      // One line per failure, whatever the message holds.
      std::string message = quibbet::make_valid_utf8(e.what());
      for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      std::cerr << "quibbet-text: line " << number << ": " << message << '\n' << std::flush;
      std::cout << "null\n" << std::flush;
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
