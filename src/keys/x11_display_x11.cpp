#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "keys/x11_display.h"

namespace quibbet::x11 {

int on_protocol_error(Display*, XErrorEvent*);

namespace {

thread_local ErrorTrap* active_trap = nullptr;

std::mutex lost_mutex;
std::unordered_set<Display*> lost_displays;  // guarded by lost_mutex

// Xlib's default prints a line before its exit handler runs; the engine keeps no log, and each
// connection's owner finds out through connection_lost instead.
int on_io_error(Display*) { return 0; }

// Called by Xlib after the server connection broke. Returning (instead of exiting as Xlib's default
// does) leaves the connection marked broken: later calls on it from the thread that saw the loss
// return at once without talking to the server; its owner stops using it when it sees
// connection_lost, and DisplayCloser then only closes its socket.
void on_connection_lost(Display* display, void*) {
  std::lock_guard lock(lost_mutex);
  lost_displays.insert(display);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

// Xlib calls this on the thread whose connection read the error. An error outside any trap belongs
// to a request whose outcome nobody checks (a tap sent to a window that just closed): ignore it.
int on_protocol_error(Display*, XErrorEvent*) {
  if (active_trap) ++active_trap->errors_;
  return 0;
}

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  {
    std::lock_guard lock(lost_mutex);
    if (lost_displays.erase(display)) {
      // Xlib keeps a lost connection locked for good (it expects the exit that we prevented), so
      // XCloseDisplay would wait forever: close the socket and leave the rest.
      close(ConnectionNumber(display));
      return;
    }
  }
  XCloseDisplay(display);
}

DisplayPtr open_display(const char* name) {
  install_handlers();
  Display* display = XOpenDisplay(name);
  if (!display) return nullptr;
  XSetIOErrorExitHandler(display, on_connection_lost, nullptr);
  return DisplayPtr(display);
}

bool connection_lost(Display* display) {
  std::lock_guard lock(lost_mutex);
  return lost_displays.count(display) != 0;
}

ErrorTrap::ErrorTrap() : outer_(active_trap) { active_trap = this; }

ErrorTrap::~ErrorTrap() { active_trap = outer_; }

bool ErrorTrap::failed(Display* display) {
  if (connection_lost(display)) return true;
  XSync(display, False);
  return errors_ != 0 || connection_lost(display);
}

KeyMap KeyMap::read(Display* display) {
  KeyMap map;
  int min = 0;
  int max = 0;
  XDisplayKeycodes(display, &min, &max);
  ErrorTrap trap;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!syms) return map;
  if (!trap.failed(display) && per > 0) {
    map.min_ = min;
    map.max_ = max;
    map.per_ = per;
    map.syms_.assign(syms, syms + static_cast<size_t>(max - min + 1) * per);
  }
  XFree(syms);
  return map;
}

KeySym KeyMap::primary(unsigned keycode) const {
  if (static_cast<int>(keycode) < min_ || static_cast<int>(keycode) > max_) return NoSymbol;
  return syms_[(keycode - min_) * per_];
}

bool KeyMap::unbound(unsigned keycode) const {
  if (static_cast<int>(keycode) < min_ || static_cast<int>(keycode) > max_) return false;
  for (int i = 0; i < per_; ++i) {
    if (syms_[(keycode - min_) * per_ + i] != NoSymbol) return false;
  }
  return true;
}

std::optional<unsigned> KeyMap::find(KeySym keysym) const {
  if (keysym == NoSymbol) return std::nullopt;
  std::optional<unsigned> other;
  for (int code = min_; code <= max_; ++code) {
    for (int i = 0; i < per_; ++i) {
      if (syms_[(code - min_) * per_ + i] != keysym) continue;
      if (i == 0) return code;
      if (!other) other = code;
    }
  }
  return other;
}

std::optional<unsigned> KeyMap::spare() const {
  for (int code = max_; code >= min_; --code) {
    if (unbound(code)) return code;
  }
  return std::nullopt;
}

std::string display_name_for_messages() {
  const char* name = std::getenv("DISPLAY");
  return name && *name ? name : "(unset)";
}

}  // namespace quibbet::x11
