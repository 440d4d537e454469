// quibbet: the desktop shell for Linux (X11). Starts quibbet-engine, shows what it does in the terminal,
// pastes its texts through the clipboard and keeps the settings file and the engine in step.
//
//   quibbet [--engine PATH] [--trace]
//
// --engine: the engine program (default: quibbet-engine beside this program); --trace: also print
// every event and command line ("engine> ...", "shell> ...").
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "keys/foreground.h"
#include "keys/x11_display.h"
#include "shell/clipboard.h"
#include "shell/engine_process.h"
#include "shell/model_choice.h"
#include "shell/notifier.h"
#include "shell/screen.h"
#include "shell/settings_file.h"
#include "shell/settings_watch.h"
#include "shell/shell.h"

namespace fs = std::filesystem;
using namespace quibbet::shell;

namespace {

int signal_pipe[2] = {-1, -1};
int wake_pipe[2] = {-1, -1};

void on_signal(int) {
  char byte = 1;
  (void)!write(signal_pipe[1], &byte, 1);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void drain(int fd) {
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

std::string engine_beside_us() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "quibbet-engine";
    if (fs::exists(beside, ec)) return beside.string();
  }
  return "quibbet-engine";
}

// What the person should do when the engine ends during start-up.
std::string start_failure_advice(const std::string& errors, const fs::path& settings) {
  std::string advice;
  if (errors.find("download") != std::string::npos || errors.find("cannot reach") != std::string::npos ||
      errors.find("model") != std::string::npos) {
    advice = "\nThe speech model could not be loaded. Where it cannot be downloaded, put a Whisper model file "
             "in ggml format (such as ggml-base.bin) on this machine and give its path as \"model\" in " +
             settings.string() + ", for example \"model\": \"/home/me/models/ggml-base.bin\".";
  }
  return advice;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  std::string engine_program = engine_beside_us();
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--engine" && i + 1 < argc) {
      engine_program = argv[++i];
    } else if (arg == "--trace") {
      trace = true;
    } else {
      std::fprintf(stderr, "usage: %s [--engine PATH] [--trace]\n", argv[0]);
      return 2;
    }
  }

  // An X11 session, or nothing works: global keys, the window in front and the clipboard are X11's.
  {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool reachable = display && *display && quibbet::x11::open_display() != nullptr;
    if (!reachable) {
      if (wayland && *wayland) {
        std::fprintf(stderr,
                     "quibbet: this is a Wayland session without X11 (no XWayland display to connect to). "
                     "Quibbet needs an X11 session: log in with an X11 session (\"on Xorg\") or turn XWayland on.\n");
      } else {
        std::fprintf(stderr, "quibbet: cannot open the X display %s. Quibbet needs an X11 session.\n",
                     quibbet::x11::display_name_for_messages().c_str());
      }
      return 1;
    }
  }
  const bool terminal = isatty(STDOUT_FILENO);
  quibbet::shell::Screen screen(stdout, terminal);
  if (std::getenv("WAYLAND_DISPLAY")) {
    screen.print("Note: a Wayland session; dictation reaches the X11 (XWayland) windows only.");
  }

  // Settings: written with the defaults on the first run.
  const fs::path settings_file = settings_path();
  if (settings_file.empty()) {
    std::fprintf(stderr, "quibbet: neither XDG_CONFIG_HOME nor HOME is set: nowhere to keep the settings\n");
    return 1;
  }
  Json settings = default_settings(first_model(this_machine()));
  std::error_code ec;
  if (!fs::exists(settings_file, ec)) {
    try {
      write_settings(settings_file, settings);
      screen.print("Wrote the settings to " + settings_file.string() + " (speech model " +
                   settings["model"].get<std::string>() + ")");
    } catch (const std::exception& e) {
      screen.print(std::string("Error: ") + e.what());
    }
  } else if (auto read = read_settings(settings_file); read.settings) {
    settings = *read.settings;
  } else {
    screen.print("Error in the settings: " + read.problem + ". Using the defaults until it is fixed.");
  }
  Json applied = config_command(settings);

  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Clipboard> clipboard;
  try {
    clipboard = std::make_unique<Clipboard>([] {
      char byte = 1;
      (void)!write(wake_pipe[1], &byte, 1);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibbet: %s\n", e.what());
    return 1;
  }
  Notifier notifier;

  std::unique_ptr<EngineProcess> engine;
  const EngineStart start = engine_start(settings);
  try {
    engine = std::make_unique<EngineProcess>(engine_program, start.argument);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibbet: %s\n", e.what());
    return 1;
  }

  const auto send = [&](const Json& command) {
    if (trace) screen.print("shell> " + command.dump());
    engine->send(command);
  };
  ShellParts parts;
  parts.send = send;
  parts.clipboard = clipboard.get();
  parts.front_exe = [] { return quibbet::foreground_app().exe; };
  parts.screen = &screen;
  parts.notify = [&](const std::string& summary, const std::string& body) { notifier.notify(summary, body); };
  parts.clock = now_seconds;
  Shell shell(std::move(parts));
  if (start.first_config) send(*start.first_config);

  SettingsWatch watch(settings_file);
  bool ready_seen = false;

  for (;;) {
    pollfd fds[5] = {{engine->out_fd(), POLLIN, 0},
                     {engine->err_fd(), POLLIN, 0},
                     {watch.fd(), POLLIN, 0},
                     {signal_pipe[0], POLLIN, 0},
                     {wake_pipe[0], POLLIN, 0}};
    int timeout = shell.busy() ? 20 : 500;
    if (const int due = watch.timeout_ms(now_seconds()); due >= 0) timeout = std::min(timeout, due);
    if (poll(fds, 5, timeout) < 0 && errno != EINTR) break;

    if (fds[3].revents) {
      drain(signal_pipe[0]);
      shell.finish_now();
      engine->send(Json{{"cmd", "quit"}});
      engine->stop(2.0);
      screen.print("Stopped.");
      return 0;
    }
    if (fds[4].revents) drain(wake_pipe[0]);
    for (const std::string& line : engine->read_lines()) {
      if (trace) screen.print("engine> " + line);
      Json event;
      try {
        event = Json::parse(line);
      } catch (const std::exception&) {
        continue;
      }
      if (!event.is_object()) continue;
      if (event.value("type", "") == "status" && event.value("state", "") == "ready") ready_seen = true;
      shell.on_event(event);
    }
    engine->read_errors();
    {
      SettingsWatch::Report report = watch.update(now_seconds());
      for (const std::string& notice : report.notices) {
        screen.print(notice + ".");
        notifier.notify("Quibbet settings", notice);
      }
      if (auto& read = report.read) {
        if (!read->settings) {
          screen.print("Error in the settings: " + read->problem + ". Nothing was changed.");
          notifier.notify("Quibbet settings", read->problem);
        } else {
          Json command = config_command(*read->settings);
          if (command != applied) {
            applied = command;
            send(command);
          }
          if (read->settings->value("model", "") != settings.value("model", "")) {
            screen.print("The speech model changes at the next start of Quibbet.");
          }
        }
      }
    }
    shell.tick();

    if (auto status = engine->exited()) {
      for (const std::string& line : engine->read_lines()) {
        if (trace) screen.print("engine> " + line);
      }
      engine->read_errors();
      shell.finish_now();
      std::string message = "The engine stopped (exit status " + std::to_string(*status) + ")";
      std::string errors = engine->errors();
      while (!errors.empty() && errors.back() == '\n') errors.pop_back();
      if (!errors.empty()) message += ": " + errors;
      if (!ready_seen) message += start_failure_advice(errors, settings_file);
      screen.print(message);
      notifier.notify("Quibbet stopped", message);
      return 1;
    }
  }
  return 1;
}
