// The shell's settings file: $XDG_CONFIG_HOME/quibbet/settings.json (else ~/.config/quibbet/) on Linux,
// %APPDATA%\Quibbet\settings.json on Windows; one JSON object with the engine's settings keys. Written
// with the defaults on the first run; read again whenever it changes. Where the file lives and how it
// is read safely are the platform's (settings_file_posix.cpp, settings_file_win.cpp); what it holds
// and what it means are shared.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quibbet::shell {

using Json = nlohmann::ordered_json;

// The file's place from the environment; empty when the environment names no place for it (neither
// XDG_CONFIG_HOME nor HOME on Linux, no APPDATA on Windows).
std::filesystem::path settings_path();

// A path as UTF-8 text for messages (Windows keeps paths in UTF-16, where string() would need the ANSI
// code page to hold every letter).
std::string path_text(const std::filesystem::path& path);

// This process's id: names the temporary file that write_settings renames into place.
int this_process_id();

// The engine's defaults, with `model` as the speech model.
Json default_settings(const std::string& model);

// The largest settings file that is read: some 30 times the size of 9,000 word rules, and a bound on
// what a link to an endless file (/dev/zero) or a huge one costs.
constexpr size_t MAX_SETTINGS_BYTES = 4 * 1024 * 1024;

// The settings of a file, or a problem that names the file's line ("settings.json line 4: ...").
struct SettingsRead {
  std::optional<Json> settings;
  std::string problem;
};
// Never blocks: anything but a regular file (a FIFO, a device) is refused without being opened for
// reading, and so is a file over MAX_SETTINGS_BYTES.
SettingsRead read_settings(const std::filesystem::path& path);
// The same for text already read (`name` stands for the file in messages). Arrays and objects nested
// deeper than the engine takes are refused before parsing, with the line where the nesting goes too deep.
SettingsRead parse_settings(const std::string& text, const std::string& name);

// Writes the file (and its folder) through a temporary file, so a reader never sees half of it.
// Throws std::runtime_error naming the settings file and the reason when it can't.
void write_settings(const std::filesystem::path& path, const Json& settings);

// The "config" command for these settings: every key the engine takes but "model" (read only at start),
// each key the settings lack with its default, so that a key removed from the file goes back to its
// default in the running engine. Keys the shell does not know are passed on as they are.
Json config_command(const Json& settings);

// The longest settings argument the engine is started with, counting the backslash that a Windows
// command line puts before every quote and backslash: Linux takes 128 KiB per argument, Windows 32K
// characters for the whole command line.
constexpr size_t MAX_ENGINE_ARGUMENT_BYTES = 16 * 1024;

// How to start the engine with these settings: its command-line argument, and the "config" command
// to send right after the start when the settings are too large for the argument. Small settings go
// whole into the argument with no command after; larger ones leave the word list (or, when even that
// is too long, everything but the model) to the command.
struct EngineStart {
  std::string argument;
  std::optional<Json> first_config;
};
EngineStart engine_start(const Json& settings);

}  // namespace quibbet::shell
