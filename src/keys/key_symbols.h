// Key names and the key symbols that type them on Linux (X11 and xkbcommon share the values), for
// every Linux keyboard backend. Defined in keyboard_x11.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// The symbols that type a key name ("ctrl", "v", "f5"), in order of preference; empty for a name no
// Linux backend knows.
std::vector<uint32_t> keysyms_of_name(std::string_view name);

// A talk key as a desktop's shortcuts take it: modifiers, then one key.
struct ShortcutParts {
  std::vector<std::string_view> modifiers;  // as the settings name them: "ctrl", "right alt", "left windows"...
  std::string_view key;
  std::vector<uint32_t> keysyms;  // the key's, never empty
  bool has_shift = false;         // Shift is among the modifiers, or is the key
};

// Cuts `hotkey` ("ctrl+f9") for a desktop's shortcuts. Nothing, with the reason in `why`, for no key,
// a part before the key that is no modifier ("`binds` one key with modifiers (Ctrl, Alt, Shift,
// Windows), and 'a' is none"; `binds` says who: "a KDE shortcut is", "sway binds"), or a key name
// no Linux backend knows.
std::optional<ShortcutParts> shortcut_parts(std::string_view hotkey, std::string_view binds, std::string* why);

}  // namespace quibbet
