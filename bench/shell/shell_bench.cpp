// From a `text` event to the text present in a real GTK text window, through the shell's own paste
// (keep the clipboard, serve the text, the engine's paste key, give the clipboard back), against a
// bare paste of the same text: one XSetSelectionOwner and an XTest Ctrl+V. Both in the same run, on
// the same private Xvfb, alternating; median of 20 each, and their ratio.
//
// The engine's side of "paste" is played in this process the way the engine does it: the paste key
// for the window in front through the same X11 keyboard backend, then `pasted`. Before each text, the
// shell sees "transcribing", as it does from the engine when a recording ends.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "engine/engine_process.h"
#include "keys/foreground.h"
#include "keys/keyboard.h"
#include "keys/paste_keys.h"
#include "shell/clipboard.h"
#include "shell/shell.h"
#include "x11/x11_harness.h"

using namespace quibbet;
using namespace quibbet::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RUNS = 20;
const std::string TEXT = "So the meeting is at four, and please bring the quarterly report with you.";

// The bare paste's selection owner: serves one text as UTF8_STRING (and TARGETS) on its own thread.
class BareOwner {
 public:
  BareOwner() : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~BareOwner() {
    stop_ = true;
    wake();
    thread_.join();
    XCloseDisplay(display_);
    close(wake_[0]);
    close(wake_[1]);
  }
  // Makes the serving thread take the clipboard; returns once it has asked the server.
  void own() {
    own_requested_ = true;
    wake();
    while (own_requested_) std::this_thread::yield();
  }

 private:
  void serve() {
    for (;;) {
      if (stop_) return;
      if (own_requested_) {
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XFlush(display_);
        own_requested_ = false;
      }
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type != SelectionRequest) continue;
        const auto& r = e.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = r.property;
        if (r.target == utf8_) {
          XChangeProperty(display_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(TEXT.data()), static_cast<int>(TEXT.size()));
        } else if (r.target == targets_) {
          Atom list[] = {targets_, utf8_};
          XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list), 2);
        } else {
          reply.property = None;
        }
        XSendEvent(display_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) {
        char byte;
        (void)!read(wake_[0], &byte, 1);
      }
    }
  }
  void wake() {
    char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
  Display* display_;
  Window window_;
  Atom clipboard_, utf8_, targets_;
  std::atomic<bool> stop_{false}, own_requested_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool has_text(ChildProcess& window, const std::string& want, size_t from) {
  return window.wait_line([&](const std::string& l) { return l == "TEXT " + nlohmann::json(want).dump(); }, 10, from)
      .has_value();
}

void clear(ChildProcess& window) {
  const size_t from = window.lines().size();
  window.write_line("CLEAR");
  has_text(window, "", from);
}

}  // namespace

int main() {
  XDisplayServer server;
  ChildProcess window({"/usr/bin/python3", QUIBBET_TEXT_WINDOW, "--title", "Bench"},
                      {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}});
  if (!window.wait_line([](const std::string& l) { return l.rfind("WINDOW ", 0) == 0; }, 30)) {
    std::fprintf(stderr, "the text window did not open: %s\n", window.err().c_str());
    return 1;
  }
  wait_until([] { return active_window() != 0; });
  auto keyboard = Keyboard::Default();
  BareOwner bare;

  shell::Clipboard clipboard;
  FILE* null = std::fopen("/dev/null", "w");
  shell::Screen screen(null, false);
  const auto now = [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); };
  std::unique_ptr<shell::Shell> shell;
  shell::ShellParts parts;
  std::vector<shell::Json> answers;
  parts.send = [&](const shell::Json& command) {
    if (command["cmd"] == "paste") {
      keyboard->send(paste_keys_in_front());
      answers.push_back({{"type", "pasted"}, {"id", command["id"]}});
    }
  };
  parts.selections = &clipboard;
  parts.front_exe = [] { return foreground_app().exe; };
  parts.screen = &screen;
  parts.clock = now;
  shell = std::make_unique<shell::Shell>(std::move(parts));

  // What the engine's events carry and when: "transcribing" when the recording ends (the transcription
  // then takes hundreds of milliseconds at least), and the application noted at the recording's start.
  const std::string app = foreground_app().exe;
  std::vector<double> bare_ms, shell_ms;
  for (int i = 0; i < RUNS + 1; ++i) {  // the first round warms both paths and is not counted
    clear(window);
    size_t from = window.lines().size();
    auto start = Clock::now();
    bare.own();
    keyboard->send("ctrl+v");
    if (!has_text(window, TEXT, from)) return 1;
    const double b = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    clear(window);
    shell->on_event({{"type", "status"}, {"state", "transcribing"}, {"detail", nullptr}});
    from = window.lines().size();
    start = Clock::now();
    shell->on_event({{"type", "text"}, {"text", TEXT}, {"app", app}});
    for (auto& a : answers) shell->on_event(a);
    answers.clear();
    if (!has_text(window, TEXT, from)) return 1;
    const double s = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    while (shell->busy()) {  // the clipboard goes back before the next round
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      shell->tick();
    }
    if (i > 0) {
      bare_ms.push_back(b);
      shell_ms.push_back(s);
    }
  }
  const double mb = median(bare_ms), ms = median(shell_ms);
  std::printf("paste into a GTK window, median of %d: bare owner + Ctrl+V %.1f ms, shell %.1f ms, ratio %.2f\n", RUNS,
              mb, ms, ms / mb);
  std::fclose(null);
  return 0;
}
