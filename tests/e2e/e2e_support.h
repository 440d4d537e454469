// The whole engine binary as the desktop shell runs it, on real parts: a private X display with a
// window manager, a PulseAudio null sink as the microphone, a synthetic Whisper model that "hears" a
// scripted text, and the LM Studio stand-in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine_process.h"
#include "pulse/pulse_server.h"
#include "x11/x11_harness.h"

namespace quibbet::testing {

// What the scripted model hears, whatever is said.
inline const char* const HEARD = " Um, so the the meeting is at three, no wait, I mean four.";

class EngineE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_up_parts(true, HEARD); }
  static void TearDownTestSuite();
  // The suite's parts: PulseAudio, the scripted model that hears `heard` and the speech to play;
  // the X display too when `x_display` (a suite on another desktop starts its own).
  static void set_up_parts(bool x_display, const char* heard);

  // Starts the engine with these settings and waits for "ready"; fails the test when it doesn't come.
  // `program`: another copy of the engine binary (default: the build's).
  std::unique_ptr<ChildProcess> start_engine(const std::string& settings = "{}",
                                             std::map<std::string, std::string> env = {},
                                             const std::string& program = "", double ready_seconds = 120);
  // The stand-in LM Studio for this test (started on first use), its base address.
  std::string start_lmstudio();
  // The stand-in answers every chat request with this text.
  void script_chat(const std::string& answer);
  std::map<std::string, std::string> engine_env();

  // Key presses by key code, anywhere on the display.
  static void key_down(const std::string& keysym);
  static void key_up(const std::string& keysym);
  static void tap(const std::string& keysym);

  // Waits for an event line of this type (and state) after line `from`; returns its index.
  static size_t expect_event(ChildProcess& engine, const std::string& type, const std::string& state = "",
                             size_t from = 0, double seconds = 60);

  // A GTK text window (tests/support/text_window.py) in front on the X display, holding `text`
  // (all of it selected when `select_all`); throws std::runtime_error when it doesn't open or
  // doesn't come to the front.
  static std::unique_ptr<ChildProcess> open_text_window(const std::string& text = "", bool select_all = false);
  // The text window's text as it last reported it.
  static std::string window_text(ChildProcess& window);

  static std::filesystem::path dir_;
  static std::unique_ptr<XDisplayServer> display_;
  static std::unique_ptr<PulseServer> pulse_;
  static std::string speech_wav_;
  std::filesystem::path home_;
  std::unique_ptr<ChildProcess> lmstudio_;
  std::string api_;
};

}  // namespace quibbet::testing
