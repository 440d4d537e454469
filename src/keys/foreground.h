// The application in front, and the menu mask for a lone Alt / Super talk key.
// One implementation per platform (foreground_x11.cpp, foreground_win.cpp, foreground_mac.mm).
#pragma once

#include <string>
#include <string_view>

namespace quibbet {

struct AppIdentity {
  std::string exe;    // executable name, lower case, "" when unknown
  std::string title;  // window title, "" when unknown
  bool operator==(const AppIdentity&) const = default;
};

// The foreground application; both parts empty when anything fails. Any thread.
AppIdentity foreground_app();

// Keeps a lone Alt or Super/Windows press from opening a menu: taps a key that nothing is bound to.
void mask_menu();

// Whether the engine masks the menu for this key when its press completes the talk key: any Alt key
// ("alt", "right alt") and any Windows key (a name containing "windows"). Never on macOS, where no
// lone modifier opens a menu.
bool opens_menu(std::string_view key);

}  // namespace quibbet
