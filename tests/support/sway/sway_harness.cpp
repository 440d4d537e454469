#include "sway/sway_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace quibbet::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Starts args[0] (looked up in PATH) with stdin and stderr on /dev/null and stdout on `out` (or
// /dev/null). The child gets SIGKILL when the thread that started it ends.
pid_t _spawn(const std::vector<std::string>& args, int out = -1) {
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
    close_range(3, ~0U, 0);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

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

std::optional<std::string> _read_line(int fd, Clock::time_point deadline) {
  std::string line;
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

// Runs a program to its end within a deadline; its standard output, or throws.
std::string _run(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = _spawn(args, pipe_fds[1]);
  close(pipe_fds[1]);
  std::string out;
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  auto status = _wait_exit(pid, 5s);
  if (!status) {
    _stop(pid);
    throw std::runtime_error(args[0] + " did not finish");
  }
  if (*status != 0) throw std::runtime_error(args[0] + " failed with status " + std::to_string(*status));
  return out;
}

bool _in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (access((rest.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// ---- SwayServer

std::optional<std::string> SwayServer::unavailable() {
  for (const char* program : {"sway", "swaymsg", "setpriv", "wl-copy", "wl-paste"}) {
    if (!_in_path(program)) return std::string(program) + " is not installed (scripts/setup.sh installs it)";
  }
  if (!getpwnam("nobody")) return "there is no user nobody to run sway as";
  if (geteuid() != 0) return "sway refuses to run as root, and only root can start it as nobody";
  return std::nullopt;
}

SwayServer::SwayServer() {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody");
  char folder[] = "/tmp/quibbet-sway.XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  runtime_dir_ = folder;
  {
    std::ofstream config(runtime_dir_ + "/config");
    config << "output HEADLESS-1 resolution 1280x720\nxwayland disable\n";
  }
  // Wayland wants its runtime folder private to the compositor's user.
  if (chown(folder, nobody->pw_uid, nobody->pw_gid) != 0 || chmod(folder, 0700) != 0) {
    std::filesystem::remove_all(runtime_dir_);
    throw std::runtime_error("cannot hand " + runtime_dir_ + " to nobody");
  }
  pid_ = _spawn({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-u", "WAYLAND_DISPLAY",
                 "-u", "SWAYSOCK", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + runtime_dir_, "HOME=" + runtime_dir_,
                 "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c",
                 runtime_dir_ + "/config"});

  std::string display, ipc;
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && (display.empty() || ipc.empty())) {
    if (_wait_exit(pid_, 0ms)) {
      pid_ = -1;
      break;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_dir_, error)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) display = name;
      if (name.starts_with("sway-ipc.") && entry.is_socket()) ipc = entry.path();
    }
    std::this_thread::sleep_for(10ms);
  }
  if (display.empty() || ipc.empty()) {
    _stop(pid_);
    std::filesystem::remove_all(runtime_dir_);
    throw std::runtime_error("sway did not start headless");
  }
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"XDG_RUNTIME_DIR", runtime_dir_},
                                    {"WAYLAND_DISPLAY", display},
                                    {"SWAYSOCK", ipc}}) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(name.c_str(), value.c_str(), 1);
  }
  // The sockets exist before sway serves them: wait until its IPC answers.
  while (Clock::now() < deadline) {
    try {
      swaymsg({"-t", "get_version"});
      return;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  _teardown();
  throw std::runtime_error("sway's IPC did not answer");
}

SwayServer::~SwayServer() { _teardown(); }

void SwayServer::_teardown() {
  _stop(pid_);
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) {
      setenv(it->name.c_str(), it->value->c_str(), 1);
    } else {
      unsetenv(it->name.c_str());
    }
  }
  saved_.clear();
  if (!runtime_dir_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(runtime_dir_, error);
    runtime_dir_.clear();
  }
}

std::string SwayServer::swaymsg(const std::vector<std::string>& args) const {
  std::vector<std::string> command{"swaymsg"};
  command.insert(command.end(), args.begin(), args.end());
  return _run(command);
}

// ---- WaylandTextWindow

WaylandTextWindow::WaylandTextWindow(const std::string& title) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = _spawn({"env", "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", QUIBBET_WAYLAND_TEXT_WINDOW, "--title",
                 title},
                pipe_fds[1]);
  close(pipe_fds[1]);
  out_ = pipe_fds[0];
  const auto deadline = Clock::now() + 20s;
  while (auto line = _read_line(out_, deadline)) {
    if (*line == "FOCUSED") return;
  }
  _stop(pid_);
  close(out_);
  throw std::runtime_error("the Wayland text window did not get the keyboard focus");
}

WaylandTextWindow::~WaylandTextWindow() {
  _stop(pid_);
  if (out_ >= 0) close(out_);
}

bool WaylandTextWindow::wait_text(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (text_ == text) return true;
  while (auto line = _read_line(out_, deadline)) {
    if (!line->starts_with("TEXT ")) continue;
    text_ = nlohmann::json::parse(line->substr(5)).get<std::string>();
    if (text_ == text) return true;
  }
  return false;
}

// ---- ClipboardOwner

ClipboardOwner::ClipboardOwner(const std::string& text) {
  pid_ = _spawn({"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", text});
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    try {
      if (_run({"wl-paste", "--no-newline"}) == text) return;
    } catch (const std::runtime_error&) {
      // Nothing on the clipboard yet.
    }
    std::this_thread::sleep_for(10ms);
  }
  _stop(pid_);
  throw std::runtime_error("wl-copy did not take the clipboard");
}

ClipboardOwner::~ClipboardOwner() { _stop(pid_); }

}  // namespace quibbet::testing
