// A whole dictation on a private headless Wayland compositor (sway, KWin, mutter): the engine binary
// hears the talk key through the compositor (sway's bindings, KDE's global shortcuts) or, on GNOME,
// through the global shortcuts portal or `quibbet talk`, the scripted model hears the speech, and the
// paste lands in a focused Wayland window. The talk key is pressed by a keyboard of the test's own
// (sway's virtual keyboard, KWin's fake input), as a user's would; on GNOME the test runs the command
// a shortcut would run, or has a stand-in portal send its shortcut's signals.
#include <filesystem>
#include <thread>

#include "e2e_support.h"
#include "engine/engine_process.h"
#include "keys/keyboard.h"
#include "kwin/kwin_harness.h"
#include "mutter/mutter_harness.h"
#include "portal/shortcuts_portal.h"
#include "process/child.h"
#include "sway/sway_harness.h"

namespace quibbet::testing {
namespace {

const char* const SWAY_HEARD = " Renée flew to 北京.";

// The executable of a process as the kernel names it.
std::string executable_name(pid_t pid) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename().string();
}

// The parts of every compositor's suite; a suite's SetUp starts its compositor, then hook_user().
class WaylandDictation : public EngineE2E {
 protected:
  static void SetUpTestSuite() { set_up_parts(false, SWAY_HEARD); }

  void TearDown() override { user_.reset(); }
  void hook_user() {
    user_ = Keyboard::Default();
    user_->hook([](const KeyEvent&) {});  // names no talk key: it only presses keys
  }
  // The engine in the Wayland session only: no X display to fall back on.
  std::unique_ptr<ChildProcess> start_wayland_engine(const std::string& settings = "{}") {
    return start_engine(settings, {{"DISPLAY", ""}});
  }

  // Tap, speak, tap; Escape; the paste: the dictation lands in a focused Wayland window.
  void dictate_into_a_focused_window_and_cancel_with_escape();
  // capture-key is answered with the reason it can't work.
  void refuse_capture_key();

  std::unique_ptr<Keyboard> user_;
};

void WaylandDictation::dictate_into_a_focused_window_and_cancel_with_escape() {
  WaylandTextWindow window("Notes");
  auto engine = start_wayland_engine();

  // Tap, speak, tap: hands-free in between, then the text.
  user_->send("right ctrl");
  size_t at = expect_event(*engine, "status", "recording");
  at = expect_event(*engine, "status", "recording", at + 1);  // hands-free once the key is up
  ASSERT_LT(at, engine->lines().size());
  EXPECT_EQ(OJson::parse(engine->lines()[at])["detail"], "hands-free");
  pulse_->play_file(speech_wav_);
  user_->send("right ctrl");
  const size_t text_at = expect_event(*engine, "text", "", at);
  ASSERT_LT(text_at, engine->lines().size());
  const OJson text = OJson::parse(engine->lines()[text_at]);
  EXPECT_EQ(text["text"], "Renée flew to 北京.");
  EXPECT_EQ(text["app"], executable_name(window.pid()));
  at = expect_event(*engine, "status", "ready", text_at);

  // Escape while recording throws the recording away (and reaches no window).
  user_->send("right ctrl");
  at = expect_event(*engine, "status", "recording", at);
  user_->send("esc");
  at = expect_event(*engine, "status", "ready", at);
  ASSERT_LT(at, engine->lines().size());
  EXPECT_EQ(OJson::parse(engine->lines()[at])["detail"], "cancelled");

  // The shell's part: the text on the clipboard, then the engine's paste key into the Wayland window.
  ClipboardOwner clipboard(text["text"].get<std::string>());
  engine->write_line(R"({"cmd": "paste", "id": 1})");
  expect_event(*engine, "pasted", "", at);
  EXPECT_TRUE(window.wait_text("Renée flew to 北京.")) << "the window holds \"" << window.last_text() << "\"";
}

void WaylandDictation::refuse_capture_key() {
  auto engine = start_wayland_engine();
  const size_t begin = engine->lines().size();
  engine->write_line(R"({"cmd": "capture-key"})");
  const size_t error_at = expect_event(*engine, "error", "", begin);
  EXPECT_NE(engine->lines()[error_at].find("can't be captured"), std::string::npos)
      << engine->lines()[error_at];
  expect_event(*engine, "config", "", error_at);
}

class SwayDictation : public WaylandDictation {
 protected:
  void SetUp() override {
    if (auto why = SwayServer::unavailable()) GTEST_SKIP() << "sway cannot run here: " << *why;
    sway_ = std::make_unique<SwayServer>();
    hook_user();
  }
  void TearDown() override {
    WaylandDictation::TearDown();
    sway_.reset();
  }

  std::unique_ptr<SwayServer> sway_;
};

TEST_F(SwayDictation, TalkKeyTapsDictateIntoAFocusedWaylandWindowAndEscapeCancels) {
  dictate_into_a_focused_window_and_cancel_with_escape();
}

TEST_F(SwayDictation, CaptureKeyIsRefusedWithTheReason) { refuse_capture_key(); }

// KWin grants fake input and the window list to the engine and to this test (the user's keyboard).
class KWinDictation : public WaylandDictation {
 protected:
  void SetUp() override {
    if (auto why = KWinServer::unavailable()) GTEST_SKIP() << "KWin cannot run here: " << *why;
    kwin_ = std::make_unique<KWinServer>(std::vector<std::string>{
        std::filesystem::canonical(build_dir() + "/quibbet-engine").string(), KWinServer::this_program()});
    hook_user();
  }
  void TearDown() override {
    WaylandDictation::TearDown();
    kwin_.reset();
  }

  std::unique_ptr<KWinServer> kwin_;
};

TEST_F(KWinDictation, TalkKeyTapsDictateIntoAFocusedWaylandWindowAndEscapeCancels) {
  dictate_into_a_focused_window_and_cancel_with_escape();
}

TEST_F(KWinDictation, CaptureKeyIsRefusedWithTheReason) { refuse_capture_key(); }

// GNOME: the talk key is `quibbet talk`, which a custom keyboard shortcut runs; the keys go through the
// engine's RemoteDesktop session. mutter names no window in front, so the text names no application.
class GnomeDictation : public WaylandDictation {
 protected:
  void SetUp() override {
    if (auto why = MutterServer::unavailable()) GTEST_SKIP() << "mutter cannot run here: " << *why;
    mutter_ = std::make_unique<MutterServer>();
  }
  void TearDown() override {
    WaylandDictation::TearDown();
    mutter_.reset();
  }
  // `quibbet talk ARGS` as a shortcut runs it; its exit status and what it wrote.
  static std::pair<int, std::string> talk(const std::string& args = "") {
    const std::string output = child::run(
        {"sh", "-c", "\"$0\" talk " + args + " 2>&1; echo \"status=$?\"", build_dir() + "/quibbet"}, 10s);
    const size_t at = output.rfind("status=");
    return {std::stoi(output.substr(at + 7)), output.substr(0, at)};
  }

  // Whether the engine's standard error says `words` within 20 seconds.
  static bool says(ChildProcess& engine, const std::string& words) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine.err().find(words) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<MutterServer> mutter_;
};

TEST_F(GnomeDictation, TalkCommandTwiceAroundSpeechDictatesIntoAFocusedWaylandWindow) {
  WaylandTextWindow window("Notes");
  auto engine = start_wayland_engine();

  // The first run starts a recording, which goes on hands-free; the second ends it.
  EXPECT_EQ(talk(), std::make_pair(0, std::string()));
  size_t at = expect_event(*engine, "status", "recording");
  at = expect_event(*engine, "status", "recording", at + 1);
  ASSERT_LT(at, engine->lines().size());
  EXPECT_EQ(OJson::parse(engine->lines()[at])["detail"], "hands-free");
  pulse_->play_file(speech_wav_);
  EXPECT_EQ(talk(), std::make_pair(0, std::string()));
  const size_t text_at = expect_event(*engine, "text", "", at);
  ASSERT_LT(text_at, engine->lines().size());
  const OJson text = OJson::parse(engine->lines()[text_at]);
  EXPECT_EQ(text["text"], "Renée flew to 北京.");
  EXPECT_EQ(text["app"], "");
  at = expect_event(*engine, "status", "ready", text_at);

  // The shell's part: the text on the clipboard, then the engine's paste key into the Wayland window.
  MutterClipboardOwner clipboard(text["text"].get<std::string>());
  engine->write_line(R"({"cmd": "paste", "id": 1})");
  expect_event(*engine, "pasted", "", at);
  EXPECT_TRUE(window.wait_text("Renée flew to 北京.")) << "the window holds \"" << window.last_text() << "\"";

  // Without an engine the command says so, and a shortcut's error shows nowhere else.
  engine->write_line(R"({"cmd": "quit"})");
  ASSERT_TRUE(engine->wait_exit(30));
  const auto [status, said] = talk();
  EXPECT_EQ(status, 1) << said;
  EXPECT_NE(said.find("Quibbet is not running"), std::string::npos) << said;
  EXPECT_EQ(talk("--hold").first, 2);
}

// GNOME 48 and later: the talk key's shortcut of the global shortcuts portal goes down and up like a
// key. A tap starts a hands-free recording; a hold records while held and goes on hands-free when let go.
TEST_F(GnomeDictation, PortalShortcutTapAndHoldDictateIntoAFocusedWaylandWindow) {
  ShortcutsPortal portal;
  WaylandTextWindow window("Notes");
  auto engine = start_wayland_engine(R"({"hotkey": "ctrl+f9"})");
  const auto bound = portal.wait_call("BindShortcuts");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ((*bound)["shortcuts"].dump(),
            OJson::parse(R"([["talk", {"description": "Talk: dictate while held, or tap to start and stop",
                                       "preferred_trigger": "CTRL+F9"}],
                             ["command", {"description": "Talk with Shift: a spoken command",
                                          "preferred_trigger": "CTRL+SHIFT+F9"}]])")
                .dump());
  EXPECT_TRUE(says(*engine, "heard through the desktop's global shortcuts portal")) << engine->err();

  // A tap: hands-free once the shortcut is up; the next tap ends it.
  portal.send("activate", "talk");
  portal.send("deactivate", "talk");
  size_t at = expect_event(*engine, "status", "recording");
  at = expect_event(*engine, "status", "recording", at + 1);
  ASSERT_LT(at, engine->lines().size());
  EXPECT_EQ(OJson::parse(engine->lines()[at])["detail"], "hands-free");
  pulse_->play_file(speech_wav_);
  portal.send("activate", "talk");
  portal.send("deactivate", "talk");
  size_t text_at = expect_event(*engine, "text", "", at);
  ASSERT_LT(text_at, engine->lines().size());
  OJson text = OJson::parse(engine->lines()[text_at]);
  EXPECT_EQ(text["text"], "Renée flew to 北京.");
  at = expect_event(*engine, "status", "ready", text_at);

  // A hold: the speech while the shortcut is down, no hands-free before it comes up.
  portal.send("activate", "talk");
  at = expect_event(*engine, "status", "recording", at);
  ASSERT_LT(at, engine->lines().size());
  EXPECT_TRUE(OJson::parse(engine->lines()[at])["detail"].is_null()) << engine->lines()[at];
  pulse_->play_file(speech_wav_);
  for (size_t i = at + 1; i < engine->lines().size(); ++i) {
    EXPECT_EQ(engine->lines()[i].find("hands-free"), std::string::npos) << engine->lines()[i];
  }
  portal.send("deactivate", "talk");
  at = expect_event(*engine, "status", "recording", at + 1);
  ASSERT_LT(at, engine->lines().size());
  EXPECT_EQ(OJson::parse(engine->lines()[at])["detail"], "hands-free");
  portal.send("activate", "talk");
  portal.send("deactivate", "talk");
  text_at = expect_event(*engine, "text", "", at);
  ASSERT_LT(text_at, engine->lines().size());
  text = OJson::parse(engine->lines()[text_at]);
  EXPECT_EQ(text["text"], "Renée flew to 北京.");
  at = expect_event(*engine, "status", "ready", text_at);

  // The shell's part: the text on the clipboard, then the engine's paste key into the Wayland window.
  MutterClipboardOwner clipboard(text["text"].get<std::string>());
  engine->write_line(R"({"cmd": "paste", "id": 1})");
  expect_event(*engine, "pasted", "", at);
  EXPECT_TRUE(window.wait_text("Renée flew to 北京.")) << "the window holds \"" << window.last_text() << "\"";
}

// A portal that refuses the shortcuts (the person cancelled, or it failed) leaves `quibbet talk`, and
// the engine says so on standard error only.
TEST_F(GnomeDictation, PortalThatRefusesLeavesTheTalkCommandAndSaysSo) {
  for (const int code : {1, 2}) {
    SCOPED_TRACE("Response code " + std::to_string(code));
    ShortcutsPortal portal(code);
    auto engine = start_wayland_engine();
    ASSERT_TRUE(portal.wait_call("BindShortcuts").has_value());
    EXPECT_TRUE(says(*engine, std::string("global shortcuts portal refused the talk key (") +
                                  (code == 1 ? "the request was cancelled" : "the request failed") +
                                  "): the talk key is the command `quibbet talk`"))
        << engine->err();
    const size_t begin = engine->lines().size();
    EXPECT_EQ(talk(), std::make_pair(0, std::string()));
    expect_event(*engine, "status", "recording", begin);
    for (const auto& line : engine->lines()) EXPECT_EQ(line.find("portal"), std::string::npos) << line;
    engine->write_line(R"({"cmd": "quit"})");
    ASSERT_TRUE(engine->wait_exit(30));
  }
}

TEST_F(GnomeDictation, CaptureKeyIsRefusedWithTheReason) { refuse_capture_key(); }

}  // namespace
}  // namespace quibbet::testing
