// The backends for KDE's KWin, chosen by the session (keys/session.h).
#pragma once

#include <memory>

#include "keys/foreground.h"
#include "keys/keyboard.h"

namespace quibbet {

// Defined in keyboard_kwin_x11.cpp.
std::unique_ptr<Keyboard> make_kwin_keyboard();

// foreground_app() under KWin, from plasma window management (foreground_kwin_x11.cpp).
AppIdentity kwin_foreground_app();

// What KWin asks of a program before it offers fake input and the window list: a desktop entry
// that names the program by absolute path, with this grant.
inline constexpr const char* KWIN_GRANT =
    "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management";

}  // namespace quibbet
