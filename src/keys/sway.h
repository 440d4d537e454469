// The keyboard backend for sway (wlroots). Defined in keyboard_sway_x11.cpp.
#pragma once

#include <memory>

#include "keys/keyboard.h"

namespace quibbet {

std::unique_ptr<Keyboard> make_sway_keyboard();

}  // namespace quibbet
