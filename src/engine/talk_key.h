// The talk-key machine: what a key event means, decided without threads, clocks or devices. The
// engine feeds it each key event with what it needs to know, carries out the actions it returns in
// order, and reports back when a recording really started (the microphone may refuse).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/events.h"

namespace quibbet {

struct TalkKeyState {
  bool recording = false;   // the microphone is open for a dictation or a command
  bool hands_free = false;  // the talk key was let go during the recording: the next tap ends it
  bool held = false;        // every key of the talk key is down
  bool swallow_up = false;  // the next release of the talk key is the end of a hands-free tap
  bool command = false;     // the recording is a spoken instruction (Shift was down)
  bool shift = false;       // Shift is down (and is no part of the talk key)
  std::set<std::string> down;  // keys of the talk key that are down

  bool capturing = false;         // the next key combination becomes the talk key
  std::vector<std::string> combo;  // the keys pressed so far while capturing
};

// What the engine knows besides the key itself.
struct KeyContext {
  std::vector<std::string_view> hotkey;  // the talk key's parts
  bool can_record = false;               // the recogniser is loaded and there is a microphone
  bool own_keystroke = false;            // the engine itself is sending keys right now
  bool mac = false;                      // macOS: typing keys may be part of a talk key
};

struct KeyAction {
  enum Kind {
    MaskMenu,      // `text`: the key that completed the talk key (it may open a menu)
    Start,         // open the microphone; `command` says for what
    Finish,        // close it and transcribe the recording
    Cancel,        // close it and throw the recording away; `text`: the reason
    ShowMode,      // tell the shell the recording's `mode` changed
    Refuse,        // tell the user why a key cannot be the talk key; `text`: the message
    SetHotkey,     // `text`: the new talk key
    ShowConfig,    // capture ended: report the settings
  };
  Kind kind;
  std::string text = {};
  RecordingMode mode = RecordingMode::Held;
  bool command = false;

  bool operator==(const KeyAction&) const = default;
};

struct KeyStep {
  TalkKeyState state;
  std::vector<KeyAction> actions;
};

// One key event (`name` lower case, empty when the key has no name).
KeyStep talk_key_step(TalkKeyState state, const std::string& name, bool down, const KeyContext& context);

// The microphone opened for the recording that a Start action asked for.
TalkKeyState talk_key_started(TalkKeyState state, bool command);

// A capture of the next key combination begins.
TalkKeyState talk_key_capture(TalkKeyState state);

// A new talk key: nothing of it is down yet.
TalkKeyState talk_key_rebound(TalkKeyState state);

// Keys that type text (a single character, space, enter, backspace, tab, Shift).
bool is_typing_key(std::string_view name);

}  // namespace quibbet
