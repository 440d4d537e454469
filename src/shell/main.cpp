// quibbet: the desktop shell for Linux (X11, sway, KDE on Wayland). Starts quibbet-engine, shows what it
// does in the terminal, pastes its texts through the clipboard and keeps the settings file and the engine
// in step.
//
//   quibbet [--engine PATH] [--trace]
//   quibbet talk [--command]
//   quibbet --version
//
// --engine: the engine program (default: quibbet-engine beside this program); --trace: also print
// every event and command line ("engine> ...", "shell> ..."). `quibbet talk` taps the talk key of the
// running Quibbet (where the desktop lets it hear no key: GNOME; keys/talk_channel.h), with Shift for
// a spoken command under --command, and ends: status 0 once the engine has the tap, 1 with the reason.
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
#include "keys/talk_socket.h"
#include "protocol/words.h"
#include "shell/desktop_actions.h"
#include "shell/desktop_selections.h"
#include "shell/model_choice.h"
#include "shell/notifier.h"
#include "shell/screen.h"
#include "shell/settings_file.h"
#include "shell/session.h"
#include "shell/tray.h"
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

// `quibbet talk [--command]`: one tap on the running engine.
int talk(int argc, char** argv) {
  const bool command = argc == 3 && std::strcmp(argv[2], "--command") == 0;
  if (argc > 3 || (argc == 3 && !command)) {
    std::fprintf(stderr, "usage: %s talk [--command]\n", argv[0]);
    return 2;
  }
  std::string why;
  const auto path = quibbet::talk_socket_path(
      [](std::string_view name) { return std::getenv(std::string(name).c_str()); }, &why);
  std::optional<std::string> problem =
      path ? quibbet::send_talk_request(*path,
                                        command ? quibbet::TalkRequest::command : quibbet::TalkRequest::tap)
           : why;
  if (!problem) return 0;
  std::fprintf(stderr, "quibbet talk: %s\n", problem->c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // A launcher may have ignored SIGCHLD: the engine's end would then never be reported to waitpid.
  signal(SIGCHLD, SIG_DFL);
  if (argc >= 2 && std::strcmp(argv[1], "talk") == 0) return talk(argc, argv);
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
      std::fprintf(stderr, "usage: %s [--engine PATH] [--trace] | talk [--command] | --version\n", argv[0]);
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

  const fs::path settings_file = settings_path();
  if (settings_file.empty()) {
    std::fprintf(stderr, "quibbet: neither XDG_CONFIG_HOME nor HOME is set: nowhere to keep the settings\n");
    return 1;
  }

  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Notifier notifier;
  // The icon in the notification area, where the desktop has one (and once it has).
  const std::unique_ptr<Tray> tray = open_tray([] {
    char byte = 1;
    (void)!write(wake_pipe[1], &byte, 1);
  });

  std::unique_ptr<Session> session;
  try {
    SessionParts parts;
    parts.engine_program = engine_program;
    parts.settings_file = settings_file;
    parts.first_model = first_model(this_machine());
    parts.screen = &screen;
    parts.selections = desktop.selections.get();
    parts.front_exe = [] { return quibbet::foreground_app().exe; };
    parts.notify = [&](const std::string& summary, const std::string& body) {
      notifier.notify(summary, body);
    };
    parts.clock = now_seconds;
    parts.trace = trace;
    parts.tray = tray.get();
    parts.starts_at_login = starts_at_login;
    parts.set_start_at_login = set_start_at_login;
    parts.open_file = open_file;
    session = std::make_unique<Session>(std::move(parts));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibbet: %s\n", e.what());
    return 1;
  }
  EngineSupervisor& engine = session->engine();

  for (;;) {
    pollfd fds[6] = {{engine.out_fd(), POLLIN, 0},
                     {engine.err_fd(), POLLIN, 0},
                     {session->watch().fd(), POLLIN, 0},
                     {signal_pipe[0], POLLIN, 0},
                     {wake_pipe[0], POLLIN, 0},
                     {engine.in_fd_to_write(), POLLOUT, 0}};
    if (poll(fds, 6, session->timeout_ms()) < 0 && errno != EINTR) break;

    if (fds[3].revents) {
      drain(signal_pipe[0]);
      session->stop();
      return 0;
    }
    if (fds[4].revents) drain(wake_pipe[0]);
    if (fds[5].revents) engine.flush();
    if (const std::optional<int> status = session->turn()) return *status;
  }
  return 1;
}
