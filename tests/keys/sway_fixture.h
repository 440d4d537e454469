// The fixture of the tests against a private headless sway: the compositor, and one virtual keyboard
// on its seat (a headless seat has none, and a window gets no keyboard focus without one). Skips,
// with the reason, where sway cannot run.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "keys/keyboard.h"
#include "sway/sway_harness.h"

namespace quibbet {

class SwaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::SwayServer::unavailable()) GTEST_SKIP() << "sway cannot run here: " << *why;
    sway_ = std::make_unique<testing::SwayServer>();
    keyboard_ = Keyboard::Default();
    keyboard_->hook([](const KeyEvent&) {});  // no talk key named: it binds nothing
  }
  void TearDown() override {
    keyboard_.reset();
    sway_.reset();
  }

  std::unique_ptr<testing::SwayServer> sway_;
  std::unique_ptr<Keyboard> keyboard_;  // the backend as the engine makes it
};

}  // namespace quibbet
