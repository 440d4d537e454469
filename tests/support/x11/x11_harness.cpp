#include "x11/x11_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

namespace quibbet::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv[0] (looked up in PATH) with stdin and stderr on /dev/null, stdout on `out` (or
// /dev/null), and `extra` as its descriptor 3 when given. The child gets SIGKILL when the thread
// that started it ends, so a test that dies leaves no server behind.
pid_t _spawn(const std::vector<std::string>& args, int out = -1, int extra = -1) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(null, 2);
    if (extra >= 0) {
      dup2(extra, 3);
      close_range(4, ~0U, 0);
    } else {
      close_range(3, ~0U, 0);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for a child to end; its exit status, or none when the deadline passed first.
std::optional<int> _wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    close(fd);
    if (ready == 0) return std::nullopt;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void _stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!_wait_exit(pid, 5s)) {
    kill(pid, SIGKILL);
    _wait_exit(pid, 5s);
  }
  pid = -1;
}

// Reads one line from `fd` within the deadline; none on end of file or time-out.
std::optional<std::string> _read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

x11::DisplayPtr _connect() {
  auto display = x11::open_display();
  if (!display) throw std::runtime_error("cannot connect to X display " + x11::display_name_for_messages());
  return display;
}

std::optional<unsigned long> _window_property(Display* display, Window window, const char* name) {
  Atom atom = XInternAtom(display, name, False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  x11::ErrorTrap trap;
  int status = XGetWindowProperty(display, window, atom, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                  &after, &data);
  std::optional<unsigned long> value;
  if (status == Success && data && format == 32 && items == 1)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

}  // namespace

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
  if (const char* previous = std::getenv("DISPLAY")) previous_display_ = previous;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // -displayfd: the server takes the first free display number and writes it when it is ready.
  server_pid_ = _spawn(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"}, -1, fds[1]);
  close(fds[1]);
  auto number = _read_line(fds[0], 30s);
  close(fds[0]);
  if (!number || number->empty()) {
    _stop(server_pid_);
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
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
  auto display = _connect();
  Window root = DefaultRootWindow(display.get());
  auto announced = [&] {
    auto check = _window_property(display.get(), root, "_NET_SUPPORTING_WM_CHECK");
    return check && _window_property(display.get(), *check, "_NET_SUPPORTING_WM_CHECK") == check;
  };
  // A window manager killed earlier leaves its (stale) announcement: wait for a live one.
  wm_pid_ = _spawn({"matchbox-window-manager", "-use_titlebar", "no", "-use_cursor", "no"});
  if (!wait_until(announced, 30s)) {
    _stop(wm_pid_);
    throw std::runtime_error("matchbox-window-manager did not start");
  }
}

void XDisplayServer::stop_window_manager() { _stop(wm_pid_); }

void XDisplayServer::stop() {
  _stop(wm_pid_);
  _stop(server_pid_);
}

// ---- KeyListener

std::string describe(const std::vector<HeardKey>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ' ';
    out += key.down ? '+' : '-';
    out += key.keysym.empty() ? "#" + std::to_string(key.keycode) : key.keysym;
  }
  return out;
}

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

  static void on_data(XPointer self, XRecordInterceptData* data);
  void stop();
};

KeyListener::KeyListener() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.control = _connect();
  s.data = _connect();
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(s.control.get(), &major, &minor)) {
    throw std::runtime_error("the X server has no Record extension");
  }
  s.keymap = x11::KeyMap::read(s.control.get());
  XRecordRange* range = XRecordAllocRange();
  range->device_events.first = KeyPress;
  range->device_events.last = KeyRelease;
  XRecordClientSpec clients = XRecordAllClients;
  s.context = XRecordCreateContext(s.control.get(), 0, &clients, 1, &range, 1);
  XFree(range);
  if (!s.context) throw std::runtime_error("cannot create a Record context");
  XSync(s.control.get(), False);
  // XRecordEnableContext blocks, calling on_data, until the context is disabled.
  s.thread = std::thread([&s] {
    XRecordEnableContext(s.data.get(), s.context, State::on_data, reinterpret_cast<XPointer>(&s));
  });
  std::unique_lock lock(s.mutex);
  if (!s.changed.wait_for(lock, DEFAULT_WAIT, [&s] { return s.started; })) {
    lock.unlock();
    s.stop();
    throw std::runtime_error("the Record context did not start");
  }
}

KeyListener::~KeyListener() { state_->stop(); }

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
      KeySym keysym = s->keymap.primary(code);
      const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
      {
        std::lock_guard lock(s->mutex);
        s->keys.push_back({name ? name : "", code, type == KeyPress});
      }
      s->changed.notify_all();
    }
  }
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
  pid_ = _spawn(args, fds[1]);
  close(fds[1]);
  auto line = _read_line(fds[0], DEFAULT_WAIT);
  close(fds[0]);
  if (!line || std::sscanf(line->c_str(), "%lu %lu", &id_, &child_) != 2) {
    _stop(pid_);
    throw std::runtime_error("the test window did not appear");
  }
}

TestWindow::~TestWindow() { _stop(pid_); }

bool TestWindow::wait_active(std::chrono::milliseconds timeout) const {
  return wait_until([this] { return active_window() == id_; }, timeout);
}

unsigned long active_window() {
  auto display = _connect();
  return _window_property(display.get(), DefaultRootWindow(display.get()), "_NET_ACTIVE_WINDOW").value_or(0);
}

void set_focus(unsigned long window) {
  auto display = _connect();
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  XSync(display.get(), False);
}

void delete_property(unsigned long window, const std::string& name) {
  auto display = _connect();
  XDeleteProperty(display.get(), window, XInternAtom(display.get(), name.c_str(), False));
  XSync(display.get(), False);
}

// ---- keys

void bind_key(unsigned code, const std::string& keysym) {
  KeySym sym = XStringToKeysym(keysym.c_str());
  if (sym == NoSymbol) throw std::runtime_error("no key symbol called " + keysym);
  auto display = _connect();
  XChangeKeyboardMapping(display.get(), static_cast<int>(code), 1, &sym, 1);
  XSync(display.get(), False);
}

unsigned keycode(const std::string& keysym) {
  KeySym sym = XStringToKeysym(keysym.c_str());
  if (sym == NoSymbol) throw std::runtime_error("no key symbol called " + keysym);
  auto display = _connect();
  auto code = x11::KeyMap::read(display.get()).find(sym);
  if (!code) throw std::runtime_error("no key types " + keysym);
  return *code;
}

unsigned spare_keycode() {
  auto display = _connect();
  auto code = x11::KeyMap::read(display.get()).spare();
  if (!code || *code < 10) throw std::runtime_error("every key code is bound");
  return *code;
}

std::string xdotool_key(unsigned code) {
  if (code >= 10) return std::to_string(code);
  auto display = _connect();
  const char* name = XKeysymToString(x11::KeyMap::read(display.get()).primary(code));
  if (!name) throw std::runtime_error("xdotool can't press key code " + std::to_string(code));
  return name;
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = _spawn(argv);
  auto status = _wait_exit(pid, DEFAULT_WAIT);
  if (!status) {
    _stop(pid);
    throw std::runtime_error("xdotool hung");
  }
  if (*status != 0) throw std::runtime_error("xdotool failed with status " + std::to_string(*status));
}

}  // namespace quibbet::testing
