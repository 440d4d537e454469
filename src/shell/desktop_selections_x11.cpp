/*
 * Picks the clipboard backend for this Linux session and explains failure. open_desktop_selections
 * tries wlroots data control only in sway or KWin sessions and keeps its exception text. It then
 * falls back to the X11 Clipboard when DISPLAY is set and the display opens. When neither works,
 * no_clipboard_message turns what was learned into the problem text.
 */
#include "shell/desktop_selections.h"

#include <cstdlib>
#include <stdexcept>

#include "keys/session.h"
#include "keys/x11_display.h"
#include "shell/clipboard.h"
#include "shell/clipboard_wlr.h"

namespace quibbet::shell {

std::string no_clipboard_message(bool wayland, const std::string& desktop, const std::string& data_control,
                                 const std::string& x_display) {
  // A non-empty data_control means data control was tried and failed, which comes before the plain
  // Wayland case.
  if (!data_control.empty()) {
    return "this " + desktop + " session gives Quibbet no clipboard: " + data_control +
           ", and there is no X11 (XWayland) display to fall back on. Quibbet needs a compositor with wlroots "
           "data control (sway and KDE's KWin have it) or an X11 session.";
  }
  if (wayland) {
    return "this is a Wayland session without X11 (no XWayland display to connect to), and neither sway nor "
           "KDE, whose clipboard (wlroots data control) Quibbet can use. Quibbet needs an X11 session here: log "
           "in with an X11 session (\"on Xorg\") or turn XWayland on.";
  }
  return "cannot open the X display " + x_display + ". Quibbet needs an X11 session.";
}

DesktopSelections open_desktop_selections(std::function<void()> changed) {
  DesktopSelections out;
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  const bool wayland = wayland_display && *wayland_display;
  std::string data_control;
  // KWin offers data control to every client, as wlroots compositors do.
  const Session session = current_session();
  if (session == Session::sway || session == Session::kwin) {
    try {
      out.selections = std::make_unique<WlrClipboard>(changed);
      return out;
    } catch (const std::exception& e) {
      data_control = e.what();
    }
  }
  const char* display = std::getenv("DISPLAY");
  // Both a non-empty DISPLAY and a display that opens are needed; otherwise the code goes straight
  // to the problem message.
  if (display && *display && x11::open_display() != nullptr) {
    try {
      out.selections = std::make_unique<Clipboard>(changed);
    } catch (const std::exception& e) {
      // The display opened, so this failure is reported as it is, not through
      // no_clipboard_message.
      out.problem = e.what();
      return out;
    }
    if (!data_control.empty()) {
      out.note = "no Wayland clipboard (" + data_control + "); dictation reaches the X11 (XWayland) windows only.";
    } else if (wayland) {
      out.note = "a Wayland session; dictation reaches the X11 (XWayland) windows only.";
    }
    return out;
  }
  // The desktop name shows only when data_control is non-empty, which happens only in sway or
  // KWin, so "sway" is right for any non-KWin case.
  out.problem = no_clipboard_message(wayland, session == Session::kwin ? "KDE" : "sway", data_control,
                                     x11::display_name_for_messages());
  return out;
}

}  // namespace quibbet::shell
