// The shortcut that pastes in the application in front.
//
// Ctrl+V pastes almost everywhere, but terminals on Linux desktops keep Ctrl+V for the program that
// runs in them: most paste with Ctrl+Shift+V, and xterm and its kin paste the PRIMARY selection with
// Shift+Insert. Whoever serves the paste (the desktop shell) must then own the selection that key reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// The shortcut (as the keyboard backend's send takes it) that pastes in an application with this
// executable name on a Linux desktop: "shift+insert", "ctrl+shift+v" or "ctrl+v".
std::string linux_paste_keys(std::string_view exe);

// Every terminal that linux_paste_keys knows (both kinds), so that other lists of terminals can be
// checked against it.
std::vector<std::string_view> linux_terminals();

// True when linux_paste_keys gives a key that reads the PRIMARY selection instead of the clipboard.
bool pastes_primary(std::string_view exe);

// The paste shortcut for the application in front now. Defined once per platform file: the Linux
// rules above on X11; "ctrl+v" on Windows and macOS (where the backend sends it as Command+V).
std::string paste_keys_in_front();

}  // namespace quibbet
