// The GNOME backend against a private headless mutter: chords through its RemoteDesktop session reach
// a focused Wayland window, and `quibbet talk` requests are heard as taps of the talk key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "heard_keys.h"
#include "keys/keyboard.h"
#include "keys/session.h"
#include "keys/talk_socket.h"
#include "mutter/mutter_harness.h"
#include "sway/sway_harness.h"

namespace quibbet {
namespace {

using testing::MutterClipboardOwner;
using testing::MutterServer;
using testing::WaylandTextWindow;

class GnomeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MutterServer::unavailable()) GTEST_SKIP() << "mutter cannot run here: " << *why;
    mutter_ = std::make_unique<MutterServer>();
    ASSERT_EQ(current_session(), Session::gnome);
  }
  void TearDown() override {
    keyboard_.reset();
    mutter_.reset();
  }
  void start(const std::string& hotkey) {
    keyboard_ = Keyboard::Default();
    keyboard_->combo(hotkey);
    keyboard_->hook(heard_.callback());
  }
  std::string talk_path() { return mutter_->runtime_dir() + "/quibbet-talk"; }

  std::unique_ptr<MutterServer> mutter_;
  std::unique_ptr<Keyboard> keyboard_;
  Heard heard_;
};

TEST_F(GnomeSessionTest, PasteChordPastesTheClipboardIntoTheFocusedWaylandWindow) {
  WaylandTextWindow window("Notes");
  start("right ctrl");
  MutterClipboardOwner clipboard("Zoë in 北京");
  keyboard_->send("ctrl+v");
  EXPECT_TRUE(window.wait_text("Zoë in 北京")) << "the window holds \"" << window.last_text() << "\"";
  // A stuck Ctrl would turn the typed a into select-all; a bad part presses nothing, or Shift
  // left down would make the b a capital.
  EXPECT_THROW(keyboard_->send("shift+nosuchkey"), InvalidKeyName);
  keyboard_->send("a");
  keyboard_->send("b");
  EXPECT_TRUE(window.wait_text("Zoë in 北京ab")) << "the window holds \"" << window.last_text() << "\"";
  // Select-all, then a: the chord's Ctrl was held for the a and let go after it.
  keyboard_->send("ctrl+a");
  keyboard_->send("c");
  EXPECT_TRUE(window.wait_text("c")) << "the window holds \"" << window.last_text() << "\"";
}

TEST_F(GnomeSessionTest, TalkRequestsAreTapsOfTheTalkKeyAndCaptureIsRefused) {
  start("right ctrl");
  EXPECT_EQ(send_talk_request(talk_path(), TalkRequest::tap), std::nullopt);
  EXPECT_EQ(heard_.wait(2), (Keys{"+right ctrl", "-right ctrl"}));
  EXPECT_EQ(send_talk_request(talk_path(), TalkRequest::command), std::nullopt);
  EXPECT_EQ(heard_.wait(6),
            (Keys{"+right ctrl", "-right ctrl", "+shift", "+right ctrl", "-right ctrl", "-shift"}));

  // A new talk key is what the next tap stands for.
  keyboard_->combo("ctrl+f9");
  EXPECT_EQ(send_talk_request(talk_path(), TalkRequest::tap), std::nullopt);
  EXPECT_EQ(heard_.wait(10), (Keys{"+right ctrl", "-right ctrl", "+shift", "+right ctrl", "-right ctrl",
                                   "-shift", "+ctrl", "+f9", "-f9", "-ctrl"}));

  const auto why = keyboard_->capture_unavailable();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("quibbet talk"), std::string::npos) << *why;

  // The socket goes with the backend: the command then says that nothing runs.
  keyboard_.reset();
  const auto problem = send_talk_request(talk_path(), TalkRequest::tap);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("not running"), std::string::npos) << *problem;
}

}  // namespace
}  // namespace quibbet
