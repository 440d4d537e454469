// The keyboard backend for GNOME's mutter, chosen by the session (keys/session.h). Defined in
// keyboard_gnome_x11.cpp.
#pragma once

#include <memory>

#include "keys/keyboard.h"

namespace quibbet {

std::unique_ptr<Keyboard> make_gnome_keyboard();

}  // namespace quibbet
