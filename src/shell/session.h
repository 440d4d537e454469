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
#include <string_view>

#include "shell/engine_supervisor.h"
#include "shell/screen.h"
#include "shell/selections.h"
#include "shell/settings_file.h"
#include "shell/settings_watch.h"
#include "shell/shell.h"
#include "shell/tray.h"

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
  // The notification-area icon, where there is one: it shows the engine's state, and what is chosen
  // in its menu is done here.
  Tray* tray = nullptr;
  // The platform's start at login and its way of opening a file for the person (desktop_actions.h);
  // each returns the problem when it could not be done. Needed only with a tray.
  std::function<bool()> starts_at_login;
  std::function<std::optional<std::string>(bool on)> set_start_at_login;
  std::function<std::optional<std::string>(const std::filesystem::path& file)> open_file;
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
  // end and start, the icon's menu. The exit status of the shell when it must end (it gave up on the
  // engine, or the person chose to quit: then it has stopped as stop() does).
  std::optional<int> turn();
  // Quibbet is asked to stop: the selections come back, the clipboard goes to the clipboard manager,
  // and the engine gets a bounded time to end.
  void stop();

 private:
  void handle_lines(const std::vector<std::string>& lines);
  std::optional<int> step();  // turn() without the icon
  void follow_settings();
  // Does what was chosen in the icon's menu; the exit status when it was "quit".
  std::optional<int> act(const TrayAction& action);
  // Changes one key of the settings file as a person editing it would; the watch then carries the
  // change to the engine.
  void change_setting(std::string_view key, const std::string& value);
  void problem(const std::string& message);
  void update_tray();

  SessionParts parts_;
  Json settings_;
  Json applied_;          // the last "config" the engine was given
  Json model_;            // the model of this start
  Json engine_settings_;  // what the engine starts with (again, after it ended)
  std::string ai_;        // the AI tier the settings file names
  std::optional<TrayView> shown_;  // what the icon shows
  std::unique_ptr<EngineSupervisor> engine_;
  std::unique_ptr<Shell> shell_;
  SettingsWatch watch_;
};

}  // namespace quibbet::shell
