// The talk-key machine on its own: key sequences in, actions out, no threads or devices.
#include <gtest/gtest.h>

#include "engine/talk_key.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

using K = KeyAction;

// One key event as the machine receives it: the key's name and whether it went down (true) or came
// up (false).
struct Key {
  std::string name;
  bool down;
};

// Feeds the keys in order, opening the "microphone" whenever the machine asks for it, and returns
// every action with the final state.
KeyStep run(const std::vector<Key>& keys, const std::string& hotkey, KeyContext context, TalkKeyState state = {}) {
  // `hotkey` outlives the run: the context views its parts.
  context.hotkey = split(hotkey, '+');
  // The run starts from the given state with no actions, and each step's actions are appended in
  // the order they come out.
  KeyStep all{std::move(state), {}};
  for (const Key& key : keys) {
    // The machine is a plain function here. It takes the current state, one key and the context,
    // and returns a new state with the actions it produced. That new state replaces the old one
    // before the next key.
    KeyStep step = talk_key_step(all.state, key.name, key.down, context);
    all.state = std::move(step.state);
    for (const KeyAction& a : step.actions) {
      all.actions.push_back(a);
      // Each Start is acknowledged at once with talk_key_started, as the engine does when the
      // microphone opens. Later keys in the same run then meet a state that is already recording.
      // Without this, no case could end with recording true.
      if (a.kind == K::Start) all.state = talk_key_started(all.state, a.command);
    }
  }
  return all;
}

Key dn(const char* name) { return {name, true}; }
Key up(const char* name) { return {name, false}; }
// Designated initialisers leave every other KeyAction field value-initialised, so an expected
// Start carries only its kind and command flag.
KeyAction start(bool command) { return {.kind = K::Start, .command = command}; }
KeyAction mode(RecordingMode m) { return {.kind = K::ShowMode, .mode = m}; }
// The hotkey is not set here. run fills it in from the case's string, so a context can be shared
// by cases with different talk keys.
KeyContext context(bool can_record, bool own_keystroke = false, bool mac = false) {
  KeyContext c;
  c.can_record = can_record;
  c.own_keystroke = own_keystroke;
  c.mac = mac;
  return c;
}

TEST(TalkKeyMachine, KeySequences) {
  const KeyContext ready = context(true);
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::string hotkey;
    KeyContext context;
    std::vector<KeyAction> actions;
    bool recording;
  };
  // Each case lists every action in order and whether the final state still records. For example,
  // in the first case each press of the talk key yields a MaskMenu. The first tap also yields
  // Start and HandsFree, the second press yields Finish, and its release adds nothing. With
  // can_record false, the press is still masked, but Start never comes.
  const Case cases[] = {
      {"a tap starts hands-free, the next tap finishes and its release is swallowed",
       {dn("right ctrl"), up("right ctrl"), dn("right ctrl"), up("right ctrl")}, "right ctrl", ready,
       {{K::MaskMenu, "right ctrl"}, start(false), mode(RecordingMode::HandsFree), {K::MaskMenu, "right ctrl"},
        {K::Finish}},
       false},
      {"shift held before the talk key asks for a command",
       {dn("shift"), dn("right ctrl"), up("right ctrl")}, "right ctrl", ready,
       {{K::MaskMenu, "right ctrl"}, start(true), mode(RecordingMode::Command)}, true},
      {"shift while the talk key is held turns the recording into a command",
       {dn("right ctrl"), dn("left shift"), dn("left shift")}, "right ctrl", ready,
       {{K::MaskMenu, "right ctrl"}, start(false), mode(RecordingMode::Command)}, true},
      {"another key while the talk key is held is a shortcut: the recording is thrown away",
       {dn("right ctrl"), dn("c")}, "right ctrl", ready,
       {{K::MaskMenu, "right ctrl"}, start(false), {K::Cancel, "shortcut"}}, false},
      {"typing during a hands-free recording is no shortcut; escape cancels it",
       {dn("right ctrl"), up("right ctrl"), dn("a"), up("a"), dn("escape")}, "right ctrl", ready,
       {{K::MaskMenu, "right ctrl"}, start(false), mode(RecordingMode::HandsFree), {K::Cancel, "cancelled"}}, false},
      {"the engine's own keystrokes cancel nothing",
       {dn("right ctrl"), dn("v")}, "right ctrl", context(true, true),
       {{K::MaskMenu, "right ctrl"}, start(false)}, true},
      {"a combination starts when its last key goes down, in any order",
       {dn("alt"), dn("ctrl"), up("alt")}, "ctrl+alt", ready,
       {{K::MaskMenu, "ctrl"}, start(false), mode(RecordingMode::HandsFree)}, true},
      {"half a combination does nothing", {dn("ctrl"), up("ctrl"), dn("alt")}, "ctrl+alt", ready, {}, false},
      {"without a recogniser or microphone nothing starts", {dn("right ctrl"), up("right ctrl")}, "right ctrl",
       context(false), {{K::MaskMenu, "right ctrl"}}, false},
      {"keys without a name are ignored", {dn(""), up("")}, "right ctrl", ready, {}, false},
  };
  // Each run starts from a default TalkKeyState, so no case inherits keys held in an earlier one.
  // The case's hotkey string outlives its run, as the context's views require.
  for (const Case& c : cases) {
    const KeyStep got = run(c.keys, c.hotkey, c.context);
    EXPECT_EQ(got.actions, c.actions) << c.name;
    EXPECT_EQ(got.state.recording, c.recording) << c.name;
  }
}

TEST(TalkKeyMachine, Capture) {
  // talk_key_capture turns a fresh state into one that waits for a new talk key. Every case starts
  // from a copy of this state.
  const TalkKeyState capturing = talk_key_capture(TalkKeyState{});
  struct Case {
    const char* name;
    std::vector<Key> keys;
    bool mac;
    std::vector<KeyAction> actions;
    bool still_capturing;
  };
  // The capture ends at the first release of a key it counted, with SetHotkey followed by
  // ShowConfig. A refused key adds only a Refuse and lets the capture go on. A release of a key
  // never pressed, as in the last case, leaves it running.
  const Case cases[] = {
      {"keys held together become the talk key at the first release",
       {dn("ctrl"), dn("f9"), dn("ctrl"), up("f9")}, false, {{K::SetHotkey, "ctrl+f9"}, {K::ShowConfig}}, false},
      {"escape ends the capture with the old key", {dn("ctrl"), dn("escape")}, false, {{K::ShowConfig}}, false},
      {"a typing key is refused at once off macOS",
       {dn("a"), dn("f9"), up("f9")}, false,
       {{K::Refuse, "'a' is a typing key: press another one"}, {K::SetHotkey, "f9"}, {K::ShowConfig}}, false},
      {"on macOS typing keys may join a modifier but not stand alone",
       {dn("space"), up("space"), dn("alt"), dn("p"), up("p")}, true,
       {{K::Refuse, "'space' types text: hold Option, Command or Control with it"}, {K::SetHotkey, "alt+p"},
        {K::ShowConfig}},
       false},
      {"releasing a key that was not part of the capture changes nothing", {up("f9"), dn("f8")}, false, {}, true},
  };
  for (const Case& c : cases) {
    // The current talk key is right ctrl throughout. Only the mac flag changes, which selects the
    // stricter or the macOS rule for typing keys.
    const KeyStep got = run(c.keys, "right ctrl", context(true, false, c.mac), capturing);
    EXPECT_EQ(got.actions, c.actions) << c.name;
    EXPECT_EQ(got.state.capturing, c.still_capturing) << c.name;
    EXPECT_FALSE(got.state.recording) << c.name;  // capturing never records
  }
}

// The first run leaves ctrl recorded as held under ctrl+f9. After talk_key_rebound that press no
// longer counts, so f9 alone completes nothing and produces no action.
TEST(TalkKeyMachine, ANewTalkKeyForgetsWhatWasHeld) {
  const KeyContext ready = context(true);
  KeyStep half = run({dn("ctrl")}, "ctrl+f9", ready);
  // This guards the premise. If ctrl were never recorded as down, the empty result below would
  // prove nothing.
  ASSERT_EQ(half.state.down.count("ctrl"), 1u);
  const KeyStep after = run({dn("f9")}, "ctrl+f9", ready, talk_key_rebound(half.state));
  EXPECT_TRUE(after.actions.empty());
}

}  // namespace
}  // namespace quibbet
