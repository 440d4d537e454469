// quibbet: the desktop shell for Linux (X11, sway). Starts quibbet-engine, shows what it does in the terminal,
// pastes its texts through the clipboard and keeps the settings file and the engine in step.
//
//   quibbet [--engine PATH] [--trace]
//   quibbet --version
//
// --engine: the engine program (default: quibbet-engine beside this program); --trace: also print
// every event and command line ("engine> ...", "shell> ...").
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
#include "protocol/words.h"
#include "shell/desktop_selections.h"
#include "shell/engine_supervisor.h"
#include "shell/model_choice.h"
#include "shell/notifier.h"
#include "shell/screen.h"
#include "shell/settings_file.h"
#include "shell/settings_watch.h"
#include "shell/shell.h"
#include "version/version.h"

namespace fs = std::filesystem;
using namespace quibbet::shell;
namespace protocol = quibbet::protocol;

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
  // A launcher may have ignored SIGCHLD: the engine's end would then never be reported to waitpid.
  signal(SIGCHLD, SIG_DFL);
  std::string engine_program = engine_beside_us();
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--engine" && i + 1 < argc) {
      engine_program = argv[++i];
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg == "--version" && argc == 2) {
      std::printf("quibbet %s\n", quibbet::VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "usage: %s [--engine PATH] [--trace] | --version\n", argv[0]);
      return 2;
    }
  }

  // The clipboard is how every text arrives: without one, nothing works.
  DesktopSelections desktop = open_desktop_selections([] {
    char byte = 1;
    (void)!write(wake_pipe[1], &byte, 1);
  });
  if (!desktop.selections) {
    std::fprintf(stderr, "quibbet: %s\n", desktop.problem.c_str());
    return 1;
  }
  const bool terminal = isatty(STDOUT_FILENO);
  quibbet::shell::Screen screen(stdout, terminal);
  if (!desktop.note.empty()) screen.print("Note: " + desktop.note);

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
                   settings[protocol::setting::MODEL].get<std::string>() + ")");
    } catch (const std::exception& e) {
      screen.print(std::string("Error: ") + e.what());
    }
  } else if (auto read = read_settings(settings_file); read.settings) {
    settings = *read.settings;
  } else {
    screen.print("Error in the settings: " + read.problem + ". Using the defaults until it is fixed.");
  }
  Json applied = config_command(settings);
  // The settings the engine starts with (again, after it ended): the file's latest, with the model of
  // this start (a new model takes effect at the next start of Quibbet, as the person is told).
  const Json model = settings.value(protocol::setting::MODEL, Json());
  Json engine_settings = settings;

  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Notifier notifier;

  std::unique_ptr<EngineSupervisor> engine;
  try {
    engine = std::make_unique<EngineSupervisor>(EngineSupervisor::Parts{
        engine_program, [&] { return engine_start(engine_settings); }, now_seconds,
        [&](const Json& command) {
          if (trace) screen.print("shell> " + command.dump());
        }});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibbet: %s\n", e.what());
    return 1;
  }

  const auto send = [&](const Json& command) { engine->send(command); };
  ShellParts parts;
  parts.send = send;
  parts.selections = desktop.selections.get();
  parts.front_exe = [] { return quibbet::foreground_app().exe; };
  parts.screen = &screen;
  parts.notify = [&](const std::string& summary, const std::string& body) { notifier.notify(summary, body); };
  parts.clock = now_seconds;
  Shell shell(std::move(parts));

  SettingsWatch watch(settings_file);

  const auto handle_lines = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (trace) screen.print("engine> " + line);
      Json event;
      try {
        event = Json::parse(line);
      } catch (const std::exception&) {
        continue;
      }
      if (!event.is_object()) continue;
      shell.on_event(event);
    }
  };

  for (;;) {
    pollfd fds[6] = {{engine->out_fd(), POLLIN, 0},
                     {engine->err_fd(), POLLIN, 0},
                     {watch.fd(), POLLIN, 0},
                     {signal_pipe[0], POLLIN, 0},
                     {wake_pipe[0], POLLIN, 0},
                     {engine->in_fd_to_write(), POLLOUT, 0}};
    int timeout = shell.busy() ? 20 : 500;
    if (const int due = watch.timeout_ms(now_seconds()); due >= 0) timeout = std::min(timeout, due);
    // Waiting for the next start, or for an engine whose output ended to exit.
    if (!engine->running() || engine->out_fd() < 0) timeout = std::min(timeout, 50);
    if (poll(fds, 6, timeout) < 0 && errno != EINTR) break;

    if (fds[3].revents) {
      // Whatever the engine does (it may hang, or be stopped): the selections come back, the
      // clipboard goes to the clipboard manager, and the engine gets a bounded time to end.
      drain(signal_pipe[0]);
      shell.shut_down();
      engine->send(Json{{protocol::member::CMD, protocol::command::QUIT}});
      engine->stop(2.0);
      screen.close("Stopped.");
      return 0;
    }
    if (fds[4].revents) drain(wake_pipe[0]);
    if (fds[5].revents) engine->flush();
    handle_lines(engine->read_lines());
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
          engine_settings = *read->settings;
          if (model.is_null()) {
            engine_settings.erase(protocol::setting::MODEL);
          } else {
            engine_settings[protocol::setting::MODEL] = model;
          }
          if (read->settings->value(protocol::setting::MODEL, "") != settings.value(protocol::setting::MODEL, "")) {
            screen.print("The speech model changes at the next start of Quibbet.");
          }
        }
      }
    }
    shell.tick();

    const EngineSupervisor::News news = engine->step();
    if (news.restarted) screen.print("Engine started again.");
    if (!news.ended) continue;
    handle_lines(news.lines);
    shell.engine_lost();
    std::string message = "The engine stopped (" +
                          (news.why.empty() ? news.status < 0 ? std::string("exit status unknown")
                                                              : "exit status " + std::to_string(news.status)
                                            : news.why) +
                          ")";
    if (!news.errors.empty()) message += ": " + news.errors;
    if (news.restart_in) {
      screen.print(message);
      char delay[32];
      std::snprintf(delay, sizeof delay, "%.1f", *news.restart_in);
      screen.status(std::string("Restarting the engine in ") + delay + " s...");
      notifier.notify("Quibbet restarts its engine", message);
      continue;
    }
    message += "\nThe engine stopped " + std::to_string(RestartPolicy::MAX_IN_A_ROW) +
               " times in a row: Quibbet gives up.";
    if (!news.was_ready) message += start_failure_advice(news.errors, settings_file);
    shell.shut_down();
    notifier.notify("Quibbet stopped", message);
    screen.close(message);
    return 1;
  }
  return 1;
}
