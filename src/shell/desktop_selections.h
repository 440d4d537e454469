// The selections the shell pastes through on this Linux desktop, chosen from the session as the
// engine chooses its keyboard backend (keys/session.h): wlroots data control in a sway or KDE (KWin)
// session, the X11 selections everywhere else (and there when data control is missing but XWayland
// runs).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/selections.h"

namespace quibbet::shell {

struct DesktopSelections {
  std::unique_ptr<Selections> selections;  // none when no way works; `problem` then says what is missing
  std::string note;                        // what the person should know, or empty
  std::string problem;
};

// `changed` as the clipboards take it: called on their thread when a client reads what we serve or
// another client takes a selection.
DesktopSelections open_desktop_selections(std::function<void()> changed);

// Why no clipboard can be used, in one message. `wayland`: a Wayland display is set; `desktop`: the
// session's name where data control was tried ("sway", "KDE"); `data_control`: why data control
// could not be used, empty when the session is not one where it is tried; `x_display`: the X display
// as messages name it.
std::string no_clipboard_message(bool wayland, const std::string& desktop, const std::string& data_control,
                                 const std::string& x_display);

}  // namespace quibbet::shell
