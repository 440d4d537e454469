/*
 * Starts a headless sway compositor as user nobody, plus the test programs that talk to it.
 * SwayServer hands its runtime folder to nobody, spawns sway through setpriv, waits for its
 * Wayland and IPC sockets, and puts them into this process's environment, which clients spawned
 * later inherit; teardown reverses all of it. WaylandTextWindow and ClipboardOwner run under that
 * environment and read state back: the window over a pipe of lines, the clipboard by polling
 * wl-paste.
 */
#include "sway/sway_harness.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "process/child.h"

namespace quibbet::testing {

using child::Clock;

// ---- SwayServer

std::optional<std::string> SwayServer::unavailable() {
  // Reports the first missing prerequisite in this order, or none when all are present.
  for (const char* program : {"sway", "swaymsg", "setpriv", "wl-copy", "wl-paste"}) {
    if (!child::in_path(program)) return std::string(program) + " is not installed (scripts/setup.sh installs it)";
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
  // setpriv drops to nobody and nogroup. env removes the caller's session variables so sway does
  // not attach to an outer display, and picks the headless backend with software rendering and no
  // input devices.
  pid_ = child::spawn({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-u", "WAYLAND_DISPLAY",
                 "-u", "SWAYSOCK", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + runtime_dir_, "HOME=" + runtime_dir_,
                 "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c",
                 runtime_dir_ + "/config"});

  std::string display, ipc;
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && (display.empty() || ipc.empty())) {
    // A 0 ms wait only checks whether sway has already exited, so the loop stops early instead of
    // waiting out the deadline.
    if (child::wait_exit(pid_, 0ms)) {
      pid_ = -1;
      break;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_dir_, error)) {
      const std::string name = entry.path().filename();
      // WAYLAND_DISPLAY takes only the socket's name, which is relative to XDG_RUNTIME_DIR, while
      // SWAYSOCK takes the full path; lock files are skipped.
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) display = name;
      if (name.starts_with("sway-ipc.") && entry.is_socket()) ipc = entry.path();
    }
    std::this_thread::sleep_for(10ms);
  }
  if (display.empty() || ipc.empty()) {
    child::stop(pid_);
    std::filesystem::remove_all(runtime_dir_);
    throw std::runtime_error("sway did not start headless");
  }
  // Clients spawned from here on inherit these values, and teardown puts the old ones back.
  environment_.set("XDG_RUNTIME_DIR", runtime_dir_);
  environment_.set("WAYLAND_DISPLAY", display);
  environment_.set("SWAYSOCK", ipc);
  // The sockets exist before sway serves them: wait until its IPC answers.
  while (Clock::now() < deadline) {
    // This loop shares the 20 s deadline with the socket search.
    try {
      swaymsg({"-t", "get_version"});
      return;
    } catch (const std::runtime_error&) {
      // child::run throws on a non-zero status, which here means sway is not answering yet.
      std::this_thread::sleep_for(10ms);
    }
  }
  teardown();
  throw std::runtime_error("sway's IPC did not answer");
}

SwayServer::~SwayServer() { teardown(); }

void SwayServer::teardown() {
  // Each step leaves nothing to undo, so a second teardown, as from the destructor after the
  // constructor's own, does nothing.
  child::stop(pid_);
  environment_.restore();
  if (!runtime_dir_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(runtime_dir_, error);
    runtime_dir_.clear();
  }
}

std::string SwayServer::swaymsg(const std::vector<std::string>& args) const {
  std::vector<std::string> command{"swaymsg"};
  command.insert(command.end(), args.begin(), args.end());
  return child::run(command);
}

// ---- WaylandTextWindow

WaylandTextWindow::WaylandTextWindow(const std::string& title, const std::string& text, bool select_all) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {"env", "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", QUIBBET_TEXT_WINDOW,
                                   "--title", title, "--text", text};
  if (select_all) argv.push_back("--select-all");
  pid_ = child::spawn(argv, pipe_fds[1]);
  close(pipe_fds[1]);
  out_ = pipe_fds[0];
  const auto deadline = Clock::now() + 20s;
  // The window prints FOCUSED once it has the keyboard. Earlier lines are skipped, and end of
  // output or the deadline ends the wait.
  while (auto line = child::read_line(out_, deadline)) {
    if (*line == "FOCUSED") return;
  }
  child::stop(pid_);
  close(out_);
  throw std::runtime_error("the Wayland text window did not get the keyboard focus");
}

WaylandTextWindow::~WaylandTextWindow() {
  child::stop(pid_);
  if (out_ >= 0) close(out_);
}

bool WaylandTextWindow::wait_text(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // text_ keeps the last text the window reported, so a match already seen in an earlier call
  // returns at once.
  if (text_ == text) return true;
  while (auto line = child::read_line(out_, deadline)) {
    if (!line->starts_with("TEXT ")) continue;
    // The text after "TEXT " is a JSON string, so quotes and newlines arrive escaped; a malformed
    // line makes nlohmann's parse throw out of this method.
    text_ = nlohmann::json::parse(line->substr(5)).get<std::string>();
    if (text_ == text) return true;
  }
  return false;
}

// ---- ClipboardOwner

ClipboardOwner::ClipboardOwner(const std::string& text) {
  // With --foreground, wl-copy stays running and owns the selection until it is stopped.
  pid_ = child::spawn({"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", text});
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    try {
      // --no-newline makes wl-paste print the text exactly as stored, so the comparison is exact;
      // each try has run's default 10 s.
      if (child::run({"wl-paste", "--no-newline"}) == text) return;
    } catch (const std::runtime_error&) {
      // Nothing on the clipboard yet.
    }
    std::this_thread::sleep_for(10ms);
  }
  child::stop(pid_);
  throw std::runtime_error("wl-copy did not take the clipboard");
}

ClipboardOwner::~ClipboardOwner() { child::stop(pid_); }

}  // namespace quibbet::testing
