// The settings file on Windows: %APPDATA%\Quibbet\settings.json, read only when it is a regular file
// of at most MAX_SETTINGS_BYTES (a device or pipe name is refused unopened).
#include <windows.h>

#include <cstdlib>
#include <fstream>

#include "shell/settings_file.h"

namespace quibbet::shell {

namespace fs = std::filesystem;

// An unset or empty APPDATA gives an empty path; APPDATA is read as wide text, so a folder name
// with letters outside the ANSI code page keeps them.
fs::path settings_path() {
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (!appdata || !*appdata) return {};
  return fs::path(appdata) / L"Quibbet" / L"settings.json";
}

// Type and size come from std::filesystem before the open. fs::status follows links, so a link to
// a regular file is read, while a folder, pipe or device is refused without being opened.
SettingsRead read_settings(const fs::path& path) {
  const std::string name = path_text(path);
  const auto cannot = [&](const std::string& why) { return SettingsRead{std::nullopt, name + ": cannot be read (" + why + ")"}; };
  const auto too_large = [&] {
    return SettingsRead{std::nullopt, name + ": larger than " + std::to_string(MAX_SETTINGS_BYTES >> 20) +
                                          " MiB, which is far more than settings take; nothing was read"};
  };
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return cannot(ec.message());
  if (status.type() == fs::file_type::directory) return {std::nullopt, name + ": a folder, not a settings file"};
  if (status.type() != fs::file_type::regular) return {std::nullopt, name + ": not a regular file, not a settings file"};
  const auto size = fs::file_size(path, ec);
  if (ec) return cannot(ec.message());
  if (size > MAX_SETTINGS_BYTES) return too_large();
  std::ifstream in(path, std::ios::binary);
  if (!in) return cannot("it cannot be opened");
  std::string text;
  char buf[64 * 1024];
  // The loop runs while a full buffer was read or a last, shorter one still brought bytes (gcount
  // > 0).
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // The size is checked again as the text grows, because the file may have grown after
    // file_size.
    if (text.size() > MAX_SETTINGS_BYTES) return too_large();  // grew since the look
  }
  return parse_settings(text, name);
}

std::string path_text(const fs::path& path) {
  // u8string gives UTF-8 whatever the code page; its char8_t units are copied one for one into the
  // std::string.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

int this_process_id() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace quibbet::shell
