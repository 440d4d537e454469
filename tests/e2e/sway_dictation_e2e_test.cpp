// A whole dictation on a private headless sway: the engine binary hears the talk key through its sway
// bindings, the scripted model hears the speech, and the paste lands in a focused Wayland window.
// The talk key is pressed by a virtual keyboard of the test's own, as a user's keyboard would.
#include <filesystem>

#include "e2e_support.h"
#include "keys/keyboard.h"
#include "sway/sway_harness.h"

namespace quibbet::testing {
namespace {

const char* const SWAY_HEARD = " Renée flew to 北京.";

// The executable of a process as the kernel names it.
std::string executable_name(pid_t pid) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename().string();
}

class SwayDictation : public EngineE2E {
 protected:
  static void SetUpTestSuite() { set_up_parts(false, SWAY_HEARD); }

  void SetUp() override {
    if (auto why = SwayServer::unavailable()) GTEST_SKIP() << "sway cannot run here: " << *why;
    sway_ = std::make_unique<SwayServer>();
    user_ = Keyboard::Default();
    user_->hook([](const KeyEvent&) {});  // binds nothing: it only presses keys
  }
  void TearDown() override {
    user_.reset();
    sway_.reset();
  }
  // The engine in the sway session only: no X display to fall back on.
  std::unique_ptr<ChildProcess> start_sway_engine() { return start_engine("{}", {{"DISPLAY", ""}}); }

  std::unique_ptr<SwayServer> sway_;
  std::unique_ptr<Keyboard> user_;
};

TEST_F(SwayDictation, TalkKeyTapsDictateIntoAFocusedWaylandWindowAndEscapeCancels) {
  WaylandTextWindow window("Notes");
  auto engine = start_sway_engine();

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

TEST_F(SwayDictation, CaptureKeyIsRefusedWithTheReason) {
  auto engine = start_sway_engine();
  const size_t begin = engine->lines().size();
  engine->write_line(R"({"cmd": "capture-key"})");
  const size_t error_at = expect_event(*engine, "error", "", begin);
  EXPECT_NE(engine->lines()[error_at].find("can't be captured"), std::string::npos)
      << engine->lines()[error_at];
  expect_event(*engine, "config", "", error_at);
}

}  // namespace
}  // namespace quibbet::testing
