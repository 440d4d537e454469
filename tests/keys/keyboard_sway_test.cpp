// The keyboard backend against a private headless sway: chords through its one virtual keyboard
// reach a focused Wayland client.
#include <gtest/gtest.h>

#include <memory>

#include "keys/keyboard.h"
#include "keys/session.h"
#include "sway/sway_harness.h"

namespace quibbet {
namespace {

using testing::ClipboardOwner;
using testing::SwayServer;
using testing::WaylandTextWindow;

class SwayKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SwayServer::unavailable()) GTEST_SKIP() << "sway cannot run here: " << *why;
    sway_ = std::make_unique<SwayServer>();
    ASSERT_EQ(current_session(), Session::sway);
    keyboard_ = Keyboard::Default();
    keyboard_->hook([](const KeyEvent&) {});
  }
  void TearDown() override {
    keyboard_.reset();
    sway_.reset();
  }

  std::unique_ptr<SwayServer> sway_;
  std::unique_ptr<Keyboard> keyboard_;
};

TEST_F(SwayKeyboardTest, PasteChordPastesTheClipboardIntoTheFocusedWaylandWindow) {
  WaylandTextWindow window("Notes");
  ClipboardOwner clipboard("Zoë in 北京");
  keyboard_->send("ctrl+v");
  EXPECT_TRUE(window.wait_text("Zoë in 北京")) << "the window holds \"" << window.last_text() << "\"";
  // The same keyboard again: a second chord lands too, with no modifier left held in between
  // (a stuck Ctrl would turn the typed a into select-all).
  keyboard_->send("ctrl+v");
  EXPECT_TRUE(window.wait_text("Zoë in 北京Zoë in 北京")) << "the window holds \"" << window.last_text() << "\"";
  keyboard_->send("a");
  EXPECT_TRUE(window.wait_text("Zoë in 北京Zoë in 北京a")) << "the window holds \"" << window.last_text() << "\"";
}

TEST_F(SwayKeyboardTest, UnknownKeyIsRefusedBeforeAnyKeyIsPressed) {
  WaylandTextWindow window("Notes");
  EXPECT_THROW(keyboard_->send("shift+nosuchkey"), InvalidKeyName);
  EXPECT_THROW(keyboard_->key_to_scan_codes("nosuchkey"), InvalidKeyName);
  // Had Shift been pressed and left down, this would type a capital B.
  keyboard_->send("b");
  EXPECT_TRUE(window.wait_text("b")) << "the window holds \"" << window.last_text() << "\"";
}

}  // namespace
}  // namespace quibbet
