// A private headless mutter (GNOME's compositor) for tests of the GNOME backends.
//
//   auto why = MutterServer::unavailable();   // a reason to skip, where mutter cannot run
//   MutterServer mutter;                      // sets WAYLAND_DISPLAY, XDG_RUNTIME_DIR, the bus, ...
//   WaylandTextWindow window("Notes");        // sway/sway_harness.h: works under mutter too
//   MutterClipboardOwner clipboard("Zoë");    // text on the clipboard, from an owner of the test's own
//
// mutter runs as `mutter --headless --wayland --no-x11 --virtual-monitor 1280x720` (no XWayland) in a
// runtime folder of its own with a session bus of its own, on which it offers its RemoteDesktop
// interface; its settings live in memory, not in dconf. A headless mutter's seat has no keyboard, so
// no window would get the keyboard focus: the server holds a RemoteDesktop session whose virtual
// keyboard stands for the person's. Everything started here is stopped by process id when its object
// goes away; children also die with the thread that started them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "process/environment.h"

namespace quibbet::testing {

class MutterServer {
 public:
  // Why mutter cannot run on this machine (not installed, no session bus daemon), or none.
  static std::optional<std::string> unavailable();

  // Returns once mutter serves Wayland clients, answers on its RemoteDesktop interface and its seat
  // has a keyboard; throws std::runtime_error otherwise.
  MutterServer();
  ~MutterServer();
  MutterServer(const MutterServer&) = delete;
  MutterServer& operator=(const MutterServer&) = delete;

  const std::string& runtime_dir() const { return runtime_dir_; }

 private:
  void teardown();  // stops the keyboard, mutter and the bus, puts the environment back, removes the folder

  std::string runtime_dir_;
  pid_t bus_ = -1;
  pid_t mutter_ = -1;
  pid_t keyboard_ = -1;
  EnvironmentChange environment_;
};

// Text on the clipboard of the running MutterServer, held by a RemoteDesktop session of its own until
// the object goes away (wl-copy needs data control, which mutter does not offer).
class MutterClipboardOwner {
 public:
  explicit MutterClipboardOwner(const std::string& text);  // returns once mutter has the selection
  ~MutterClipboardOwner();
  MutterClipboardOwner(const MutterClipboardOwner&) = delete;
  MutterClipboardOwner& operator=(const MutterClipboardOwner&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace quibbet::testing
