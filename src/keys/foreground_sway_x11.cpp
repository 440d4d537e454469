// The application in front under sway, from its IPC: the focused window of `get_tree`. Its process
// gives the executable, as on X11 (XWayland windows too: sway reports their pid); a window whose
// process sway doesn't know is named by its Wayland app_id or, under XWayland, its WM_CLASS class.
// A connection per call: one answer, then closed, so nothing is shared between threads.
#include <nlohmann/json.hpp>

#include "keys/app_names.h"
#include "keys/sway.h"
#include "keys/sway_ipc.h"
#include "keys/sway_logic.h"
#include "text/utf8.h"

namespace quibbet {

namespace {

// sway answers at once; a compositor that hangs must not hold up a paste for long.
constexpr std::chrono::milliseconds ANSWER_WAIT{1000};

}  // namespace

AppIdentity sway_foreground_app() {
  try {
    auto ipc = SwayIpc::connect(nullptr);
    if (!ipc) return {};
    auto answer = ipc->request(SwayIpc::GET_TREE, "", ANSWER_WAIT);
    if (!answer) return {};
    auto window = focused_window(nlohmann::json::parse(*answer, nullptr, false));
    if (!window) return {};
    AppIdentity app;
    app.title = bounded_title(window->title);
    app.exe = executable_of(window->pid);
    if (app.exe.empty()) {
      app.exe = lower_case(make_valid_utf8(!window->app_id.empty() ? window->app_id : window->window_class));
    }
    return app;
  } catch (...) {
    return {};
  }
}

}  // namespace quibbet
