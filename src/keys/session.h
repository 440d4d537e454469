// Which desktop session the Linux backends talk to, decided once at start from the environment.
#pragma once

#include <functional>
#include <string_view>

namespace quibbet {

enum class Session {
  x11,    // an X server (also XWayland under a compositor we have no backend for)
  sway,   // a wlroots compositor that speaks sway's IPC: keys through a virtual keyboard
  kwin,   // KDE's KWin: keys through fake input, the talk key through kglobalaccel
  gnome,  // GNOME's mutter: keys through a RemoteDesktop session, the talk key through its global
          // shortcuts portal or `quibbet talk`
};

// Looks a variable up; null when unset.
using Environment = std::function<const char*(std::string_view name)>;

// A Wayland display together with sway's IPC socket means sway (or a compositor that speaks its
// IPC); a Wayland display in a desktop that XDG_CURRENT_DESKTOP (a ":"-separated list) names KDE
// means KWin, one that names GNOME means mutter; anything else keeps the X11 backends, exactly as before
// there were others. Empty values count as unset.
Session session_from(const Environment& environment);

// session_from() over this process's environment.
Session current_session();

}  // namespace quibbet
