// The keyboard backend against a private headless sway: chords through its one virtual keyboard
// reach a focused Wayland client.
#include <gtest/gtest.h>

#include <memory>

#include "keys/keyboard.h"
#include "keys/session.h"
#include "sway/sway_harness.h"
#include "sway_fixture.h"

namespace quibbet {
namespace {

using testing::ClipboardOwner;
using testing::WaylandTextWindow;

class SwayKeyboardTest : public SwaySessionTest {
 protected:
  void SetUp() override {
    SwaySessionTest::SetUp();
    if (!IsSkipped()) {
      ASSERT_EQ(current_session(), Session::sway);
    }
  }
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
