// One run of the desktop shell, the same on every platform: the settings file read (written with the
// defaults on the first run) and followed, the engine kept running with the latest settings, its
// events handed to the Shell, and what the person must know shown on the Screen and in notifications.
// The platform's entry (main.cpp on Linux, main_win.cpp on Windows) makes the platform parts, waits
// for something to happen in its own way and calls turn().
//
// Single-threaded: every call on the thread that made it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/engine_supervisor.h"
#include "shell/screen.h"
#include "shell/selections.h"
#include "shell/settings_file.h"
#include "shell/settings_watch.h"
#include "shell/shell.h"

namespace quibbet::shell {

struct SessionParts {
  std::string engine_program;
  std::filesystem::path settings_file;
  std::string first_model;  // the model the settings file names when it is written on the first run
  Screen* screen = nullptr;
  Selections* selections = nullptr;
  std::function<std::string()> front_exe;
  std::function<void(const std::string& summary, const std::string& body)> notify;
  std::function<double()> clock;  // seconds
  bool trace = false;             // every event and command line shown ("engine> ...", "shell> ...")
};

class Session {
 public:
  // Reads (or writes) the settings and starts the engine. Throws std::runtime_error when the engine
  // cannot be started.
  explicit Session(SessionParts parts);

  EngineSupervisor& engine() { return *engine_; }
  SettingsWatch& watch() { return watch_; }
  // True while a paste or a command runs: turn() should come often then.
  bool busy() const { return shell_->busy(); }
  // How long the caller may wait for its descriptors before the next turn(), in milliseconds.
  int timeout_ms();

  // Everything that waits: the engine's lines, the settings file, the paste in progress, the engine's
  // end and start. The exit status of the shell when it must end (it gave up on the engine).
  std::optional<int> turn();
  // Quibbet is asked to stop: the selections come back, the clipboard goes to the clipboard manager,
  // and the engine gets a bounded time to end.
  void stop();

 private:
  void handle_lines(const std::vector<std::string>& lines);
  void follow_settings();

  SessionParts parts_;
  Json settings_;
  Json applied_;          // the last "config" the engine was given
  Json model_;            // the model of this start
  Json engine_settings_;  // what the engine starts with (again, after it ended)
  std::unique_ptr<EngineSupervisor> engine_;
  std::unique_ptr<Shell> shell_;
  SettingsWatch watch_;
};

}  // namespace quibbet::shell
