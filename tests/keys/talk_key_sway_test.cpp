// The talk key heard on a private headless sway through the bindings the backend adds: a second
// virtual keyboard, as the user's, presses the keys.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "heard_keys.h"
#include "keys/keyboard.h"
#include "sway/sway_harness.h"
#include "sway_fixture.h"

namespace quibbet {
namespace {

using namespace std::chrono_literals;

// keyboard_ is the user's keyboard here; backend_ hears the talk key.
class SwayTalkKeyTest : public SwaySessionTest {
 protected:
  void TearDown() override {
    backend_.reset();
    SwaySessionTest::TearDown();
  }
  void start(const std::string& hotkey) {
    backend_ = Keyboard::Default();
    backend_->combo(hotkey);
    backend_->hook(heard_.callback());
  }
  // Whether sway still holds a binding: unbinding one it doesn't hold fails (and one it holds is
  // gone afterwards).
  bool bound(const std::string& flags, const std::string& keys) {
    try {
      sway_->swaymsg({"--", "unbindsym", flags, keys});
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  std::unique_ptr<Keyboard> backend_;
  Heard heard_;
};

TEST_F(SwayTalkKeyTest, TapShiftTapAndEscapeWhileRecordingAreHeard) {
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
  EXPECT_FALSE(bound("--no-repeat", "Escape"));

  // No other key can be heard, so the capture of a new talk key has to be refused.
  EXPECT_TRUE(backend_->capture_unavailable().has_value());
}

TEST_F(SwayTalkKeyTest, NewTalkKeyReplacesItsBindingsAndTheEndRemovesThem) {
  start("right ctrl");
  EXPECT_TRUE(
      bound("--release", "Shift+Control_R"));  // (and gone now: the backend's own unbinding fails quietly)
  backend_->combo("ctrl+f9");
  keyboard_->send("right ctrl");  // no longer the talk key
  keyboard_->send("ctrl+f9");
  EXPECT_EQ(heard_.wait(4), (Keys{"+ctrl", "+f9", "-f9", "-ctrl"}));
  EXPECT_FALSE(bound("--release", "Control_R"));
  EXPECT_FALSE(bound("--no-repeat", "Shift+Control_R"));

  backend_.reset();
  EXPECT_FALSE(bound("--no-repeat", "Ctrl+F9"));
  EXPECT_FALSE(bound("--release", "Ctrl+F9"));
  EXPECT_FALSE(bound("--release", "Shift+Ctrl+F9"));
}

TEST_F(SwayTalkKeyTest, ReleaseThatSwayNeverReportsIsDeliveredBeforeTheNextPress) {
  start("right ctrl");
  // Another key during the hold: sway runs no release binding for the talk key.
  keyboard_->send("right ctrl+a");
  keyboard_->send("right ctrl");
  EXPECT_EQ(heard_.wait(4), (Keys{"+right ctrl", "-right ctrl", "+right ctrl", "-right ctrl"}));
}

}  // namespace
}  // namespace quibbet
