// Decisions that read the engine's shared state and the events that announce them are one step with
// respect to the other threads. Each test holds one thread inside such a step and lets another
// thread try the competing step meanwhile: it must wait until the first step is complete.
#include <thread>
#include <utility>

#include "engine_fixture.h"
#include "text/words.h"

namespace quibbet::testing {
namespace {

const std::string AI_FALSE = R"({"type": "ai", "ready": false})";
const std::string AI_TRUE = R"({"type": "ai", "ready": true})";
const std::string READY = R"({"type": "status", "state": "ready"})";
const std::string REC = R"({"type": "status", "state": "recording", "detail": null})";

// How long the other thread gets to (wrongly) complete its step while the first one is held. Nothing
// can be awaited here: the test checks that something did not happen. A slow machine can only make
// the check pass where it should fail, never the reverse.
void let_other_thread_run() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// A key capture that ends (on the key-hook thread) while a config is being applied, between the
// config's reading of the settings and its publishing of them: the captured talk key stays, and
// the config's own change is made too.
TEST_F(EngineTest, AKeyCapturedWhileAConfigAppliesIsKept) {
  start();
  engine->handle_line(R"({"cmd": "capture-key"})");
  bool captured = false;
  on_language = [&] {
    if (std::exchange(captured, true)) return;
    std::thread key([&] {
      down("right alt");
      up("right alt");
    });
    key.join();
  };
  engine->handle_line(R"({"cmd": "config", "language": "de"})");
  ASSERT_TRUE(captured);
  EXPECT_EQ(engine->settings().hotkey, "right alt");
  EXPECT_EQ(engine->settings().language, "de");
  const auto configs = lines_of({"config"});
  ASSERT_FALSE(configs.empty());
  EXPECT_EQ(configs.back(), R"({"type": "config", "hotkey": "right alt", "language": "de", "chinese": "traditional", "ai": "off"})");
  // The captured key records.
  tap("right alt");
  EXPECT_TRUE(probe().recording());
}

TEST_F(EngineTest, ARecordingStartWaitsWhileTheWorkerAnnouncesReady) {
  start();
  speech->hold = true;
  tap("right ctrl");
  tap("right ctrl");
  events.hold_at(READY);
  speech->release();
  ASSERT_TRUE(events.hold.wait_held());  // the worker decided "ready" and is writing it
  std::thread key([&] { down("right ctrl"); });
  let_other_thread_run();
  EXPECT_FALSE(probe().recording()) << "a recording started between the worker's check and its event";
  events.hold.resume();
  key.join();
  EXPECT_TRUE(probe().recording());
  const auto status = lines_of({"status"});
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(status.end() - 2, status.end()), (std::vector<std::string>{READY, REC}));
}

TEST_F(EngineTest, TierSwitchWaitsWhileALoadAnnouncesReady) {
  ai->hold_loads = true;
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(ai->wait_loads(1));
  events.hold_at(AI_TRUE);
  ai->release_loads();
  ASSERT_TRUE(events.hold.wait_held());  // the loader found the tier unchanged and is announcing it
  std::thread main([&] { engine->handle_line(R"({"cmd": "config", "ai": "off"})"); });
  let_other_thread_run();
  EXPECT_EQ(std::string(tier_name(engine->settings().ai)), "light") << "the tier changed between the loader's check and its event";
  events.hold.resume();
  main.join();
  ASSERT_TRUE(wait_idle());
  // The switch came after the announcement, so it took the model away again.
  EXPECT_EQ(std::string(tier_name(engine->settings().ai)), "off");
  EXPECT_FALSE(probe().ai_ready());
  EXPECT_EQ(ai->get(&FakeAi::unloads), std::vector<std::string>{"quibbet-polish"});
  EXPECT_EQ(lines_of({"ai"}), (std::vector<std::string>{AI_FALSE, AI_TRUE, AI_FALSE}));
}

TEST_F(EngineTest, RecordingStartWaitsForATierSwitchAndLoadsForTheNewTier) {
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(AI_TRUE));
  ASSERT_TRUE(wait_idle());
  events.hold_at(AI_FALSE);
  std::thread main([&] { engine->handle_line(R"({"cmd": "config", "ai": "off"})"); });
  ASSERT_TRUE(events.hold.wait_held());  // the tier is "off" and the switch is being announced
  std::thread key([&] { down("right ctrl"); });
  let_other_thread_run();
  EXPECT_FALSE(probe().recording()) << "a recording started in the middle of the tier switch";
  events.hold.resume();
  main.join();
  key.join();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(probe().recording());
  // The recording start saw the tier "off": it loaded the fix model, no polish model.
  EXPECT_EQ(ai->get(&FakeAi::loads),
            (std::vector<std::string>{"qwen/qwen3-1.7b|quibbet-polish|max|qwen/qwen3-1.7b",
                                      "qwen2.5-0.5b-instruct|quibbet-fix|off|https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF"}));
  EXPECT_FALSE(probe().ai_ready());
}

TEST_F(EngineTest, NewTalkKeyStartsWithNothingHeldWhileAKeyEventIsInFlight) {
  // The key-hook thread is held where its key event reads the clock.
  Pause key_event;
  std::atomic<std::thread::id> key_thread{};
  on_clock = [&] {
    if (std::this_thread::get_id() == key_thread.load()) key_event.point();
  };
  start(Json{{"hotkey", "ctrl+alt"}});
  key_event.arm();
  std::thread key([&] {
    key_thread = std::this_thread::get_id();
    down("ctrl");
  });
  ASSERT_TRUE(key_event.wait_held());  // "ctrl" down is being handled under the old talk key
  std::thread main([&] { engine->handle_line(R"({"cmd": "config", "hotkey": "ctrl+f9"})"); });
  let_other_thread_run();
  EXPECT_EQ(engine->settings().hotkey, "ctrl+alt") << "the talk key changed in the middle of a key event";
  key_event.resume();
  key.join();
  main.join();
  EXPECT_EQ(engine->settings().hotkey, "ctrl+f9");
  // "ctrl" went down before the new talk key existed: F9 alone does not complete it.
  down("f9");
  EXPECT_FALSE(probe().recording());
  EXPECT_TRUE(mic->starts.empty());
}

}  // namespace
}  // namespace quibbet::testing
