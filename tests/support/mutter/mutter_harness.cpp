/*
 * Brings up a private session bus and a headless mutter in a fresh temporary folder and points
 * this process's environment at them. It then waits until mutter serves Wayland clients and
 * answers on the bus. Next it starts the RemoteDesktop helper script holding a virtual keyboard;
 * the same helper also backs each clipboard owner. teardown stops the children, restores the
 * environment and deletes the folder, both on constructor failure and on destruction.
 */
#include "mutter/mutter_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "process/child.h"

namespace quibbet::testing {

namespace {

using child::Clock;
using namespace std::chrono_literals;

constexpr const char* SOCKET = "wayland-quibbet";

// Starts remote_desktop.py with these arguments and waits for its line `ready`; its process id.
pid_t start_remote_desktop(const std::vector<std::string>& args, const std::string& ready, const char* what) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> command{"/usr/bin/python3", QUIBBET_REMOTE_DESKTOP};
  command.insert(command.end(), args.begin(), args.end());
  pid_t pid = child::spawn(command, pipe_fds[1]);
  // Closing this copy of the write end leaves the child as the pipe's only writer.
  close(pipe_fds[1]);
  // One 20 s budget covers all lines read; if it runs out or the output ends without the ready
  // line, the child is stopped and the call throws.
  const auto deadline = Clock::now() + 20s;
  bool done = false;
  while (auto line = child::read_line(pipe_fds[0], deadline)) {
    if ((done = *line == ready)) break;
  }
  close(pipe_fds[0]);
  if (!done) {
    child::stop(pid);
    throw std::runtime_error(std::string("mutter's RemoteDesktop session for ") + what + " did not start");
  }
  return pid;
}

}  // namespace

std::optional<std::string> MutterServer::unavailable() {
  for (const char* program : {"mutter", "dbus-daemon", "wayland-info", "busctl"}) {
    if (!child::in_path(program))
      return std::string(program) + " is not installed (scripts/setup.sh installs it)";
  }
  return std::nullopt;
}

MutterServer::MutterServer() {
  char folder[] = "/tmp/quibbet-mutter.XXXXXX";
  // mkdtemp fills in the XXXXXX of `folder` in place.
  if (!mkdtemp(folder)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  runtime_dir_ = folder;
  const std::string dir = runtime_dir_;
  try {
    for (const char* sub : {"/config", "/cache", "/data"}) std::filesystem::create_directories(dir + sub);
  } catch (const std::exception& e) {
    // Removed here because a constructor that throws never reaches the destructor.
    std::filesystem::remove_all(runtime_dir_);
    throw std::runtime_error(std::string("cannot prepare mutter's folder: ") + e.what());
  }

  // Everything mutter and its clients read from the environment: this process's clients (the code
  // under test, text windows) see the same.
  environment_.set("XDG_RUNTIME_DIR", dir);
  environment_.set("XDG_CONFIG_HOME", dir + "/config");
  environment_.set("XDG_CACHE_HOME", dir + "/cache");
  environment_.set("XDG_DATA_HOME", dir + "/data");
  environment_.set("XDG_CURRENT_DESKTOP", "GNOME");
  environment_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/bus");
  // Unset so that no client reaches another compositor before mutter's socket is set.
  environment_.set("SWAYSOCK", std::nullopt);
  environment_.set("WAYLAND_DISPLAY", std::nullopt);

  // A single 30 s deadline is shared by the wait for the bus socket and the wait for mutter.
  const auto deadline = Clock::now() + 30s;
  bus_ = child::spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir + "/bus"});
  while (Clock::now() < deadline && !std::filesystem::exists(dir + "/bus")) std::this_thread::sleep_for(10ms);
  // env drops DISPLAY for mutter alone and keeps its settings in memory, leaving this process's
  // environment unchanged.
  mutter_ =
      child::spawn({"env", "-u", "DISPLAY", "GSETTINGS_BACKEND=memory", "mutter", "--headless", "--wayland",
                    "--no-x11", "--virtual-monitor", "1280x720", std::string("--wayland-display=") + SOCKET});
  environment_.set("WAYLAND_DISPLAY", SOCKET);
  // The socket exists before mutter serves it: wait until a client gets its globals and the bus
  // has its RemoteDesktop interface.
  bool serving = false;
  while (!serving && Clock::now() < deadline) {
    // Polls without waiting; a mutter that has already exited is marked -1 and the loop ends with
    // serving false.
    if (child::wait_exit(mutter_, 0ms)) {
      mutter_ = -1;
      break;
    }
    if (std::filesystem::exists(dir + "/" + SOCKET)) {
      try {
        // A run that fails or times out throws runtime_error, which here only means mutter is not
        // ready yet.
        serving = child::run({"wayland-info"}, 5s).find("wl_seat") != std::string::npos &&
                  child::run({"busctl", "--user", "status", "org.gnome.Mutter.RemoteDesktop"}, 5s).size() > 0;
      } catch (const std::runtime_error&) {
        // Not serving yet.
      }
    }
    if (!serving) std::this_thread::sleep_for(20ms);
  }
  try {
    if (!serving) throw std::runtime_error("mutter did not start headless");
    keyboard_ = start_remote_desktop({"keyboard"}, "READY", "the seat's keyboard");
  } catch (const std::runtime_error&) {
    // Stops whatever has started so far, because the destructor will not run.
    teardown();
    throw;
  }
}

MutterServer::~MutterServer() { teardown(); }

void MutterServer::teardown() {
  child::stop(keyboard_);
  child::stop(mutter_);
  child::stop(bus_);
  // Runs after the children are stopped, so no process started here outlives the restored
  // environment.
  environment_.restore();
  if (!runtime_dir_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(runtime_dir_, error);
    // Cleared so that the folder is removed only once.
    runtime_dir_.clear();
  }
}

MutterClipboardOwner::MutterClipboardOwner(const std::string& text) {
  pid_ = start_remote_desktop({"clipboard", text}, "OWNED", "the clipboard");
}

MutterClipboardOwner::~MutterClipboardOwner() { child::stop(pid_); }

}  // namespace quibbet::testing
