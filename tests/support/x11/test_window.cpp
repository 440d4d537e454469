// quibbet-test-window: one top-level window with a given title, for the foreground-application and
// end-to-end tests. Prints "<window id> <child window id>" once the window is mapped, then stays
// until it is killed.
//
//   quibbet-test-window --title TITLE [--wm-name LATIN1] [--no-pid] [--machine HOST]
//
// --title sets _NET_WM_NAME (UTF-8); --wm-name sets WM_NAME (a Latin-1 STRING); the window carries
// _NET_WM_PID (unless --no-pid) and WM_CLIENT_MACHINE (this host, or HOST).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string title;
  const char* wm_name = nullptr;
  bool with_pid = true;
  char machine[HOST_NAME_MAX + 1] = {};
  gethostname(machine, sizeof machine - 1);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (arg == "--wm-name" && i + 1 < argc) {
      wm_name = argv[++i];
    } else if (arg == "--no-pid") {
      with_pid = false;
    } else if (arg == "--machine" && i + 1 < argc) {
      std::snprintf(machine, sizeof machine, "%s", argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s --title TITLE [--wm-name LATIN1] [--no-pid] [--machine HOST]\n",
                   argv[0]);
      return 2;
    }
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  Window window = XCreateSimpleWindow(display, root, 0, 0, 400, 300, 0, 0, 0xFFFFFF);
  Window child = XCreateSimpleWindow(display, window, 10, 10, 100, 100, 0, 0, 0xEEEEEE);
  // Key events delivered to us make the server write to a client, which also releases what the
  // Record extension holds back for key listeners.
  XSelectInput(display, window, StructureNotifyMask | KeyPressMask | KeyReleaseMask | FocusChangeMask);

  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  if (wm_name) {
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(wm_name), static_cast<int>(std::strlen(wm_name)));
  }
  if (with_pid) {
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(machine), static_cast<int>(std::strlen(machine)));
  XClassHint hint{const_cast<char*>("quibbet-test-window"), const_cast<char*>("QuibbetTestWindow")};
  XSetClassHint(display, window, &hint);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, window, &hints);

  XMapWindow(display, child);
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && event.xmap.window == window) break;
  }
  std::printf("%lu %lu\n", window, child);
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}
