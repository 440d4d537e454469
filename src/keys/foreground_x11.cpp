// The application in front, on X11 (under sway: foreground_sway_x11.cpp): the window that the window
// manager calls active (EWMH), or the window with the input focus when no such window manager runs;
// its process through _NET_WM_PID and /proc. One connection of this file's own serves every call, one call at a time (the engine asks at
// every paste, so opening a connection each time would delay every paste); any thread may call at
// any time, and a server that has gone away (the connection is then opened anew on the next call), or
// a window that closes while we read it, only gives an empty answer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "keys/app_names.h"
#include "keys/foreground.h"
#include "keys/kwin.h"
#include "keys/session.h"
#include "keys/sway.h"
#include "keys/x11_display.h"
#include "text/utf8.h"

namespace quibbet {

namespace {

// Enough for a title of TITLE_LIMIT code points in any encoding (in 32-bit units, as X counts).
constexpr long PROPERTY_LIMIT = 4096;

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;  // format 8: the bytes; format 32: one native long per item
  unsigned long items = 0;
};

std::optional<Property> read_property(Display* display, Window window, Atom name) {
  if (name == None || window == None) return std::nullopt;
  Property property;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, PROPERTY_LIMIT, False, AnyPropertyType, &property.type,
                         &property.format, &property.items, &after, &data) != Success) {
    return std::nullopt;
  }
  if (property.type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  size_t unit = property.format == 32 ? sizeof(long) : property.format / 8;
  if (data) {
    property.bytes.assign(reinterpret_cast<const char*>(data), property.items * unit);
    XFree(data);
  }
  return property;
}

std::optional<unsigned long> cardinal(Display* display, Window window, Atom name) {
  auto property = read_property(display, window, name);
  if (!property || property->format != 32 || property->items < 1) return std::nullopt;
  unsigned long value = 0;
  std::memcpy(&value, property->bytes.data(), sizeof value);
  return value;
}

struct Atoms {
  Atom wm_check, active, pid, net_name, utf8, string, client_machine, wm_name;
  explicit Atoms(Display* display) {
    auto atom = [display](const char* name) { return XInternAtom(display, name, True); };
    wm_check = atom("_NET_SUPPORTING_WM_CHECK");
    active = atom("_NET_ACTIVE_WINDOW");
    pid = atom("_NET_WM_PID");
    net_name = atom("_NET_WM_NAME");
    utf8 = atom("UTF8_STRING");
    string = XA_STRING;
    client_machine = XA_WM_CLIENT_MACHINE;
    wm_name = XA_WM_NAME;
  }
};

bool names_a_client(Display* display, const Atoms& atoms, Window window) {
  return read_property(display, window, atoms.pid) || read_property(display, window, atoms.net_name) ||
         read_property(display, window, atoms.wm_name);
}

// The window itself or the nearest ancestor that carries a client's properties (the focus often
// sits on a child of the application's top-level window); None when there is none below the root.
Window client_of(Display* display, const Atoms& atoms, Window window) {
  Window root = DefaultRootWindow(display);
  while (window != None && window != root) {
    if (names_a_client(display, atoms, window)) return window;
    Window parent_root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &parent_root, &parent, &children, &count)) return None;
    if (children) XFree(children);
    window = parent;
  }
  return None;
}

Window foreground_window(Display* display, const Atoms& atoms) {
  Window root = DefaultRootWindow(display);
  // A window manager that left without cleaning up leaves a stale check window behind: trust the
  // active window only while the check window exists and points at itself.
  auto check = cardinal(display, root, atoms.wm_check);
  if (check && *check != None && cardinal(display, *check, atoms.wm_check) == check) {
    if (auto active = cardinal(display, root, atoms.active)) {
      return *active == None ? None : client_of(display, atoms, *active);
    }
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return None;
  return client_of(display, atoms, focus);
}

std::string title_of(Display* display, const Atoms& atoms, Window window) {
  std::string title;
  auto net_name = read_property(display, window, atoms.net_name);
  if (net_name && net_name->format == 8 && net_name->type == atoms.utf8) {
    title = net_name->bytes;
  } else if (auto name = read_property(display, window, atoms.wm_name); name && name->format == 8) {
    if (name->type == atoms.string) {
      title = latin1_to_utf8(name->bytes);
    } else if (name->type == atoms.utf8) {
      title = name->bytes;
    } else {
      // COMPOUND_TEXT and other encodings: let Xlib convert.
      XTextProperty text{reinterpret_cast<unsigned char*>(name->bytes.data()), name->type, 8,
                         static_cast<unsigned long>(name->bytes.size())};
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list) {
        if (count > 0 && list[0]) title = list[0];
        XFreeStringList(list);
      }
    }
  }
  return bounded_title(title);
}

// The executable's file name, lower case; "" when the window's process isn't known on this machine.
std::string executable_of_window(Display* display, const Atoms& atoms, Window window) {
  auto pid = cardinal(display, window, atoms.pid);
  if (!pid || *pid == 0 || *pid > static_cast<unsigned long>(INT_MAX)) return "";
  // A client on another machine (X forwarding) reports a process number that means nothing here.
  if (auto machine = read_property(display, window, atoms.client_machine); machine && machine->format == 8) {
    char host[HOST_NAME_MAX + 1] = {};
    std::string_view reported(machine->bytes.c_str());
    if (gethostname(host, sizeof host - 1) != 0 || reported != host) return "";
  }
  return executable_of(static_cast<long>(*pid));
}

std::mutex connection_mutex;
x11::DisplayPtr shared_connection;     // guarded by connection_mutex
std::string connection_display;  // the $DISPLAY it was opened for; guarded by connection_mutex

// Whether the server of this connection has gone away (its socket reads as ended).
bool server_gone(Display* display) {
  if (x11::connection_lost(display)) return true;
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0) return false;
  if (fd.revents & (POLLHUP | POLLERR)) return true;
  char byte;
  return recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Whether $DISPLAY now names another display than the cached connection's.
bool display_changed() {
  const char* name = std::getenv("DISPLAY");
  return connection_display != (name ? name : "");
}

}  // namespace

AppIdentity foreground_app() {
  // Under sway, X11 sees only XWayland's windows, and no active one while a Wayland window has focus.
  if (current_session() == Session::sway) return sway_foreground_app();
  if (current_session() == Session::kwin) return kwin_foreground_app();
  // mutter tells no program which window is in front (X11 would see XWayland's windows only): the
  // tone is then neutral and the paste key Ctrl+V, terminals included.
  if (current_session() == Session::gnome) return {};
  try {
    std::lock_guard lock(connection_mutex);
    if (shared_connection && server_gone(shared_connection.get())) {
      // Xlib would wait for a dead server when closing; only the socket goes, the rest is left.
      close(ConnectionNumber(shared_connection.get()));
      (void)shared_connection.release();
    } else if (shared_connection && display_changed()) {
      shared_connection.reset();  // a live server: close the connection properly
    }
    if (!shared_connection) {
      shared_connection = x11::open_display();
      const char* name = std::getenv("DISPLAY");
      connection_display = name ? name : "";
    }
    if (!shared_connection) return {};
    x11::DisplayPtr& display = shared_connection;
    // We select no events, but every client gets some (keymap changes): don't let them pile up.
    while (XEventsQueued(display.get(), QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display.get(), &event);
    }
    // Each read below checks its own answer; a window that doesn't exist (any more) reads as absent.
    Atoms atoms(display.get());
    Window window = foreground_window(display.get(), atoms);
    if (window == None) return {};
    x11::ErrorTrap trap;
    AppIdentity app;
    app.title = title_of(display.get(), atoms, window);
    app.exe = executable_of_window(display.get(), atoms, window);
    // The window may have closed while we read it; what we read then can't be trusted.
    if (trap.failed(display.get())) return {};
    return app;
  } catch (...) {
    return {};
  }
}

void mask_menu() {
  // sway and KWin swallow the talk key they are bound to: no application sees a lone Alt or Super
  // to open a menu.
  if (current_session() != Session::x11) return;
  auto display = x11::open_display();
  if (!display) return;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) return;
  auto code = x11::KeyMap::read(display.get()).spare();
  if (!code) return;
  x11::ErrorTrap trap;
  XTestFakeKeyEvent(display.get(), *code, True, CurrentTime);
  XTestFakeKeyEvent(display.get(), *code, False, CurrentTime);
  // Wait for the server to take both before the connection closes.
  (void)trap.failed(display.get());
}

}  // namespace quibbet
