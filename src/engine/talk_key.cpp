#include "engine/talk_key.h"

#include <algorithm>

#include "protocol/words.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

bool is_shift(std::string_view name) { return name == "shift" || name == "left shift" || name == "right shift"; }

bool is_escape(std::string_view name) { return name == "esc" || name == "escape"; }

RecordingMode mode_of(const TalkKeyState& s) {
  if (s.command) return RecordingMode::Command;
  return s.hands_free ? RecordingMode::HandsFree : RecordingMode::Held;
}

// Capturing: the keys pressed together become the talk key when one of them is let go.
void capture(KeyStep& step, const std::string& name, bool down, bool mac) {
  TalkKeyState& s = step.state;
  const bool known = std::find(s.combo.begin(), s.combo.end(), name) != s.combo.end();
  if (down) {
    if (name.empty() || is_escape(name)) {
      s.capturing = false;
      step.actions.push_back({KeyAction::ShowConfig});
    } else if (!mac && is_typing_key(name)) {
      step.actions.push_back({KeyAction::Refuse, "'" + name + "' is a typing key: press another one"});
    } else if (!known) {
      s.combo.push_back(name);
    }
    return;
  }
  if (!known) return;
  if (std::all_of(s.combo.begin(), s.combo.end(), [](const std::string& k) { return is_typing_key(k); })) {
    s.combo.clear();
    step.actions.push_back({KeyAction::Refuse, "'" + name + "' types text: hold Option, Command or Control with it"});
    return;
  }
  std::string hotkey;
  for (const auto& k : s.combo) hotkey += (hotkey.empty() ? "" : "+") + k;
  s.capturing = false;
  step.actions.push_back({KeyAction::SetHotkey, hotkey});
  step.actions.push_back({KeyAction::ShowConfig});
}

// Every key of the talk key went down: start a recording, or end a hands-free one.
void press(KeyStep& step, const KeyContext& context) {
  TalkKeyState& s = step.state;
  if (s.hands_free) {
    s.hands_free = false;
    s.swallow_up = true;
    s.recording = false;
    step.actions.push_back({KeyAction::Finish});
    return;
  }
  if (s.recording || !context.can_record) return;
  step.actions.push_back({.kind = KeyAction::Start, .command = s.shift});
}

// The talk key was let go: a recording goes on hands-free until the next tap.
void release(KeyStep& step) {
  TalkKeyState& s = step.state;
  if (s.swallow_up) {
    s.swallow_up = false;
    return;
  }
  if (!s.recording) return;
  s.hands_free = true;
  step.actions.push_back({.kind = KeyAction::ShowMode, .mode = mode_of(s)});
}

}  // namespace

bool is_typing_key(std::string_view name) {
  return count_char_starts(name) == 1 || name == "space" || name == "enter" || name == "backspace" || name == "tab" ||
         is_shift(name);
}

KeyStep talk_key_step(TalkKeyState state, const std::string& name, bool down, const KeyContext& context) {
  KeyStep step{std::move(state), {}};
  TalkKeyState& s = step.state;
  if (s.capturing) {
    capture(step, name, down, context.mac);
    return step;
  }
  if (name.empty()) return step;

  const bool in_hotkey = std::find(context.hotkey.begin(), context.hotkey.end(), name) != context.hotkey.end();
  if (is_shift(name) && !in_hotkey) {
    s.shift = down;
    // Shift during a held recording turns it into a command.
    if (down && s.recording && s.held && !s.command) {
      s.command = true;
      step.actions.push_back({.kind = KeyAction::ShowMode, .mode = RecordingMode::Command});
    }
    return step;
  }

  if (in_hotkey) {
    if (down) s.down.insert(name); else s.down.erase(name);
    const bool all_down = std::all_of(context.hotkey.begin(), context.hotkey.end(),
                                      [&](std::string_view p) { return s.down.count(std::string(p)) > 0; });
    if (down && !s.held && all_down) {
      s.held = true;
      step.actions.push_back({KeyAction::MaskMenu, name});
      press(step, context);
    } else if (!down && s.held) {
      s.held = false;
      release(step);
    }
    return step;
  }

  // Any other key: only a key-down during a recording, and never the engine's own keystrokes.
  // Escape throws the recording away; another key while the talk key is held is a shortcut that
  // merely starts with it.
  if (!down || !s.recording || context.own_keystroke) return step;
  if (is_escape(name) || (s.held && !s.hands_free)) {
    const std::string_view reason = is_escape(name) ? protocol::detail::CANCELLED : protocol::detail::SHORTCUT;
    step.actions.push_back({KeyAction::Cancel, std::string(reason)});
    s.recording = false;
    s.hands_free = false;
  }
  return step;
}

TalkKeyState talk_key_started(TalkKeyState state, bool command) {
  state.recording = true;
  state.command = command;
  return state;
}

TalkKeyState talk_key_capture(TalkKeyState state) {
  state.capturing = true;
  state.combo.clear();
  return state;
}

TalkKeyState talk_key_rebound(TalkKeyState state) {
  state.down.clear();
  return state;
}

}  // namespace quibbet
