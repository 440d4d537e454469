/*
 * Picks a paste shortcut from an executable name by exact lookup in two fixed terminal lists. The
 * PRIMARY list is checked first, and any other name falls back to Ctrl+V.
 */
#include "keys/paste_keys.h"

#include <algorithm>
#include <array>

namespace quibbet {

namespace {

// Terminals whose Shift+Insert pastes PRIMARY and which have no clipboard paste key by default.
constexpr std::array<std::string_view, 7> PRIMARY_TERMINALS = {"xterm", "uxterm", "lxterm", "rxvt", "urxvt",
                                                               "rxvt-unicode", "aterm"};

// Terminals that paste the clipboard with Ctrl+Shift+V.
constexpr std::array<std::string_view, 23> CLIPBOARD_TERMINALS = {
    "gnome-terminal-server", "konsole", "xfce4-terminal", "foot", "footclient", "tilix", "terminator",
    "lxterminal", "mate-terminal", "qterminal", "terminology", "sakura", "guake", "tilda", "yakuake",
    "wezterm", "wezterm-gui", "alacritty", "kitty", "ghostty", "st", "kgx", "ptyxis-agent"};

// The match is exact and case-sensitive; a path or a capital letter does not match.
template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view exe) {
  return std::find(names.begin(), names.end(), exe) != names.end();
}

}  // namespace

std::vector<std::string_view> linux_terminals() {
  std::vector<std::string_view> all(PRIMARY_TERMINALS.begin(), PRIMARY_TERMINALS.end());
  all.insert(all.end(), CLIPBOARD_TERMINALS.begin(), CLIPBOARD_TERMINALS.end());
  return all;
}

bool pastes_primary(std::string_view exe) { return listed(PRIMARY_TERMINALS, exe); }

// Examples: "konsole" gives "ctrl+shift+v", "xterm" gives "shift+insert", and "" or an unlisted
// name gives "ctrl+v".
std::string linux_paste_keys(std::string_view exe) {
  if (pastes_primary(exe)) return "shift+insert";
  if (listed(CLIPBOARD_TERMINALS, exe)) return "ctrl+shift+v";
  return "ctrl+v";
}

}  // namespace quibbet
