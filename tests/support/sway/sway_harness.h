// A private headless sway for tests of the Wayland backends.
//
//   auto why = SwayServer::unavailable();      // a reason to skip, where sway cannot run here
//   SwayServer sway;                           // sets WAYLAND_DISPLAY, SWAYSOCK and XDG_RUNTIME_DIR
//   WaylandTextWindow window("Notes");         // a GTK text window, focused by sway
//   ASSERT_TRUE(window.wait_text("hello"));
//
// sway refuses to run as root, so it runs as nobody, in a runtime folder of its own that only
// nobody may enter (root, as tests run, still connects to its sockets). Without input devices its
// seat has no keyboard until a client makes a virtual one. Everything started here is stopped by
// process id when its object goes away; children also die with the thread that started them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process/environment.h"

namespace quibbet::testing {

using namespace std::chrono_literals;

class SwayServer {
 public:
  // Why sway cannot run on this machine (not installed, no user nobody, not root to switch to it),
  // or none.
  static std::optional<std::string> unavailable();

  SwayServer();  // returns once sway answers on its IPC socket; throws std::runtime_error otherwise
  ~SwayServer();
  SwayServer(const SwayServer&) = delete;
  SwayServer& operator=(const SwayServer&) = delete;

  const std::string& runtime_dir() const { return runtime_dir_; }
  // swaymsg with these arguments against this sway; its standard output, or throws when it fails.
  std::string swaymsg(const std::vector<std::string>& args) const;

 private:
  void teardown();  // stops sway, puts the environment back, removes the folder

  std::string runtime_dir_;
  pid_t pid_ = -1;
  EnvironmentChange environment_;  // put back when the object goes away
};

// tests/support/text_window.py under GDK's Wayland backend: a real Wayland client that pastes
// with Ctrl+V, copies its selection with Ctrl+C and replaces the selection on paste. Returns once it
// is shown and has the keyboard focus.
class WaylandTextWindow {
 public:
  // Holding `text`, all of it selected when `select_all`. Throws std::runtime_error when it can't.
  explicit WaylandTextWindow(const std::string& title, const std::string& text = "", bool select_all = false);
  ~WaylandTextWindow();
  WaylandTextWindow(const WaylandTextWindow&) = delete;
  WaylandTextWindow& operator=(const WaylandTextWindow&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the window's whole text is `text`; its last text is in last_text() either way.
  bool wait_text(const std::string& text, std::chrono::milliseconds timeout = 10s);
  const std::string& last_text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// Puts text on the Wayland clipboard with wl-copy, an owner of its own that serves it until the
// object goes away.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const std::string& text);  // returns once wl-paste reads it back
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace quibbet::testing
