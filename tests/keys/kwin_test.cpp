// The KDE backends against a private headless KWin: chords through fake input reach a focused
// Wayland window, the foreground application comes from plasma window management, and a program
// without KWin's grant is told what is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "heard_keys.h"
#include "keys/foreground.h"
#include "keys/keyboard.h"
#include "keys/session.h"
#include "kwin/kwin_harness.h"
#include "sway/sway_harness.h"

namespace quibbet {

void PrintTo(const AppIdentity& app, std::ostream* out) {
  *out << "{exe \"" << app.exe << "\", title \"" << app.title << "\"}";
}

namespace {

using testing::ClipboardOwner;
using testing::KWinServer;
using testing::WaylandTextWindow;

// The executable of a process as the kernel names it, read independently of the code under test.
std::string executable_name(pid_t pid) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename().string();
}

// KWin with this test program granted fake input and the window list, and the keyboard backend as
// the engine makes it. Skips, with the reason, where KWin cannot run.
class KWinSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = KWinServer::unavailable()) GTEST_SKIP() << "KWin cannot run here: " << *why;
    kwin_ = std::make_unique<KWinServer>(std::vector<std::string>{KWinServer::this_program()});
    ASSERT_EQ(current_session(), Session::kwin);
    keyboard_ = Keyboard::Default();
    keyboard_->hook([](const KeyEvent&) {});
  }
  void TearDown() override {
    keyboard_.reset();
    kwin_.reset();
  }

  std::unique_ptr<KWinServer> kwin_;
  std::unique_ptr<Keyboard> keyboard_;
};

TEST_F(KWinSessionTest, PasteChordPastesTheClipboardIntoTheFocusedWaylandWindow) {
  WaylandTextWindow window("Notes");
  ClipboardOwner clipboard("Zoë in 北京");
  keyboard_->send("ctrl+v");
  EXPECT_TRUE(window.wait_text("Zoë in 北京")) << "the window holds \"" << window.last_text() << "\"";
  // A stuck Ctrl would turn the typed a into select-all; a bad part presses nothing, or Shift
  // left down would make the b a capital.
  EXPECT_THROW(keyboard_->send("shift+nosuchkey"), InvalidKeyName);
  keyboard_->send("a");
  keyboard_->send("b");
  EXPECT_TRUE(window.wait_text("Zoë in 北京ab")) << "the window holds \"" << window.last_text() << "\"";
}

TEST_F(KWinSessionTest, ForegroundIsTheActiveWindowsExecutableAndTitleAndFollowsTheFocus) {
  WaylandTextWindow first("Notes — draft 2");
  const AppIdentity expected_first{executable_name(first.pid()), "Notes — draft 2"};
  ASSERT_FALSE(expected_first.exe.empty());
  EXPECT_EQ(foreground_app(), expected_first);

  WaylandTextWindow second("北京 notes");
  EXPECT_EQ(foreground_app(), (AppIdentity{executable_name(second.pid()), "北京 notes"}));

  // Typed into the window in front, so the foreground and the keys agree.
  keyboard_->send("b");
  EXPECT_TRUE(second.wait_text("b")) << "the window holds \"" << second.last_text() << "\"";
}

// keyboard_ is the user's keyboard here; backend_ hears the talk key through kglobalaccel.
class KWinTalkKeyTest : public KWinSessionTest {
 protected:
  void TearDown() override {
    backend_.reset();
    KWinSessionTest::TearDown();
  }
  void start(const std::string& hotkey) {
    backend_ = Keyboard::Default();
    backend_->combo(hotkey);
    backend_->hook(heard_.callback());
  }

  std::unique_ptr<Keyboard> backend_;
  Heard heard_;
};

TEST_F(KWinTalkKeyTest, TapShiftTapAndEscapeWhileRecordingAreHeard) {
  start("right ctrl");
  keyboard_->send("right ctrl");
  EXPECT_EQ(heard_.wait(2), (Keys{"+right ctrl", "-right ctrl"}));

  // Shift with the talk key: a spoken command, as on X11.
  keyboard_->send("shift+right ctrl");
  EXPECT_EQ(heard_.wait(6),
            (Keys{"+right ctrl", "-right ctrl", "+shift", "+right ctrl", "-right ctrl", "-shift"}));

  // Escape belongs to the applications until a recording starts; then it is heard.
  keyboard_->send("esc");
  backend_->recording(true);
  keyboard_->send("esc");
  backend_->recording(false);
  keyboard_->send("esc");
  keyboard_->send("right ctrl");
  EXPECT_EQ(heard_.wait(10), (Keys{"+right ctrl", "-right ctrl", "+shift", "+right ctrl", "-right ctrl",
                                   "-shift", "+esc", "-esc", "+right ctrl", "-right ctrl"}));

  // No other key can be heard, so the capture of a new talk key has to be refused.
  EXPECT_TRUE(backend_->capture_unavailable().has_value());
}

TEST_F(KWinTalkKeyTest, NewTalkKeyReplacesTheOldAndReachesNoWindow) {
  WaylandTextWindow window("Notes");
  start("right ctrl");
  backend_->combo("ctrl+f9");
  keyboard_->send("right ctrl");  // no longer the talk key
  keyboard_->send("ctrl+f9");
  EXPECT_EQ(heard_.wait(4), (Keys{"+ctrl", "+f9", "-f9", "-ctrl"}));
  backend_->combo("x");
  keyboard_->send("ctrl+f9");
  keyboard_->send("x");
  keyboard_->send("shift+x");
  EXPECT_EQ(heard_.wait(10), (Keys{"+ctrl", "+f9", "-f9", "-ctrl", "+x", "-x", "+shift", "+x", "-x", "-shift"}));

  // KWin swallows the keys of its shortcuts: the window saw none of the x's. Once the backend is
  // gone, the key is the window's again.
  backend_.reset();
  keyboard_->send("x");
  EXPECT_TRUE(window.wait_text("x")) << "the window holds \"" << window.last_text() << "\"";
}

TEST(KWinWithoutGrant, KeyboardSaysWhichDesktopEntryIsMissingAndForegroundIsEmpty) {
  if (auto why = KWinServer::unavailable()) GTEST_SKIP() << "KWin cannot run here: " << *why;
  KWinServer kwin({});
  ASSERT_EQ(current_session(), Session::kwin);
  auto keyboard = Keyboard::Default();
  try {
    keyboard->hook([](const KeyEvent&) {});
    FAIL() << "hooked without fake input";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(KWinServer::this_program()), std::string::npos) << message;
    EXPECT_NE(message.find("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input"), std::string::npos) << message;
  }
  WaylandTextWindow window("Notes");
  EXPECT_EQ(foreground_app(), AppIdentity{});
}

}  // namespace
}  // namespace quibbet
