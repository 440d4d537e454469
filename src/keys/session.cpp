/*
 * Decides which desktop session to drive from environment variables read through a lookup
 * function, which any callable can supply; current_session() feeds it the process's own
 * environment.
 */
#include "keys/session.h"

#include <cstdlib>
#include <string>

#include "text/utf8.h"

namespace quibbet {

Session session_from(const Environment& environment) {
  auto set = [&](std::string_view name) {
    const char* value = environment(name);
    return value && *value;
  };
  if (!set("WAYLAND_DISPLAY")) return Session::x11;
  if (set("SWAYSOCK")) return Session::sway;
  if (set("XDG_CURRENT_DESKTOP")) {
    // The first desktop in the list that is KDE or GNOME decides: with WAYLAND_DISPLAY set, no
    // SWAYSOCK and XDG_CURRENT_DESKTOP "ubuntu:GNOME", "ubuntu" matches nothing and "GNOME" gives
    // gnome.
    for (auto desktop : split(environment("XDG_CURRENT_DESKTOP"), ':')) {
      if (desktop == "KDE") return Session::kwin;
      if (desktop == "GNOME") return Session::gnome;
    }
  }
  return Session::x11;
}

Session current_session() {
  return session_from([](std::string_view name) { return std::getenv(std::string(name).c_str()); });
}

}  // namespace quibbet
