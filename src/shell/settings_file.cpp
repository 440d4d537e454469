/*
 * Reads, checks, writes and translates the settings file. parse_settings rejects deep nesting
 * before parsing, then checks that the text is one JSON object with the right types for the known
 * keys, naming each problem with a line number. write_settings writes a temporary file beside the
 * target and renames it over the target. config_command and engine_start turn the settings into
 * what the engine is given: a config command, or a command-line argument that hands the rest to a
 * config command when the whole settings would be too long.
 */
#include "shell/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "engine/command_line.h"
#include "protocol/words.h"

namespace quibbet::shell {

namespace fs = std::filesystem;
namespace defaults = protocol::defaults;
namespace setting = protocol::setting;

namespace {

// The keys the engine takes, and whether each holds a text (all but "words", a list of texts).
constexpr std::string_view TEXT_KEYS[] = {setting::MODEL, setting::HOTKEY, setting::LANGUAGE, setting::CHINESE,
                                          setting::MIC,   setting::AI_MODEL, setting::AI};

// The byte where arrays and objects (outside strings) first nest deeper than `limit`, if they do.
// Counted before parsing: the parsed value is copied, compared and written by recursion.
std::optional<size_t> too_deep(const std::string& text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns the index of the bracket that goes past the limit; with limit 2, "[[[" gives 2.
      if (++depth > limit) return at;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

int line_at(const std::string& text, size_t byte) {
  // Clamped so that a position at or past the end counts the newlines of the whole text.
  byte = std::min(byte, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(byte), '\n'));
}

// The line where a top-level key is written, for messages about its value.
int line_of_key(const std::string& text, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  // Only an occurrence followed by a colon counts, so a text value that equals the quoted key is
  // passed over.
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
    size_t after = text.find_first_not_of(" \t\r\n", at + quoted.size());
    if (after != std::string::npos && text[after] == ':') return line_at(text, at);
  }
  return 1;
}

// nlohmann's message without its "[json.exception...] parse error at line 1, column 2: " prefix.
std::string plain_message(std::string what) {
  static const std::regex prefix(R"(^\[json\.exception\.[a-z_]+\.\d+\] (parse error( at line \d+, column \d+)?: )?)");
  what = std::regex_replace(what, prefix, "");
  // 35 is the length of the phrase being removed.
  if (what.rfind("syntax error while parsing value - ", 0) == 0) what.erase(0, 35);
  return what;
}

}  // namespace

Json default_settings(const std::string& model) {
  return Json{{setting::MODEL, model},
              {setting::HOTKEY, defaults::HOTKEY},
              {setting::LANGUAGE, defaults::LANGUAGE},
              {setting::CHINESE, defaults::CHINESE},
              {setting::MIC, defaults::MIC},
              {setting::WORDS, Json::array()},
              {setting::AI_MODEL, defaults::AI_MODEL},
              {setting::AI, protocol::tier::OFF}};
}

SettingsRead parse_settings(const std::string& text, const std::string& name) {
  if (auto at = too_deep(text, MAX_JSON_DEPTH)) {
    return {std::nullopt, name + " line " + std::to_string(line_at(text, *at)) + ": arrays and objects nest more than " +
                              std::to_string(MAX_JSON_DEPTH) + " deep"};
  }
  Json settings;
  try {
    settings = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // e.byte counts the failing byte from 1, so it becomes a 0-based index; 0 stays 0.
    const size_t byte = e.byte > 0 ? e.byte - 1 : 0;
    return {std::nullopt, name + " line " + std::to_string(line_at(text, byte)) + ": " + plain_message(e.what())};
  }
  if (!settings.is_object()) {
    return {std::nullopt, name + " line 1: the settings must be one object in braces, { ... }"};
  }
  for (const std::string_view word : TEXT_KEYS) {
    const std::string key(word);
    auto it = settings.find(key);
    // "mic" may also be null; every other key in TEXT_KEYS must be a string when present.
    if (it != settings.end() && !it->is_string() && !(key == setting::MIC && it->is_null())) {
      return {std::nullopt, name + " line " + std::to_string(line_of_key(text, key)) + ": \"" + key +
                                "\" must be a text in double quotes"};
    }
  }
  if (auto it = settings.find("words"); it != settings.end()) {
    bool texts = it->is_array();
    if (texts) {
      for (const auto& w : *it) texts = texts && w.is_string();
    }
    if (!texts) {
      return {std::nullopt, name + " line " + std::to_string(line_of_key(text, "words")) +
                                ": \"words\" must be a list of texts, such as [\"Quibbet\", \"brb => be right back\"]"};
    }
  }
  // Keys that are not checked above pass through unchanged.
  return {std::move(settings), ""};
}

void write_settings(const fs::path& path, const Json& settings) {
  const auto fail = [&](const std::string& reason) {
    throw std::runtime_error("cannot write the settings to " + path_text(path) + " (" + reason + ")");
  };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) fail(ec.message());
  fs::path temporary = path;
  // The process id keeps the temporaries of two processes apart. A failed write removes the
  // temporary and leaves the settings file as it was.
  temporary += ".new-" + std::to_string(this_process_id());
  {
    // errno is cleared so that a leftover value is not reported as the cause.
    errno = 0;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) fail(errno ? std::strerror(errno) : "cannot create " + path_text(temporary.filename()));
    out << settings.dump(2) << "\n";
    out.flush();
    if (!out) {
      const std::string reason = errno ? std::strerror(errno) : "write failed";
      out.close();
      fs::remove(temporary, ec);
      fail(reason);
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    const std::string reason = ec.message();
    fs::remove(temporary, ec);
    fail(reason);
  }
}

Json config_command(const Json& settings) {
  Json command = {{protocol::member::CMD, protocol::command::CONFIG}};
  // The engine's defaults, less the model ("model" is not sent, so any name does here).
  const Json defaults = default_settings("");
  for (const auto& [key, value] : defaults.items()) {
    if (key == setting::MODEL) continue;
    auto given = settings.find(key);
    // Every default key except "model" is in the command, taken from the settings when given:
    // settings without "mic" get defaults::MIC.
    command[key] = given != settings.end() ? *given : value;
  }
  for (const auto& [key, value] : settings.items()) {
    // Other keys go along as they are, except "model" and a key named like the command member,
    // which would overwrite it.
    if (key != setting::MODEL && key != protocol::member::CMD && !command.contains(key)) command[key] = value;
  }
  return command;
}

EngineStart engine_start(const Json& settings) {
  // What a Windows command line may add: a backslash before every quote and backslash.
  const auto fits = [](const std::string& argument) {
    // For example, a 10-byte argument holding two quotes counts as 12 bytes.
    const auto escaped = std::count(argument.begin(), argument.end(), '"') + std::count(argument.begin(), argument.end(), '\\');
    return argument.size() + static_cast<size_t>(escaped) <= MAX_ENGINE_ARGUMENT_BYTES;
  };
  std::string whole = settings.dump();
  // The whole settings fit, so no config command follows.
  if (fits(whole)) return {std::move(whole), std::nullopt};
  Json small = settings;
  // "words" is dropped first; if the rest still does not fit, only the model stays on the command
  // line.
  small.erase(setting::WORDS);
  std::string argument = small.dump();
  if (!fits(argument)) {
    small = Json::object();
    if (auto model = settings.find(setting::MODEL); model != settings.end()) small[setting::MODEL] = *model;
    argument = small.dump();
  }
  // The config command built from the full settings carries every key left off the command line,
  // "words" included.
  return {std::move(argument), config_command(settings)};
}

}  // namespace quibbet::shell
