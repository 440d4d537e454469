// An engine wired to fakes, started up, with helpers to press keys and read the events it wrote.
#pragma once

#include <gtest/gtest.h>

#include "fakes/engine_fakes.h"
#include "fakes/engine_probe.h"
#include "fakes/event_capture.h"
#include "fakes/fake_keyboard.h"
#include "fakes/pause.h"

namespace quibbet::testing {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  // Also used mid-test to drop one engine before building another. The fake recogniser
  // belongs to the engine once loaded, so the pointer is forgotten with it.
  void TearDown() override {
    app_pause.resume();
    events.hold.resume();
    if (speech) speech->release();
    ai->release_loads();
    engine.reset();
    speech = nullptr;
  }

  // Builds and starts the engine with these settings.
  void start(const Json& settings = Json::object()) {
    EngineParts parts;
    parts.keyboard = &keyboard;
    parts.events = &events.writer;
    parts.is_language = [this](const std::string& code) {
      if (on_language) on_language();
      return test_language(code);
    };
    parts.active_app = [this] {
      app_pause.point();
      return app;
    };
    parts.mask_menu = [this](const std::string& key) { masked.push_back(key); };
    parts.mic = mic;
    parts.mics = [](const std::string& want) {
      return MicReport{{"Test Mic", "Other Mic"}, want.empty() ? "Test Mic" : want, std::nullopt};
    };
    parts.load_speech = [this](const std::string& name, const auto&, const auto&) {
      loaded_name = name;
      LoadedSpeech l;
      l.model = std::unique_ptr<SpeechPort>(speech_owner.release());
      l.device = "cpu";
      return l;
    };
    parts.ai = ai;
    parts.clock = [this] {
      if (on_clock) on_clock();
      return now.load();
    };
    parts.sleep = [this](double s) { now = now + s; };
    parts.exit = [](int) { throw std::runtime_error("exit"); };
    parts.idle_period = idle_period;
    parts.ai_idle = 600;
    parts.mac = mac;
    engine = std::make_unique<Engine>(settings, std::move(parts));
    engine->start_up();
  }

  // The engine's inner state (the engine must have been started).
  EngineProbe probe() { return EngineProbe{*engine}; }

  void down(const std::string& key) { keyboard.press(key); }
  void up(const std::string& key) { keyboard.release(key); }
  void tap(const std::string& key) {
    down(key);
    up(key);
  }

  // The events of these types, as lines, in order.
  std::vector<std::string> lines_of(std::initializer_list<const char*> types) {
    std::vector<std::string> out;
    for (const auto& l : events.lines()) {
      const Json e = Json::parse(l);
      for (const char* t : types)
        if (e["type"] == t) out.push_back(l.substr(0, l.size() - 1));
    }
    return out;
  }
  bool wait_line(const std::string& line, double seconds = 10) {
    return events.wait_for([&](const Json& e) { return event_line(e) == line; }, seconds);
  }
  // Polls `done` until it holds; false after ten seconds.
  static bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (probe().loaders_idle() && probe().pending() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  FakeKeyboard keyboard;
  EventCapture events;
  std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
  std::unique_ptr<FakeSpeech> speech_owner = std::make_unique<FakeSpeech>();
  FakeSpeech* speech = speech_owner.get();
  std::shared_ptr<FakeAi> ai = std::make_shared<FakeAi>();
  AppIdentity app{"notepad", "Notes - Notepad"};
  std::atomic<double> now{1000.0};
  std::function<void()> on_clock;    // runs at every clock reading (set before start)
  std::function<void()> on_language;  // runs whenever a "language" setting's code is looked up
  double idle_period = 30.0;
  bool mac = false;
  Pause app_pause;                   // holds the key-hook thread in active_app() when armed
  std::vector<std::string> masked;  // keys that completed the talk key
  std::string loaded_name;
  std::unique_ptr<Engine> engine;
};

}  // namespace quibbet::testing
