// The talk-key state machine and key capture. Everything here runs on the key-hook thread, one key
// event at a time, except the start of a capture ("capture-key", main thread). Each key event is one
// step under state_mu_: a new talk key, a tier switch or the worker's "ready" come before or after it,
// never in the middle.
#include <algorithm>

#include "engine/engine.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

const char* const INPUT_MONITORING =
    "Tick Quibbet in System Settings > Privacy & Security > Input Monitoring so it can hear your talk key";

bool _is_shift(const std::string& name) { return name == "shift" || name == "left shift" || name == "right shift"; }

}  // namespace

void Engine::_bind() {
  parts_.keyboard->hook([this](const KeyEvent& e) { on_key(e); });
  _need_keys();
}

bool Engine::_need_keys() {
  if (!parts_.mac || parts_.keyboard->allowed()) return false;
  Json e = event("error");
  e["message"] = INPUT_MONITORING;
  emit(e);
  return true;
}

bool Engine::_typing_key(const std::string& name) const {
  return count_char_starts(name) == 1 || name == "space" || name == "enter" || name == "backspace" || name == "tab" ||
         _is_shift(name);
}

void Engine::on_key(const KeyEvent& event_in) {
  std::lock_guard<std::mutex> lock(state_mu_);
  const std::string name = event_in.name ? parts_.text.lower(*event_in.name) : std::string();
  const bool down = event_in.down;

  if (capturing_.load()) {
    _capture(name, down);
    return;
  }
  if (name.empty()) return;

  const std::string hotkey = hotkey_.get();
  const std::vector<std::string_view> parts = split(hotkey, '+');
  const bool in_hotkey = std::find(parts.begin(), parts.end(), name) != parts.end();

  if (_is_shift(name) && !in_hotkey) {
    shift_.store(down);
    if (down && recording_.load() && held_.load() && !command_.load()) {
      command_.store(true);
      Json e = event("status");
      e["state"] = "recording";
      e["detail"] = "command";
      emit(e);
    }
    return;
  }

  if (in_hotkey) {
    std::set<std::string> held_parts = down_.get();
    if (down) held_parts.insert(name); else held_parts.erase(name);
    down_.set(held_parts);
    if (down && !held_.load() &&
        std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return held_parts.count(std::string(p)) > 0; })) {
      held_.store(true);
      parts_.mask_menu(name);
      _press();
    } else if (!down && held_.load()) {
      held_.store(false);
      _release();
    }
    return;
  }

  // Any other key: only a key-down during a recording, and never the engine's own keystrokes.
  if (!down || !recording_.load() || parts_.clock() <= paste_until_.load()) return;
  if (name == "esc" || name == "escape") {
    _cancel("cancelled");
  } else if (held_.load() && !handsfree_.load()) {
    _cancel("shortcut");
  }
}

void Engine::_press() {
  if (handsfree_.load()) {
    handsfree_.store(false);
    swallow_up_.store(true);
    _finish();
    return;
  }
  if (recording_.load() || !model_loaded_.load() || !parts_.mic) return;
  if (auto failure = parts_.mic->start(mic_.get())) {
    Json e = event("error");
    e["message"] = "Microphone failed: " + *failure;
    emit(e);
    return;
  }
  const bool command = shift_.load();
  AppIdentity app;
  try {
    app = parts_.active_app();
  } catch (...) {
    // An unknown application is reported as empty; it must not cost the recording.
  }
  recording_.store(true);
  command_.store(command);
  app_.set(app);
  ai_used_.store(parts_.clock());
  if (!ai_ready_.load() && !ai_failed_.load()) _start_ai();
  _start_fix();
  Json e = event("status");
  e["state"] = "recording";
  e["detail"] = command ? Json("command") : Json(nullptr);
  emit(e);
}

void Engine::_release() {
  if (swallow_up_.load()) {
    swallow_up_.store(false);
    return;
  }
  if (!recording_.load()) return;
  handsfree_.store(true);
  Json e = event("status");
  e["state"] = "recording";
  e["detail"] = command_.load() ? "command" : "hands-free";
  emit(e);
}

void Engine::_cancel(const std::string& reason) {
  recording_.store(false);
  handsfree_.store(false);
  parts_.mic->stop();  // the recording is thrown away
  Json e = event("status");
  e["state"] = idle_state();
  e["detail"] = reason;
  emit(e);
}

void Engine::_capture_key() {
  std::lock_guard<std::mutex> lock(state_mu_);
  const bool can = !_need_keys();
  combo_.set({});
  capturing_.store(can);
  if (!can) _emit_config();
}

void Engine::_capture(const std::string& name, bool down) {
  std::vector<std::string> combo = combo_.get();
  if (down) {
    if (name.empty() || name == "esc" || name == "escape") {
      capturing_.store(false);
      _emit_config();
      return;
    }
    if (!parts_.mac && _typing_key(name)) {
      Json e = event("error");
      e["message"] = "'" + name + "' is a typing key: press another one";
      emit(e);
      return;
    }
    if (std::find(combo.begin(), combo.end(), name) == combo.end()) {
      combo.push_back(name);
      combo_.set(combo);
    }
    return;
  }
  if (std::find(combo.begin(), combo.end(), name) == combo.end()) return;
  if (std::all_of(combo.begin(), combo.end(), [&](const std::string& k) { return _typing_key(k); })) {
    combo_.set({});
    Json e = event("error");
    e["message"] = "'" + name + "' types text: hold Option, Command or Control with it";
    emit(e);
    return;
  }
  std::string hotkey;
  for (const auto& k : combo) hotkey += (hotkey.empty() ? "" : "+") + k;
  capturing_.store(false);
  _set_hotkey(hotkey);
  _emit_config();
}

}  // namespace quibbet
