// The talk-key machine driven by key sequences, with the events each sequence must produce.
#include "engine_fixture.h"

namespace quibbet::testing {
namespace {

// A key name and its direction, fed through the fixture's down or up. This KeyStep is local to
// this test and is not the machine's KeyStep.
struct KeyStep {
  const char* key;
  bool down;
};

struct Sequence {
  const char* name;
  const char* hotkey;
  std::vector<KeyStep> keys;
  // Only status, error and config lines are compared. Text output and the bare ready line from a
  // finished job are filtered out below.
  std::vector<std::string> expected;  // status/error/config lines the keys produce, in order
};

// Expected lines are compared as exact strings, so field order and spacing must match the engine's
// output character for character.
const std::string REC = R"({"type": "status", "state": "recording", "detail": null})";
const std::string HANDS = R"({"type": "status", "state": "recording", "detail": "hands-free"})";
const std::string CMD = R"({"type": "status", "state": "recording", "detail": "command"})";
const std::string TRANS = R"({"type": "status", "state": "transcribing", "detail": null})";
const std::string TRANS_CMD = R"({"type": "status", "state": "transcribing", "detail": "command"})";

using KeysTable = EngineTest;

TEST_F(KeysTable, Sequences) {
  // A few cases show subtler rules. Repeated key-downs while held add nothing after the first
  // recording line. With shift+f9 as the talk key, shift is part of the key and does not mean
  // command mode. Command mode shows its status twice, once at the start and once more later in
  // the sequence.
  const Sequence cases[] = {
      {"quick tap keeps recording hands-free", "right ctrl", {{"right ctrl", true}, {"right ctrl", false}}, {REC, HANDS}},
      {"second tap ends it; its key-up does nothing",
       "right ctrl",
       {{"right ctrl", true}, {"right ctrl", false}, {"right ctrl", true}, {"right ctrl", false}},
       {REC, HANDS, TRANS}},
      {"shortcut while held cancels; the later release does nothing",
       "right ctrl",
       {{"right ctrl", true}, {"c", true}, {"c", false}, {"right ctrl", false}},
       {REC, R"({"type": "status", "state": "ready", "detail": "shortcut"})"}},
      {"esc while the talk key is held cancels; the later release does nothing",
       "right ctrl",
       {{"right ctrl", true}, {"esc", true}, {"esc", false}, {"right ctrl", false}},
       {REC, R"({"type": "status", "state": "ready", "detail": "cancelled"})"}},
      {"esc during hands-free cancels",
       "right ctrl",
       {{"right ctrl", true}, {"right ctrl", false}, {"esc", true}, {"esc", false}},
       {REC, HANDS, R"({"type": "status", "state": "ready", "detail": "cancelled"})"}},
      {"typing during hands-free is left alone",
       "right ctrl",
       {{"right ctrl", true}, {"right ctrl", false}, {"h", true}, {"h", false}, {"i", true}, {"i", false}},
       {REC, HANDS}},
      {"shift before the talk key: command mode at once",
       "right ctrl",
       {{"left shift", true}, {"right ctrl", true}, {"right ctrl", false}, {"left shift", false}},
       {CMD, CMD}},
      {"shift while held switches to command mode",
       "right ctrl",
       {{"right ctrl", true}, {"shift", true}, {"shift", false}, {"right ctrl", false}},
       {REC, CMD, CMD}},
      {"shift during hands-free does nothing",
       "right ctrl",
       {{"right ctrl", true}, {"right ctrl", false}, {"shift", true}, {"shift", false}},
       {REC, HANDS}},
      {"two-key talk key needs both, either release goes hands-free, pressing both again ends",
       "ctrl+alt",
       {{"ctrl", true}, {"alt", true}, {"ctrl", false}, {"alt", false}, {"alt", true}, {"ctrl", true}},
       {REC, HANDS, TRANS}},
      {"a part alone does nothing", "ctrl+alt", {{"ctrl", true}, {"ctrl", false}}, {}},
      {"shift in the talk key is not command mode",
       "shift+f9",
       {{"shift", true}, {"f9", true}, {"f9", false}},
       {REC, HANDS}},
      {"key repeats while held change nothing",
       "right ctrl",
       {{"right ctrl", true}, {"right ctrl", true}, {"right ctrl", true}},
       {REC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh engine. TearDown stops the previous one, and new fake microphone and
    // speech objects follow. The events are cleared before start and again after it, so neither
    // the last case's lines nor this start-up's lines are counted.
    TearDown();
    events.clear();
    mic = std::make_shared<FakeMic>();
    speech_owner = std::make_unique<FakeSpeech>();
    // speech points into speech_owner, so the two are replaced together for each case.
    speech = speech_owner.get();
    start(Json{{"hotkey", c.hotkey}});
    events.clear();
    for (const auto& k : c.keys) {
      if (k.down) down(k.key); else up(k.key);
    }
    // Lines are read only once the engine reports idle; if it never does, this case stops here
    // rather than comparing partial output.
    ASSERT_TRUE(wait_idle());
    // Job results come later from the worker: the text and its plain "ready" are not key-driven.
    std::vector<std::string> got;
    // Only the plain ready with no detail is dropped. A ready that carries "shortcut" or
    // "cancelled" comes from the keys and is expected.
    for (const auto& l : lines_of({"status", "error", "config"}))
      if (l != R"({"type": "status", "state": "ready"})") got.push_back(l);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(EngineTest, PasteGuardKeepsTheEnginesOwnKeystrokesFromCancelling) {
  start();
  events.clear();
  down("right ctrl");
  // The paste command arrives while the talk key is still held and recording. The Ctrl and V that
  // follow are then taken as the engine's own keystrokes.
  engine->handle_line(R"({"cmd": "paste"})");
  down("ctrl");  // the Ctrl+V coming back through the hook
  down("v");
  // Moving the clock on by 0.31 puts the next key past the guard. The guard therefore lasts less
  // than that, and x counts as a shortcut that cancels.
  now = now + 0.31;
  down("x");  // after the guard: a real shortcut
  EXPECT_EQ(lines_of({"status"}),
            (std::vector<std::string>{REC, R"({"type": "status", "state": "ready", "detail": "shortcut"})"}));
}

TEST_F(EngineTest, MicrophoneFailureLeavesTheEngineIdle) {
  mic->fail = "Device unavailable";
  start();
  events.clear();
  tap("right ctrl");
  // A failed microphone gives only the error line, with no recording status, and the machine is
  // left not recording.
  EXPECT_EQ(lines_of({"status", "error"}),
            (std::vector<std::string>{R"({"type": "error", "message": "Microphone failed: Device unavailable"})"}));
  EXPECT_FALSE(probe().recording());
  // The menu mask was still sent for the press, even though the recording never began.
  EXPECT_EQ(masked, std::vector<std::string>{"right ctrl"});
  // Once the failure is cleared, the next tap records normally. The earlier failure left nothing
  // behind that blocks it.
  mic->fail.reset();
  tap("right ctrl");
  EXPECT_EQ(lines_of({"status"}), (std::vector<std::string>{REC, HANDS}));
}

TEST_F(EngineTest, RecordingNotesTheAppAndMicSetting) {
  start(Json{{"mic", "USB Mic"}});
  tap("right ctrl");
  // The text line still names notepad. The app is noted when the recording starts, and this later
  // change is not picked up.
  app = {"other", "Other"};  // what is in front later does not matter
  tap("right ctrl");
  // This plain ready comes from the worker once the job is done, after the text line has been
  // written.
  ASSERT_TRUE(wait_line(R"({"type": "status", "state": "ready"})"));
  // The microphone opened once, under the configured device name, so the second tap ended the
  // recording rather than starting another.
  EXPECT_EQ(mic->starts, std::vector<std::string>{"USB Mic"});
  const auto texts = lines_of({"text"});
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(R"("app": "notepad")"), std::string::npos) << texts[0];
}

TEST_F(EngineTest, KeyCaptureTakesTheComboOnFirstRelease) {
  start();
  events.clear();
  engine->handle_line(R"({"cmd": "capture-key"})");
  // Starting a capture writes nothing by itself. Lines appear only once keys decide the outcome.
  EXPECT_TRUE(events.lines().empty());
  down("right alt");
  down("p");  // a typing key is refused, the capture goes on
  up("p");
  // The refused p never joined the capture, so its release ends nothing. The release of right alt
  // ends the capture with right alt alone.
  up("right alt");
  EXPECT_EQ(lines_of({"error", "config", "status"}),
            (std::vector<std::string>{
                R"({"type": "error", "message": "'p' is a typing key: press another one"})",
                R"({"type": "config", "hotkey": "right alt", "language": "auto", "chinese": "traditional", "ai": "off"})"}));
  EXPECT_EQ(engine->settings().hotkey, "right alt");
  // The new key works, the old one is an ordinary key now.
  events.clear();
  tap("right alt");
  EXPECT_EQ(lines_of({"status"}), (std::vector<std::string>{REC, HANDS}));
}

TEST_F(EngineTest, KeyCaptureEndsUnchangedOnEscAndIgnoresTheTalkKeyMeanwhile) {
  start();
  engine->handle_line(R"({"cmd": "capture-key"})");
  // During a capture the old talk key is only a key to capture, so it starts no recording.
  down("right ctrl");  // captured, not a recording
  events.clear();
  // Escape ends the capture and sends back the config with the old hotkey.
  down("esc");
  EXPECT_EQ(lines_of({"status", "config"}),
            (std::vector<std::string>{
                R"({"type": "config", "hotkey": "right ctrl", "language": "auto", "chinese": "traditional", "ai": "off"})"}));
  EXPECT_FALSE(probe().recording());
  EXPECT_EQ(engine->settings().hotkey, "right ctrl");
}

TEST_F(EngineTest, KeyCaptureOfTypingKeysAloneOnMac) {
  // On macOS typing keys may join a combination; alone they are refused on release.
  keyboard.fail_hook = false;
  start();
  // Reuse the same machine with the macOS rule by building a second engine.
  TearDown();
  EngineParts parts;
  parts.keyboard = &keyboard;
  parts.events = &events.writer;
  parts.is_language = test_language;
  parts.mic = mic;
  parts.mac = true;
  // Each load gets a new FakeSpeech named "mlx", and exit does nothing, so the test process
  // survives.
  parts.load_speech = [](const std::string&, const auto&, const auto&) {
    return LoadedSpeech{std::make_unique<FakeSpeech>(), "mlx"};
  };
  parts.exit = [](int) {};
  engine = std::make_unique<Engine>(Json::object(), std::move(parts));
  engine->start_up();
  events.clear();
  engine->handle_line(R"({"cmd": "capture-key"})");
  // On macOS the lone space is refused only when it is released. Alt held with p is then accepted
  // at the release of p.
  down("space");
  up("space");
  down("alt");
  down("p");
  up("p");
  EXPECT_EQ(lines_of({"error", "config"}),
            (std::vector<std::string>{
                R"({"type": "error", "message": "'space' types text: hold Option, Command or Control with it"})",
                R"({"type": "config", "hotkey": "alt+p", "language": "auto", "chinese": "traditional", "ai": "off"})"}));
}

TEST_F(EngineTest, MacWithoutInputMonitoringSaysSoAtStartUpAndAtCapture) {
  const std::string refused =
      R"({"type": "error", "message": "Tick Quibbet in System Settings > Privacy & Security > Input Monitoring so it can hear your talk key"})";
  const std::string config =
      R"({"type": "config", "hotkey": "right ctrl", "language": "auto", "chinese": "traditional", "ai": "off"})";
  mac = true;
  // The keyboard refuses input permission. The start-up error follows, but the hook is still
  // installed.
  keyboard.allow = false;
  start();
  EXPECT_TRUE(keyboard.hooked()) << "the hook stands, to work once the permission comes";
  EXPECT_EQ(lines_of({"error"}), std::vector<std::string>{refused});
  events.clear();
  engine->handle_line(R"({"cmd": "capture-key"})");
  // capture-key repeats the refusal and sends the unchanged config instead of starting a capture.
  EXPECT_EQ(lines_of({"error", "config"}), (std::vector<std::string>{refused, config}));
  // No capture runs: the talk key still records.
  tap("right ctrl");
  EXPECT_TRUE(probe().recording());

  // Granted later: capture works without a further word.
  keyboard.allow = true;
  events.clear();
  engine->handle_line(R"({"cmd": "capture-key"})");
  EXPECT_TRUE(events.lines().empty());
}

TEST_F(EngineTest, MacBackendIsToldEveryNewTalkKey) {
  mac = true;
  start(Json{{"hotkey", "alt+f9"}});
  engine->handle_line(R"({"cmd": "config", "hotkey": "Right Alt"})");
  engine->handle_line(R"({"cmd": "capture-key"})");
  down("alt");
  down("p");
  up("p");
  EXPECT_EQ(engine->settings().hotkey, "alt+p");
  // Every talk key is passed to the backend in order: the start-up one, the config one and the
  // captured one. The config value "Right Alt" arrives lower-cased.
  EXPECT_EQ(keyboard.combos(), (std::vector<std::string>{"alt+f9", "right alt", "alt+p"}));
}

TEST_F(EngineTest, EveryBackendIsToldTheTalkKeyAndWhenTheMicrophoneOpensAndCloses) {
  start();  // the default talk key is told too
  engine->handle_line(R"({"cmd": "config", "hotkey": "ctrl+f9"})");
  engine->handle_line(R"({"cmd": "config", "hotkey": "right ctrl"})");
  EXPECT_EQ(keyboard.combos(), (std::vector<std::string>{"right ctrl", "ctrl+f9", "right ctrl"}));

  tap("right ctrl");  // hands-free
  down("esc");        // thrown away
  up("esc");
  tap("right ctrl");  // again, ended by the next tap
  tap("right ctrl");
  // One true for each time the microphone opened and one false for each close. The recording
  // cancelled by escape counts as a close just like the finished one.
  EXPECT_EQ(keyboard.recordings(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(EngineTest, KeyCaptureWhereTheBackendHearsOnlyBoundKeysIsRefusedAtOnce) {
  start();
  // Once the backend refuses capture, capture-key answers at once with the backend's message and
  // the unchanged config.
  keyboard.refuse_capture("sway hears only bound keys");
  engine->handle_line(R"({"cmd": "capture-key"})");
  EXPECT_EQ(lines_of({"error", "config"}),
            (std::vector<std::string>{
                R"({"type": "error", "message": "sway hears only bound keys"})",
                R"({"type": "config", "hotkey": "right ctrl", "language": "auto", "chinese": "traditional", "ai": "off"})"}));
  // No capture runs: the talk key still records.
  tap("right ctrl");
  EXPECT_TRUE(probe().recording());
}

}  // namespace
}  // namespace quibbet::testing
