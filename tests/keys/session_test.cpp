/*
 * Checks session_from, which picks the keyboard backend from environment variables through a
 * lookup callback. A Wayland backend needs a non-empty WAYLAND_DISPLAY. sway also needs a
 * non-empty SWAYSOCK and then wins over any desktop name. KDE and GNOME must appear as whole
 * entries of the colon-separated XDG_CURRENT_DESKTOP. Anything else, including DISPLAY alone or
 * nothing set, gives x11.
 */
#include "keys/session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quibbet {
namespace {

// The environment holds only the variables the case sets. Any other name reads as unset.
struct Case {
  const char* what;
  std::map<std::string, std::string> environment;
  Session expected;
};

// "ubuntu:GNOME" splits at the colon into an exact GNOME entry, so it gives gnome.
// "GNOME-Flashback" and "NotKDE" are whole entries equal to neither name, so they give x11.
TEST(SessionTest, WaylandBackendsOnlyWithAWaylandDisplayAndTheirCompositorsSign) {
  const Case cases[] = {
      {"nothing set", {}, Session::x11},
      {"X11 alone", {{"DISPLAY", ":0"}}, Session::x11},
      {"sway", {{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, Session::sway},
      {"sway with XWayland", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/s"}}, Session::sway},
      {"another compositor", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, Session::x11},
      {"sway's socket left over in an X11 session", {{"DISPLAY", ":0"}, {"SWAYSOCK", "/s"}}, Session::x11},
      {"empty Wayland display", {{"WAYLAND_DISPLAY", ""}, {"SWAYSOCK", "/s"}}, Session::x11},
      {"empty socket", {{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", ""}}, Session::x11},
      {"KDE on Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, Session::kwin},
      {"KDE among other desktops", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "X-Test:KDE"}}, Session::kwin},
      {"KDE on X11", {{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, Session::x11},
      {"a desktop whose name holds KDE", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "NotKDE"}}, Session::x11},
      {"GNOME on Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, Session::gnome},
      {"Ubuntu's GNOME", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, Session::gnome},
      {"GNOME on X11", {{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, Session::x11},
      {"GNOME Flashback's name", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME-Flashback"}}, Session::x11},
      {"sway's socket wins over a GNOME name", {{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/s"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, Session::sway},
      {"sway's socket wins over a KDE name", {{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/s"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, Session::sway},
  };
  for (const auto& c : cases) {
    // The lookup returns nullptr for absent names, which keeps an unset variable apart from an
    // empty one. The "" rows set the variable and still expect x11. The returned pointer stays
    // valid for as long as c.environment lives, which covers the session_from call.
    auto lookup = [&](std::string_view name) -> const char* {
      auto it = c.environment.find(std::string(name));
      return it == c.environment.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(session_from(lookup), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quibbet
