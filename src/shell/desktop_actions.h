// What the icon's menu asks of the desktop besides the settings file: starting Quibbet at login, and
// opening a file the way the person's desktop opens it. Linux: the XDG autostart entry, as
// scripts/autostart.sh writes it, and xdg-open (desktop_actions_x11.cpp). Windows: the value
// "Quibbet" of the user's Run key, as the installer writes it, and the file's associated program
// (desktop_actions_win.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quibbet::shell {

// Whether Quibbet starts at the next login.
bool starts_at_login();
// Makes this program start at every login, or no longer. The problem, when it could not be done.
std::optional<std::string> set_start_at_login(bool on);
// Opens `file` in the desktop's application for it, without waiting for it. The problem, when no
// such application could be started.
std::optional<std::string> open_file(const std::filesystem::path& file);

}  // namespace quibbet::shell
