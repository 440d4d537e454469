// What the sway backends decide from sway's IPC answers, without a socket: the focused window of a
// `get_tree` answer (sway_logic.cpp, portable), and the bindings that make a talk key heard (defined
// in talk_key_sway_x11.cpp: key symbol names come from xkbcommon). The sockets are in sway_ipc_x11.cpp.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// The window that has the keyboard focus in a `get_tree` answer (a Wayland view or an XWayland
// window), as sway describes it.
struct SwayWindow {
  long pid = 0;              // 0 when sway gives none
  std::string app_id;        // Wayland windows: the application's own id; "" when none
  std::string window_class;  // XWayland windows: WM_CLASS's class; "" when none
  std::string title;
  bool operator==(const SwayWindow&) const = default;
};

// The focused window of the tree, or none when the focus is on no window (an empty workspace) or
// the answer is not a tree. Never throws.
std::optional<SwayWindow> focused_window(const nlohmann::json& tree);

// One talk key as sway bindings: the key as sway names it, with its modifiers ("Control_R",
// "Ctrl+F9"), for `bindsym`.
struct SwayBinding {
  std::string keys;    // e.g. "Ctrl+F9"
  bool shift = false;  // this binding is the talk key with Shift added (a spoken command)
};

// The bindings that hear a "+"-joined talk key ("right ctrl", "ctrl+f9"): the key itself and, unless
// Shift is part of it, the key with Shift (for a spoken command). Its last part is the key that is
// bound; the others must be modifiers (Ctrl, Alt, Shift, Windows keys), since sway binds one key
// with modifiers. An empty list for a talk key sway cannot bind; `why` then says why.
std::vector<SwayBinding> sway_bindings(std::string_view hotkey, std::string* why);

}  // namespace quibbet
