// Connections to the X server for the X11 files of this folder (and the X11 test helpers).
//
// Xlib's defaults end the whole process on any protocol error and on a lost server connection.
// The engine must survive both (a window that vanishes between two requests is normal), so every
// connection we make goes through open_display, and requests whose failure we care about run
// inside an ErrorTrap.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quibbet::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to `name` (nullptr: $DISPLAY). Returns nullptr when the server can't be reached.
// Protocol errors on the connection never end the process, and neither does losing the server: the
// connection is then marked lost (see connection_lost) and every later request on it fails quietly.
// The returned connection belongs to the caller; use it from one thread at a time.
DisplayPtr open_display(const char* name = nullptr);

// True once the server behind a connection from open_display has gone away.
bool connection_lost(Display* display);

// Collects the protocol errors of the requests that this thread makes while the trap lives. Traps
// nest, and an error counts in the innermost one only; errors of requests made on other threads
// (each with its own connection) are not seen here.
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to answer every request sent so far on `display`, then reports whether
  // any of this thread's requests failed since the trap was set (or the connection is lost).
  bool failed(Display* display);

 private:
  ErrorTrap* outer_;
  int errors_ = 0;
  friend int on_protocol_error(Display*, XErrorEvent*);
};

// The server's core keyboard mapping (the key symbols of every key code), read in one request.
class KeyMap {
 public:
  // Empty (every code unbound) when the request fails.
  static KeyMap read(Display* display);

  // The symbol a key types without modifiers in the first layout group; NoSymbol when it has none.
  KeySym primary(unsigned keycode) const;
  // True when no symbol at all is bound to the code (within the server's range of codes).
  bool unbound(unsigned keycode) const;
  // A code that types `keysym`, preferring one where it is the primary symbol; none when no key has it.
  std::optional<unsigned> find(KeySym keysym) const;
  // The highest code in the server's range that nothing is bound to.
  std::optional<unsigned> spare() const;

 private:
  int min_ = 0;
  int max_ = -1;
  int per_ = 0;
  std::vector<KeySym> syms_;  // per_ symbols for each code from min_ to max_
};

// The value of $DISPLAY for messages ("(unset)" when there is none).
std::string display_name_for_messages();

}  // namespace quibbet::x11
