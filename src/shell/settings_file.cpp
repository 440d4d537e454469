#include "shell/settings_file.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace quibbet::shell {

namespace fs = std::filesystem;

namespace {

// The keys the engine takes, and whether each holds a text (all but "words", a list of texts).
constexpr const char* TEXT_KEYS[] = {"model", "hotkey", "language", "chinese", "mic", "aiModel", "ai"};

int _line_at(const std::string& text, size_t byte) {
  byte = std::min(byte, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(byte), '\n'));
}

// The line where a top-level key is written, for messages about its value.
int _line_of_key(const std::string& text, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
    size_t after = text.find_first_not_of(" \t\r\n", at + quoted.size());
    if (after != std::string::npos && text[after] == ':') return _line_at(text, at);
  }
  return 1;
}

// nlohmann's message without its "[json.exception...] parse error at line 1, column 2: " prefix.
std::string _plain(std::string what) {
  static const std::regex prefix(R"(^\[json\.exception\.[a-z_]+\.\d+\] (parse error( at line \d+, column \d+)?: )?)");
  what = std::regex_replace(what, prefix, "");
  if (what.rfind("syntax error while parsing value - ", 0) == 0) what.erase(0, 35);
  return what;
}

}  // namespace

fs::path settings_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "quibbet" / "settings.json";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "quibbet" / "settings.json";
  return {};
}

Json default_settings(const std::string& model) {
  return Json{{"model", model},          {"hotkey", "right ctrl"},          {"language", "auto"},
              {"chinese", "traditional"}, {"mic", ""},                       {"words", Json::array()},
              {"aiModel", "qwen/qwen3-4b-2507"}, {"ai", "off"}};
}

SettingsRead parse_settings(const std::string& text, const std::string& name) {
  Json settings;
  try {
    settings = Json::parse(text);
  } catch (const Json::parse_error& e) {
    const size_t byte = e.byte > 0 ? e.byte - 1 : 0;
    return {std::nullopt, name + " line " + std::to_string(_line_at(text, byte)) + ": " + _plain(e.what())};
  }
  if (!settings.is_object()) {
    return {std::nullopt, name + " line 1: the settings must be one object in braces, { ... }"};
  }
  for (const char* key : TEXT_KEYS) {
    auto it = settings.find(key);
    if (it != settings.end() && !it->is_string() && !(std::string(key) == "mic" && it->is_null())) {
      return {std::nullopt, name + " line " + std::to_string(_line_of_key(text, key)) + ": \"" + key +
                                "\" must be a text in double quotes"};
    }
  }
  if (auto it = settings.find("words"); it != settings.end()) {
    bool texts = it->is_array();
    if (texts) {
      for (const auto& w : *it) texts = texts && w.is_string();
    }
    if (!texts) {
      return {std::nullopt, name + " line " + std::to_string(_line_of_key(text, "words")) +
                                ": \"words\" must be a list of texts, such as [\"Quibbet\", \"brb => be right back\"]"};
    }
  }
  return {std::move(settings), ""};
}

SettingsRead read_settings(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, path.string() + ": cannot be read"};
  std::stringstream text;
  text << in.rdbuf();
  return parse_settings(text.str(), path.string());
}

void write_settings(const fs::path& path, const Json& settings) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + ".new-" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << settings.dump(2) << "\n";
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    throw std::runtime_error("cannot write " + path.string());
  }
}

Json config_command(const Json& settings) {
  Json command = {{"cmd", "config"}};
  for (const auto& [key, value] : settings.items()) {
    if (key != "model" && key != "cmd") command[key] = value;
  }
  return command;
}

}  // namespace quibbet::shell

namespace quibbet::shell {

EngineStart engine_start(const Json& settings) {
  // The word list is the only setting that grows without bound: it follows in the first config.
  Json argument = settings;
  const bool words = argument.contains("words") && !argument["words"].empty();
  argument.erase("words");
  EngineStart start{argument.dump(), std::nullopt};
  if (words) start.first_config = config_command(settings);
  return start;
}

}  // namespace quibbet::shell
