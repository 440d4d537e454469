#include "keys/session.h"

#include <cstdlib>
#include <string>

namespace quibbet {

Session session_from(const Environment& environment) {
  auto set = [&](std::string_view name) {
    const char* value = environment(name);
    return value && *value;
  };
  if (set("WAYLAND_DISPLAY") && set("SWAYSOCK")) return Session::sway;
  return Session::x11;
}

Session current_session() {
  return session_from([](std::string_view name) { return std::getenv(std::string(name).c_str()); });
}

}  // namespace quibbet
