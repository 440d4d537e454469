/*
 * Starts a private Xvfb server and, if asked, a window manager; records every key press and
 * release on the display on a background thread through the Record extension; launches the
 * test-window program; and wraps short Xlib requests and xdotool runs. XDisplayServer sets DISPLAY
 * in this process, and the free functions each open a connection of their own with connect_display
 * and close it on return. KeyListener keeps two connections: one blocked inside the recording
 * thread, and one for control requests and round trips, shared under a mutex.
 */
#include "x11/x11_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "keys/x11_display.h"
#include "process/child.h"

namespace quibbet::testing {

namespace {

using child::Clock;

// Throws instead of returning null, so every caller can use the connection without a check.
x11::DisplayPtr connect_display() {
  auto display = x11::open_display();
  if (!display) throw std::runtime_error("cannot connect to X display " + x11::display_name_for_messages());
  return display;
}

// Reads one 32-bit item of a window property; a missing property, another format, or no item gives
// nullopt.
std::optional<unsigned long> window_property(Display* display, Window window, const char* name) {
  Atom atom = XInternAtom(display, name, False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  x11::ErrorTrap trap;
  int status = XGetWindowProperty(display, window, atom, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                  &after, &data);
  std::optional<unsigned long> value;
  // Xlib returns format-32 data as an array of C long, one per item, so reading an unsigned long
  // is right on 64-bit builds too.
  if (status == Success && data && format == 32 && items == 1)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

}  // namespace

// The condition is checked before the deadline, so it runs at least once: with a zero timeout, one
// check decides. After that it polls every 2 ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// ---- XDisplayServer

XDisplayServer::XDisplayServer(Options options) {
  // Kept so the destructor can put the old value back, or unset DISPLAY when there was none.
  if (const char* previous = std::getenv("DISPLAY")) previous_display_ = previous;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // -displayfd: the server takes the first free display number and writes it when it is ready.
  server_pid_ = child::spawn(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"}, -1, fds[1]);
  // The parent's copy of the write end is closed, so if Xvfb exits without writing, the pipe
  // reaches end of file instead of being held open until the 30 s deadline.
  close(fds[1]);
  auto number = child::read_line(fds[0], Clock::now() + 30s);
  close(fds[0]);
  // A throwing constructor skips the destructor, so the server is stopped here. DISPLAY has not
  // been changed yet.
  if (!number || number->empty()) {
    child::stop(server_pid_);
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  // For example, "1" read from the pipe gives ":1".
  display_ = ":" + *number;
  setenv("DISPLAY", display_.c_str(), 1);
  if (options.window_manager) start_window_manager();
}

XDisplayServer::~XDisplayServer() {
  stop();
  if (previous_display_) {
    setenv("DISPLAY", previous_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

void XDisplayServer::start_window_manager() {
  auto display = connect_display();
  Window root = DefaultRootWindow(display.get());
  // Follows the EWMH check: the root names a window whose own property names itself. A killed
  // manager's stale root property points at a gone window, so the second read fails. The lambda is
  // re-run by wait_until against the same connection.
  auto announced = [&] {
    auto check = window_property(display.get(), root, "_NET_SUPPORTING_WM_CHECK");
    return check && window_property(display.get(), *check, "_NET_SUPPORTING_WM_CHECK") == check;
  };
  // A window manager killed earlier leaves its (stale) announcement: wait for a live one.
  wm_pid_ = child::spawn({"matchbox-window-manager", "-use_titlebar", "no", "-use_cursor", "no"});
  // On timeout only the manager is stopped; the server keeps running.
  if (!wait_until(announced, 30s)) {
    child::stop(wm_pid_);
    throw std::runtime_error("matchbox-window-manager did not start");
  }
}

void XDisplayServer::stop_window_manager() { child::stop(wm_pid_); }

void XDisplayServer::stop() {
  child::stop(wm_pid_);
  child::stop(server_pid_);
}

// ---- KeyListener

std::string describe(const std::vector<HeardKey>& keys) {
  // For example, Control_R pressed and unbound code 200 released gives "+Control_R -#200".
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ' ';
    out += key.down ? '+' : '-';
    out += key.keysym.empty() ? "#" + std::to_string(key.keycode) : key.keysym;
  }
  return out;
}

// Two connections are needed because XRecordEnableContext occupies the data connection on the
// recording thread until the context is disabled. All other requests go over control.
struct KeyListener::State {
  x11::DisplayPtr control;  // creates and stops the recording; guarded by control_mutex
  x11::DisplayPtr data;     // the recording thread's connection
  std::mutex control_mutex;
  XRecordContext context = 0;
  x11::KeyMap keymap;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HeardKey> keys;  // guarded by mutex
  bool started = false;        // guarded by mutex

  // Static because Xlib takes a plain function pointer; the State arrives through the XPointer
  // argument.
  static void on_data(XPointer self, XRecordInterceptData* data);
  void stop();
};

KeyListener::KeyListener() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.control = connect_display();
  s.data = connect_display();
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(s.control.get(), &major, &minor)) {
    throw std::runtime_error("the X server has no Record extension");
  }
  s.keymap = x11::KeyMap::read(s.control.get());
  XRecordRange* range = XRecordAllocRange();
  // KeyPress and KeyRelease are adjacent event codes, so the range holds just those two.
  range->device_events.first = KeyPress;
  range->device_events.last = KeyRelease;
  XRecordClientSpec clients = XRecordAllClients;
  s.context = XRecordCreateContext(s.control.get(), 0, &clients, 1, &range, 1);
  XFree(range);
  if (!s.context) throw std::runtime_error("cannot create a Record context");
  // The context must exist on the server before the data connection, a separate stream, asks to
  // enable it.
  XSync(s.control.get(), False);
  // XRecordEnableContext blocks, calling on_data, until the context is disabled.
  s.thread = std::thread([&s] {
    XRecordEnableContext(s.data.get(), s.context, State::on_data, reinterpret_cast<XPointer>(&s));
  });
  std::unique_lock lock(s.mutex);
  // Keys are only heard after XRecordStartOfData arrives, so the constructor returns no earlier.
  // The lock is released before stop because on_data takes s.mutex, and joining while holding it
  // could deadlock.
  if (!s.changed.wait_for(lock, DEFAULT_WAIT, [&s] { return s.started; })) {
    lock.unlock();
    s.stop();
    throw std::runtime_error("the Record context did not start");
  }
}

KeyListener::~KeyListener() { state_->stop(); }

// The control connection is shared with wait_for on other threads, hence the lock. Disabling makes
// XRecordEnableContext return, so the join ends, and the context is freed only after the thread
// has stopped using it.
void KeyListener::State::stop() {
  {
    std::lock_guard lock(control_mutex);
    XRecordDisableContext(control.get(), context);
    XSync(control.get(), False);
  }
  thread.join();
  XRecordFreeContext(control.get(), context);
  XSync(control.get(), False);
}

void KeyListener::State::on_data(XPointer self, XRecordInterceptData* data) {
  auto* s = reinterpret_cast<State*>(self);
  // Signals the constructor, which waits for started.
  if (data->category == XRecordStartOfData) {
    {
      std::lock_guard lock(s->mutex);
      s->started = true;
    }
    s->changed.notify_all();
  } else if (data->category == XRecordFromServer && data->data_len * 4 >= 2) {
    int type = data->data[0] & 0x7F;
    unsigned code = data->data[1];
    if (type == KeyPress || type == KeyRelease) {
      // The keymap was read once at construction, so bindings changed later (bind_key) name keys
      // by the old mapping.
      KeySym keysym = s->keymap.primary(code);
      const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
      {
        std::lock_guard lock(s->mutex);
        s->keys.push_back({name ? name : "", code, type == KeyPress});
      }
      s->changed.notify_all();
    }
  }
  // Every callback datum, whatever its category, must be freed here.
  XRecordFreeData(data);
}

std::vector<HeardKey> KeyListener::keys() {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

void KeyListener::clear() {
  std::lock_guard lock(state_->mutex);
  state_->keys.clear();
}

// The condition runs with s.mutex held, so it must not call keys() or clear() on this listener, or
// it deadlocks. Each round checks, forces a server write, then sleeps up to 5 ms or until a key
// arrives.
bool KeyListener::wait_for(const std::function<bool(const std::vector<HeardKey>&)>& condition,
                           std::chrono::milliseconds timeout) {
  State& s = *state_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      if (condition(s.keys)) return true;
      if (Clock::now() >= deadline) return false;
    }
    // The server holds recorded keys back until it next writes to some client; a round trip of
    // ours makes it write, so keys that nobody else listens to still reach us.
    {
      std::lock_guard lock(s.control_mutex);
      XSync(s.control.get(), False);
    }
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, 5ms, [&] { return condition(s.keys); });
  }
}

// ---- TestWindow

std::string TestWindow::program() { return QUIBBET_TEST_WINDOW; }

TestWindow::TestWindow(const Options& options) {
  std::vector<std::string> args = {options.executable.empty() ? program() : options.executable, "--title",
                                   options.title};
  if (options.wm_name) args.insert(args.end(), {"--wm-name", *options.wm_name});
  if (!options.pid) args.push_back("--no-pid");
  if (options.machine) args.insert(args.end(), {"--machine", *options.machine});
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = child::spawn(args, fds[1]);
  close(fds[1]);
  auto line = child::read_line(fds[0], Clock::now() + DEFAULT_WAIT);
  close(fds[0]);
  // Expects one line holding two decimal window ids, for example "2097158 2097161", read into id_
  // and child_. On failure the child is stopped here, since the destructor will not run.
  if (!line || std::sscanf(line->c_str(), "%lu %lu", &id_, &child_) != 2) {
    child::stop(pid_);
    throw std::runtime_error("the test window did not appear");
  }
}

TestWindow::~TestWindow() { child::stop(pid_); }

// Polls every 2 ms; each check opens a fresh connection.
bool TestWindow::wait_active(std::chrono::milliseconds timeout) const {
  return wait_until([this] { return active_window() == id_; }, timeout);
}

unsigned long active_window() {
  auto display = connect_display();
  return window_property(display.get(), DefaultRootWindow(display.get()), "_NET_ACTIVE_WINDOW").value_or(0);
}

void set_focus(unsigned long window) {
  auto display = connect_display();
  // XSync makes the request reach the server before the connection closes and the function
  // returns.
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  XSync(display.get(), False);
}

void delete_property(unsigned long window, const std::string& name) {
  auto display = connect_display();
  XDeleteProperty(display.get(), window, XInternAtom(display.get(), name.c_str(), False));
  XSync(display.get(), False);
}

// ---- keys

void bind_key(unsigned code, const std::string& keysym) {
  KeySym sym = XStringToKeysym(keysym.c_str());
  if (sym == NoSymbol) throw std::runtime_error("no key symbol called " + keysym);
  auto display = connect_display();
  // Replaces the code's whole mapping with one key symbol per code.
  XChangeKeyboardMapping(display.get(), static_cast<int>(code), 1, &sym, 1);
  XSync(display.get(), False);
}

unsigned keycode(const std::string& keysym) {
  KeySym sym = XStringToKeysym(keysym.c_str());
  if (sym == NoSymbol) throw std::runtime_error("no key symbol called " + keysym);
  auto display = connect_display();
  auto code = x11::KeyMap::read(display.get()).find(sym);
  if (!code) throw std::runtime_error("no key types " + keysym);
  return *code;
}

unsigned spare_keycode() {
  auto display = connect_display();
  auto code = x11::KeyMap::read(display.get()).spare();
  // Codes below 10 are refused, since xdotool would read such a number as a digit key.
  if (!code || *code < 10) throw std::runtime_error("every key code is bound");
  return *code;
}

std::string xdotool_key(unsigned code) {
  // For example, code 37 gives "37", and code 9 gives its key symbol's name.
  if (code >= 10) return std::to_string(code);
  auto display = connect_display();
  const char* name = XKeysymToString(x11::KeyMap::read(display.get()).primary(code));
  if (!name) throw std::runtime_error("xdotool can't press key code " + std::to_string(code));
  return name;
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = child::spawn(argv);
  // A nullopt status means xdotool still ran at the deadline, so it is killed before throwing.
  auto status = child::wait_exit(pid, DEFAULT_WAIT);
  if (!status) {
    child::stop(pid);
    throw std::runtime_error("xdotool hung");
  }
  if (*status != 0) throw std::runtime_error("xdotool failed with status " + std::to_string(*status));
}

}  // namespace quibbet::testing
