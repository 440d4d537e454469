#include "engine/engine.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "engine/command_line.h"

namespace quibbet {

const std::vector<std::string> TERMINALS = {
    "cmd.exe", "conhost.exe", "powershell.exe", "pwsh.exe", "windowsterminal.exe", "wezterm-gui.exe",
    "wezterm-gui", "alacritty", "ghostty", "iterm2", "kitty", "terminal",
    // Linux terminals: Ctrl+C there interrupts the user's program instead of copying.
    "xterm", "uxterm", "lxterm", "rxvt", "urxvt", "rxvt-unicode", "aterm", "gnome-terminal-server", "konsole",
    "xfce4-terminal", "foot", "footclient", "tilix", "terminator", "st", "lxterminal", "mate-terminal",
    "qterminal", "terminology", "sakura", "guake", "tilda", "yakuake", "wezterm", "kgx", "ptyxis-agent"};

namespace {

void _real_sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Events go straight to the descriptor (events.cpp), so there is nothing to flush; a flush here
// could wait forever on another thread stuck writing to a shell that stopped reading.
[[noreturn]] void _real_exit(int status) { ::_exit(status); }

}  // namespace

Engine::Engine(const Json& settings, EngineParts parts) : parts_(std::move(parts)) {
  if (!parts_.keyboard) throw std::invalid_argument("the engine needs a keyboard backend");
  if (!parts_.active_app) parts_.active_app = [] { return AppIdentity{}; };
  if (!parts_.mask_menu) parts_.mask_menu = [](const std::string&) {};
  if (!parts_.paste_keys) parts_.paste_keys = [] { return std::string("ctrl+v"); };
  if (!parts_.mics) parts_.mics = [](const std::string&) { return MicReport{{}, "default mic", std::nullopt}; };
  if (!parts_.add_cuda_dlls) parts_.add_cuda_dlls = [] {};
  if (!parts_.sleep) parts_.sleep = _real_sleep;
  if (!parts_.exit) parts_.exit = [](int status) { _real_exit(status); };
  ai_used_.store(parts_.clock());

  if (auto it = settings.find("model"); it != settings.end()) model_name_ = it->get<std::string>();
  apply(settings);
}

Engine::~Engine() {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  stop_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (watcher_.joinable()) watcher_.join();
  while (loaders_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Engine::start_up() {
  Json loading = event("status");
  loading["state"] = "loading";
  loading["detail"] = "loading " + model_name_;
  emit(loading);

  parts_.add_cuda_dlls();
  const auto progress = [](const std::string& detail) {
    Json e = event("status");
    e["state"] = "loading";
    e["detail"] = detail;
    emit(e);
  };
  const auto warn = [](const std::string& message) {
    Json e = event("error");
    e["message"] = message;
    emit(e);
  };
  if (!parts_.load_speech) throw std::runtime_error("no speech recogniser is configured");
  LoadedSpeech loaded = parts_.load_speech(model_name_, progress, warn);
  model_ = std::move(loaded.model);
  device_ = loaded.device;
  model_loaded_.store(true);

  // Warm the finishing pipeline (pattern compilation, the Chinese converter) before the first dictation.
  parts_.text.finish_text("测试", "zh", nullptr, [] { return std::string("traditional"); },
                          [this] { return words_.get()->rules; });

  worker_ = std::thread([this] { _worker(); });

  {
    std::lock_guard<std::mutex> lock(state_mu_);
    _start_ai();
    if (ai_.get() == "off" && parts_.ai) {
      // A polish model left loaded by an earlier run would hold memory for nothing.
      _spawn([this] {
        if (parts_.ai->loaded(IDENT)) parts_.ai->unload(IDENT);
      });
    }
    _start_fix();
  }
  watcher_ = std::thread([this] { _idle_watch(); });

  _bind();
  _emit_mics();

  Json ready = event("status");
  ready["state"] = "ready";
  ready["detail"] = device_;
  ready["hotkey"] = hotkey_.get();
  emit(ready);
}

void Engine::run() {
  start_up();
  std::ios::sync_with_stdio(false);
  command_loop(std::cin);
  _real_exit(0);
}

void Engine::command_loop(std::istream& in) {
  std::string line;
  bool too_long = false;
  while (read_line(in, line, too_long)) {
    if (too_long) {
      Json error = event("error");
      error["message"] = "Bad command: the line is longer than " + std::to_string(MAX_LINE_BYTES >> 20) + " MiB";
      emit(error);
      continue;
    }
    handle_line(line);
  }
  parts_.exit(0);
}

void Engine::handle_line(std::string_view line) {
  ParsedLine parsed = parse_command_line(line);
  if (std::holds_alternative<BlankLine>(parsed)) return;
  std::string failure;
  if (auto* bad = std::get_if<BadLine>(&parsed)) {
    failure = bad->failure;
  } else {
    try {
      handle(std::get<Json>(parsed));
      return;
    } catch (const std::exception& e) {
      failure = short_failure(e.what());
    }
  }
  Json error = event("error");
  error["message"] = "Bad command: " + failure;
  emit(error);
}

void Engine::handle(const Json& command) {
  auto it = command.find("cmd");
  if (it == command.end() || !it->is_string()) return;
  const std::string& cmd = it->get_ref<const std::string&>();
  if (cmd == "paste") {
    _paste(command);
  } else if (cmd == "copy") {
    _copy();
  } else if (cmd == "undo") {
    _undo();
  } else if (cmd == "quit") {
    parts_.exit(0);
  } else if (cmd == "config") {
    _config(command);
  } else if (cmd == "capture-key") {
    _capture_key();
  } else if (cmd == "rewrite") {
    _rewrite(command);
  }
}

void Engine::_paste(const Json& command) {
  const std::string keys = parts_.paste_keys();
  _guard_paste();
  parts_.keyboard->send(keys);
  Json pasted = event("pasted");
  auto id = command.find("id");
  pasted["id"] = id == command.end() ? Json(nullptr) : *id;
  emit(pasted);
}

void Engine::_copy() {
  const std::string exe = cmd_exe_.get();
  if (std::find(TERMINALS.begin(), TERMINALS.end(), exe) == TERMINALS.end()) {
    _guard_paste();
    parts_.keyboard->send("ctrl+c");
  }
  emit(event("copied"));
}

void Engine::_undo() {
  // Wait (at most 2 s) for the user to let go of modifiers, or Ctrl+Z would become e.g. Ctrl+Alt+Z.
  const double deadline = parts_.clock() + 2.0;
  const auto modifier_down = [&] {
    return parts_.keyboard->is_pressed("ctrl") || parts_.keyboard->is_pressed("alt") ||
           parts_.keyboard->is_pressed("shift");
  };
  while (parts_.clock() < deadline && modifier_down()) parts_.sleep(0.02);
  _guard_paste();
  parts_.keyboard->send("ctrl+z");
  emit(event("undone"));
}

void Engine::_emit_mics() {
  MicReport report;
  try {
    report = parts_.mics(mic_.get());
  } catch (const std::exception& e) {
    report.failure = e.what();
  }
  if (report.failure) {
    Json e = event("error");
    e["message"] = "Could not list microphones: " + *report.failure;
    emit(e);
    return;
  }
  Json e = event("mics");
  e["list"] = report.list;
  e["current"] = report.current;
  emit(e);
}

void Engine::_spawn(std::function<void()> body) {
  loaders_.fetch_add(1);
  std::thread([this, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // Loader bodies report their own failures; nothing may escape a background thread.
    }
    loaders_.fetch_sub(1);
  }).detach();
}

}  // namespace quibbet
