// Key names and the key symbols that type them on Linux (X11 and xkbcommon share the values), for
// every Linux keyboard backend. Defined in keyboard_x11.cpp.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quibbet {

// The symbols that type a key name ("ctrl", "v", "f5"), in order of preference; empty for a name no
// Linux backend knows.
std::vector<uint32_t> keysyms_of_name(std::string_view name);

}  // namespace quibbet
