// The shell's settings file: $XDG_CONFIG_HOME/quibbet/settings.json (else ~/.config/quibbet/), one
// JSON object with the engine's settings keys. Written with the defaults on the first run; read again
// whenever it changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quibbet::shell {

using Json = nlohmann::ordered_json;

// The file's place from the environment; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::filesystem::path settings_path();

// The engine's defaults, with `model` as the speech model.
Json default_settings(const std::string& model);

// The settings of a file, or a problem that names the file's line ("settings.json line 4: ...").
struct SettingsRead {
  std::optional<Json> settings;
  std::string problem;
};
SettingsRead read_settings(const std::filesystem::path& path);
// The same for text already read (`name` stands for the file in messages).
SettingsRead parse_settings(const std::string& text, const std::string& name);

// Writes the file (and its folder) through a temporary file, so a reader never sees half of it.
// Throws std::runtime_error when it can't.
void write_settings(const std::filesystem::path& path, const Json& settings);

// The "config" command for these settings: every key but "model", which the engine reads only at start.
Json config_command(const Json& settings);

}  // namespace quibbet::shell

namespace quibbet::shell {

// How the engine is started with these settings: its one argument, kept small (a command line has a
// limit), and a first config to send right after the start with what the argument leaves out.
struct EngineStart {
  std::string argument;
  std::optional<Json> first_config;
};
EngineStart engine_start(const Json& settings);

}  // namespace quibbet::shell
