// The backends for sway (wlroots), chosen by the session (keys/session.h).
#pragma once

#include <memory>

#include "keys/foreground.h"
#include "keys/keyboard.h"

namespace quibbet {

// Defined in keyboard_sway_x11.cpp.
std::unique_ptr<Keyboard> make_sway_keyboard();

// foreground_app() under sway, from its IPC (foreground_sway_x11.cpp).
AppIdentity sway_foreground_app();

}  // namespace quibbet
