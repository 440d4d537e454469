// A private X display for tests that need real key events and real windows.
//
//   XDisplayServer server;               // Xvfb on a free display, with a window manager; sets $DISPLAY
//   KeyListener heard;                   // hears every key down and up through the Record extension
//   TestWindow window({.title = "Notes"});
//   ASSERT_TRUE(window.wait_active());   // the window manager has made it the active window
//   xdotool({"keydown", std::to_string(keycode("Control_R"))});
//   ASSERT_TRUE(heard.wait_for([](const auto& keys) { return !keys.empty(); }));
//
// Everything started here is stopped by process id when its object goes away; children also die
// with the thread that started them (so a crashed test leaves nothing running). Every wait has a
// deadline and returns false (or throws, where a test can't go on) when it passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quibbet::testing {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds DEFAULT_WAIT = 10s;

// Checks `condition` until it holds or `timeout` passes; true when it held. For conditions that
// nothing can signal (another process's state); checks every few milliseconds.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = DEFAULT_WAIT);

// Xvfb on the first free display number, optionally with matchbox-window-manager. Sets $DISPLAY in
// this process (so children inherit it) and puts back the previous value when it goes away.
class XDisplayServer {
 public:
  struct Options {
    bool window_manager = true;
  };
  XDisplayServer() : XDisplayServer(Options{}) {}
  explicit XDisplayServer(Options options);  // throws std::runtime_error when it can't start in time
  ~XDisplayServer();
  XDisplayServer(const XDisplayServer&) = delete;
  XDisplayServer& operator=(const XDisplayServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"

  void start_window_manager();  // waits until it has announced itself on the root window
  void stop_window_manager();   // kills it; what it wrote on the root window stays, as after a crash
  void stop();                  // the window manager and the server; also done by the destructor

 private:
  std::string display_;
  std::optional<std::string> previous_display_;
  pid_t server_pid_ = -1;
  pid_t wm_pid_ = -1;
};

// A key as the Record extension heard it: the key symbol's name as Xlib spells it ("Control_R",
// "v"; "" for a code nothing is bound to), the key code, and the direction.
struct HeardKey {
  std::string keysym;
  unsigned keycode = 0;
  bool down = false;
  bool operator==(const HeardKey&) const = default;
};
std::string describe(const std::vector<HeardKey>& keys);  // "+Control_R +v -v -Control_R"

// Hears every key that moves on $DISPLAY, from construction on, with connections of its own
// (independent of the code under test). Thread-safe.
class KeyListener {
 public:
  KeyListener();  // returns once the recording runs; throws std::runtime_error when it can't
  ~KeyListener();
  KeyListener(const KeyListener&) = delete;
  KeyListener& operator=(const KeyListener&) = delete;

  std::vector<HeardKey> keys();
  void clear();
  // Waits until `condition` holds for the keys heard so far.
  bool wait_for(const std::function<bool(const std::vector<HeardKey>&)>& condition,
                std::chrono::milliseconds timeout = DEFAULT_WAIT);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A top-level window of the test program quibbet-test-window (or a copy of it under another name),
// mapped with the given title and properties. The window manager makes a new window the active one.
class TestWindow {
 public:
  struct Options {
    std::string title;                   // _NET_WM_NAME, UTF-8
    std::optional<std::string> wm_name;  // WM_NAME as a Latin-1 STRING; default: none
    std::string executable;              // default: the built quibbet-test-window
    bool pid = true;                     // set _NET_WM_PID
    std::optional<std::string> machine;  // WM_CLIENT_MACHINE; default: this host's name
  };
  explicit TestWindow(const std::string& title) : TestWindow(Options{title, {}, {}, true, {}}) {}
  explicit TestWindow(const Options& options);  // returns once the window is mapped
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  unsigned long id() const { return id_; }
  unsigned long child() const { return child_; }  // a child window inside it, for focus tests
  pid_t pid() const { return pid_; }

  // Waits until the window manager reports this window as _NET_ACTIVE_WINDOW.
  bool wait_active(std::chrono::milliseconds timeout = DEFAULT_WAIT) const;

  static std::string program();  // the path of the built quibbet-test-window

 private:
  pid_t pid_ = -1;
  unsigned long id_ = 0;
  unsigned long child_ = 0;
};

// The root window's _NET_ACTIVE_WINDOW on $DISPLAY (0 when unset).
unsigned long active_window();
// Gives the keyboard focus to a window, as a client may do by itself.
void set_focus(unsigned long window);
// Removes a property (by atom name) from a window, as a client may do by itself.
void delete_property(unsigned long window, const std::string& name);

// The key code that types a key symbol (by Xlib name, "Control_R") on $DISPLAY; throws when none.
unsigned keycode(const std::string& keysym);
// A key code that nothing is bound to on $DISPLAY (at least 10, so xdotool takes it as a code).
unsigned spare_keycode();
// Binds a key code to a key symbol (by Xlib name), as a layout switch or xdotool's typing does.
void bind_key(unsigned keycode, const std::string& keysym);

// Runs xdotool with these arguments on $DISPLAY and waits for it; throws when it fails or hangs.
// Name keys by code: `xdotool keydown Control_R` would also press Control_L.
void xdotool(const std::vector<std::string>& args);
// xdotool's argument for a key code: the number, except below 10 where xdotool would read a digit
// as the key symbol of that digit, so the code's key symbol name goes instead.
std::string xdotool_key(unsigned keycode);

}  // namespace quibbet::testing
