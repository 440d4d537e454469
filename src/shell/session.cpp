/*
 * Runs one session of the shell. The constructor settles the settings: it writes the defaults when
 * there is no file, reads the file otherwise, and falls back to the defaults on an error. It then
 * builds the EngineSupervisor and the Shell. Each turn() carries out the tray's menu actions, then
 * step() reads the engine's lines and errors, follows the settings file, ticks the Shell and lets
 * the supervisor report an end or a restart. Settings changes reach the running engine as a
 * "config" command, while engine_settings_ holds what a restart passes, with the model pinned to
 * this start's.
 */
#include "shell/session.h"

#include <cstdio>

#include "protocol/words.h"

namespace quibbet::shell {

namespace fs = std::filesystem;

namespace {

// What the person should do when the engine ends during start-up.
std::string start_failure_advice(const std::string& errors, const fs::path& settings) {
  std::string advice;
  // The advice is chosen by words in the engine's error text: "download", "cannot reach" or
  // "model" lead to the model advice. Any other error gets an empty string.
  if (errors.find("download") != std::string::npos || errors.find("cannot reach") != std::string::npos ||
      errors.find("model") != std::string::npos) {
    advice = "\nThe speech model could not be loaded. Where it cannot be downloaded, put a Whisper model file "
             "in ggml format (such as ggml-base.bin) on this machine and give its path as \"model\" in " +
             path_text(settings) + ", for example \"model\": \"/home/me/models/ggml-base.bin\".";
  }
  return advice;
}

}  // namespace

// watch_ is declared last, so it is built after parts_ has been moved in, and its settings_file is
// already in place.
Session::Session(SessionParts parts) : parts_(std::move(parts)), watch_(parts_.settings_file) {
  Screen& screen = *parts_.screen;
  const fs::path& settings_file = parts_.settings_file;
  // Settings: written with the defaults on the first run.
  settings_ = default_settings(parts_.first_model);
  std::error_code ec;
  // An error from exists() counts as no file, so the defaults are written.
  if (!fs::exists(settings_file, ec)) {
    try {
      write_settings(settings_file, settings_);
      screen.print("Wrote the settings to " + path_text(settings_file) + " (speech model " +
                   settings_[protocol::setting::MODEL].get<std::string>() + ")");
    } catch (const std::exception& e) {
      screen.print(std::string("Error: ") + e.what());
    }
  } else if (auto read = read_settings(settings_file); read.settings) {
    settings_ = *read.settings;
  } else {
    screen.print("Error in the settings: " + read.problem + ". Using the defaults until it is fixed.");
  }
  // Kept so that follow_settings() sends a config only when the command differs from this one.
  applied_ = config_command(settings_);
  // The settings the engine starts with (again, after it ended): the file's latest, with the model of
  // this start (a new model takes effect at the next start of Quibbet, as the person is told).
  model_ = settings_.value(protocol::setting::MODEL, Json());
  engine_settings_ = settings_;
  ai_ = settings_.value(protocol::setting::AI, "");

  engine_ = std::make_unique<EngineSupervisor>(EngineSupervisor::Parts{
      parts_.engine_program, [this] { return engine_start(engine_settings_); }, parts_.clock,
      [this](const Json& command) {
        if (parts_.trace) parts_.screen->print("shell> " + command.dump());
      }});

  ShellParts shell_parts;
  shell_parts.send = [this](const Json& command) { engine_->send(command); };
  shell_parts.selections = parts_.selections;
  shell_parts.front_exe = parts_.front_exe;
  shell_parts.screen = parts_.screen;
  shell_parts.notify = parts_.notify;
  shell_parts.clock = parts_.clock;
  shell_ = std::make_unique<Shell>(std::move(shell_parts));
  update_tray();
}

int Session::timeout_ms() {
  // The wait is 20 ms while a paste or command runs and 500 ms otherwise, shortened to when the
  // settings watch is next due.
  int timeout = shell_->busy() ? 20 : 500;
  if (const int due = watch_.timeout_ms(parts_.clock()); due >= 0) timeout = std::min(timeout, due);
  // Waiting for the next start, or for an engine whose output ended to exit.
  if (!engine_->running() || engine_->out_fd() < 0) timeout = std::min(timeout, 50);
  return timeout;
}

void Session::handle_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (parts_.trace) parts_.screen->print("engine> " + line);
    Json event;
    try {
      event = Json::parse(line);
    } catch (const std::exception&) {
      // Lines that are not JSON, and JSON that is not an object, are skipped without a message.
      continue;
    }
    if (!event.is_object()) continue;
    shell_->on_event(event);
  }
}

void Session::follow_settings() {
  Screen& screen = *parts_.screen;
  SettingsWatch::Report report = watch_.update(parts_.clock());
  for (const std::string& notice : report.notices) {
    screen.print(notice + ".");
    parts_.notify("Quibbet settings", notice);
  }
  if (auto& read = report.read) {
    if (!read->settings) {
      screen.print("Error in the settings: " + read->problem + ". Nothing was changed.");
      parts_.notify("Quibbet settings", read->problem);
    } else {
      Json command = config_command(*read->settings);
      // Compared with the last config sent, so a file rewritten with the same values sends
      // nothing.
      if (command != applied_) {
        applied_ = command;
        engine_->send(command);
      }
      engine_settings_ = *read->settings;
      const auto ai = read->settings->find(protocol::setting::AI);
      ai_ = ai != read->settings->end() && ai->is_string() ? ai->get<std::string>() : "";
      // The model of this start is kept, so a changed "model" in the file does not reach a
      // restarted engine.
      if (model_.is_null()) {
        engine_settings_.erase(protocol::setting::MODEL);
      } else {
        engine_settings_[protocol::setting::MODEL] = model_;
      }
      // Compared with the settings of this start, which are not updated here, so the message comes
      // on every later read while the file names another model.
      if (read->settings->value(protocol::setting::MODEL, "") != settings_.value(protocol::setting::MODEL, "")) {
        screen.print("The speech model changes at the next start of Quibbet.");
      }
    }
  }
}

void Session::problem(const std::string& message) {
  parts_.screen->print("Error: " + message);
  parts_.notify("Quibbet", message);
}

void Session::change_setting(std::string_view key, const std::string& value) {
  const fs::path& file = parts_.settings_file;
  std::error_code ec;
  Json settings;
  // symlink_status makes a link whose target is gone count as present, so it goes to read_settings
  // instead of being rewritten with the defaults.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    // Taken away since: written again with the defaults, as on the first run.
    settings = default_settings(model_.is_string() ? model_.get<std::string>() : parts_.first_model);
  } else if (SettingsRead read = read_settings(file); read.settings) {
    settings = std::move(*read.settings);
  } else {
    problem("the settings were not changed: " + read.problem + ". Fix the file first.");
    return;
  }
  const std::string name(key);
  // When the key already holds this value, nothing is written, and the watch sees no change.
  if (settings.value(name, Json()) == Json(value)) return;
  settings[name] = value;
  // A link (settings kept among dotfiles) stays a link: its target is what a person would edit.
  fs::path target = file;
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    // On failure to resolve the link, the link's own path is written; the rename in write_settings
    // then puts a regular file in its place.
    const fs::path resolved = fs::weakly_canonical(file, ec);
    if (!ec) target = resolved;
  }
  try {
    write_settings(target, settings);
  } catch (const std::exception& e) {
    problem(e.what());
  }
}

std::optional<int> Session::act(const TrayAction& action) {
  Screen& screen = *parts_.screen;
  switch (action.kind) {
    case TrayAction::Kind::mic:
      change_setting(protocol::setting::MIC, action.value);
      break;
    case TrayAction::Kind::ai:
      change_setting(protocol::setting::AI, action.value);
      break;
    case TrayAction::Kind::start_at_login:
      if (!parts_.set_start_at_login) break;
      // set_start_at_login returns the problem text, or none when it worked.
      if (auto failed = parts_.set_start_at_login(action.on)) {
        problem(*failed);
      } else {
        screen.print(action.on ? "Quibbet starts at login." : "Quibbet no longer starts at login.");
      }
      break;
    case TrayAction::Kind::open_settings:
      if (!parts_.open_file) break;
      if (auto failed = parts_.open_file(parts_.settings_file)) problem(*failed);
      break;
    case TrayAction::Kind::quit:
      // The rest of this batch of actions is not done, and neither is step().
      stop();
      return 0;
  }
  return std::nullopt;
}

void Session::update_tray() {
  if (!parts_.tray) return;
  TrayView view = shell_->look();
  view.ai = ai_;
  view.start_at_login = parts_.starts_at_login && parts_.starts_at_login();
  // The icon is redrawn only when what it would show has changed.
  if (shown_ && *shown_ == view) return;
  parts_.tray->show(view);
  shown_ = std::move(view);
}

std::optional<int> Session::turn() {
  if (parts_.tray) {
    for (const TrayAction& action : parts_.tray->take_actions()) {
      if (std::optional<int> status = act(action)) return status;
    }
  }
  std::optional<int> status = step();
  // The tray is not updated once the shell has ended.
  if (!status) update_tray();
  return status;
}

std::optional<int> Session::step() {
  Screen& screen = *parts_.screen;
  handle_lines(engine_->read_lines());
  engine_->read_errors();
  follow_settings();
  shell_->tick();

  const EngineSupervisor::News news = engine_->step();
  if (news.restarted) screen.print("Engine started again.");
  if (!news.ended) return std::nullopt;
  handle_lines(news.lines);
  shell_->engine_lost();
  // For example, "The engine stopped (exit status 3)". A non-empty why replaces the status, and a
  // negative status reads "exit status unknown".
  std::string message = "The engine stopped (" +
                        (news.why.empty() ? news.status < 0 ? std::string("exit status unknown")
                                                            : "exit status " + std::to_string(news.status)
                                          : news.why) +
                        ")";
  if (!news.errors.empty()) message += ": " + news.errors;
  // A restart is due, so the session carries on. A delay of 0.5 is shown as "Restarting the engine
  // in 0.5 s...".
  if (news.restart_in) {
    screen.print(message);
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.1f", *news.restart_in);
    screen.status(std::string("Restarting the engine in ") + delay + " s...");
    parts_.notify("Quibbet restarts its engine", message);
    shell_->engine_trouble(message);
    return std::nullopt;
  }
  // No restart is due: the restart policy has given up after MAX_IN_A_ROW ends that counted.
  message += "\nThe engine stopped " + std::to_string(RestartPolicy::MAX_IN_A_ROW) +
             " times in a row: Quibbet gives up.";
  // Advice on the model comes only when the engine never became ready.
  if (!news.was_ready) message += start_failure_advice(news.errors, parts_.settings_file);
  shell_->shut_down();
  parts_.notify("Quibbet stopped", message);
  screen.close(message);
  // 1 is the exit status for giving up on the engine.
  return 1;
}

void Session::stop() {
  // Whatever the engine does (it may hang, or be stopped): the selections come back, the
  // clipboard goes to the clipboard manager, and the engine gets a bounded time to end.
  shell_->shut_down();
  // The quit command is sent before the wait, so an engine that still reads commands can end on
  // its own within the 2 s.
  engine_->send(Json{{protocol::member::CMD, protocol::command::QUIT}});
  engine_->stop(2.0);
  parts_.screen->close("Stopped.");
}

}  // namespace quibbet::shell
