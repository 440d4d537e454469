// Loading, switching and unloading the local AI models as the tier changes and time passes.
#include "engine_fixture.h"

namespace quibbet::testing {
namespace {

// Drives the engine through EngineTest's fake AI and fake speech to check how the local models
// load, switch and unload as the "ai" tier changes, either in the start-up settings or through
// config commands, and as the test's clock moves on. Each test reads the emitted event lines,
// often filtered by type with lines_of. It also reads the FakeAi's recorded loads and unloads, and
// the probe() flags. Loads can finish on their own thread, so tests wait with wait_line or
// wait_idle before they look.
const std::string AI_FALSE = R"({"type": "ai", "ready": false})";
const std::string AI_TRUE = R"({"type": "ai", "ready": true})";

TEST_F(EngineTest, TierOnTheCommandLineAnnouncesFirstThenLoads) {
  ai->progress_text = "downloading qwen/qwen3-1.7b…";
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(AI_TRUE));
  const auto lines = events.lines();
  // The bare not-ready announcement comes first, before any load progress; the second line already
  // carries "loading".
  EXPECT_EQ(lines[0], AI_FALSE + "\n");
  EXPECT_NE(lines[1].find("\"loading\""), std::string::npos);
  // The fake's progress_text surfaces as the detail of a not-ready ai event between the two bare
  // announcements.
  EXPECT_EQ(lines_of({"ai"}), (std::vector<std::string>{
                                  AI_FALSE, R"({"type": "ai", "ready": false, "detail": "downloading qwen/qwen3-1.7b…"})",
                                  AI_TRUE}));
  // A load record joins four fields with "|": the light tier loads qwen/qwen3-1.7b under the
  // polish identifier.
  EXPECT_EQ(ai->get(&FakeAi::loads), std::vector<std::string>{"qwen/qwen3-1.7b|quibbet-polish|max|qwen/qwen3-1.7b"});
}

TEST_F(EngineTest, FailedLoadIsNotRetriedUntilTheTierChanges) {
  ai->load_failures["quibbet-polish"] = "AI polish needs LM Studio; using plain cleanup";
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(R"({"type": "error", "message": "AI polish needs LM Studio; using plain cleanup"})"));
  ASSERT_TRUE(wait_idle());
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_idle());
  // A whole dictation ran after the failure, yet the count is still 1, so the dictation did not
  // retry the failed load.
  EXPECT_EQ(ai->get(&FakeAi::loads).size(), 1u);
  EXPECT_TRUE(probe().ai_failed());

  events.clear();
  ai->load_failures.clear();
  // A tier change clears the failure, and the named model then fills both the first and the last
  // field of the load record.
  engine->handle_line(R"({"cmd": "config", "ai": "full", "aiModel": "my/model"})");
  ASSERT_TRUE(wait_line(AI_TRUE));
  // The dictation's own "ready" may still land after the clear: look only at the AI and config answers.
  const auto answers = lines_of({"ai", "config"});
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], AI_FALSE);  // before the config answer
  EXPECT_EQ(ai->get(&FakeAi::loads).back(), "my/model|quibbet-polish|max|my/model");
}

TEST_F(EngineTest, ALoadThatThrowsIsAFailureAndATierChangeLoadsAgain) {
  ai->throw_loads = true;
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(R"({"type": "error", "message": "LM Studio could not load 'qwen/qwen3-1.7b'; using plain cleanup"})"));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(probe().ai_failed());
  {
    // throw_loads is changed under the fake's own mutex.
    std::lock_guard<std::mutex> lock(ai->mu);
    ai->throw_loads = false;
  }
  engine->handle_line(R"({"cmd": "config", "ai": "full"})");
  ASSERT_TRUE(wait_line(AI_TRUE)) << "the failed loader left its loading flag set";
  EXPECT_EQ(ai->get(&FakeAi::loads).size(), 2u);
}

TEST_F(EngineTest, FailedFixModelIsNeverTriedAgain) {
  // The fixture is reset by hand for each round: TearDown, fresh fakes, then start().
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "ensure_model throws" : "ensure_model fails");
    TearDown();
    events.clear();
    ai = std::make_shared<FakeAi>();
    speech_owner = std::make_unique<FakeSpeech>();
    speech = speech_owner.get();
    if (throws) ai->throw_loads = true; else ai->load_failures["quibbet-fix"] = "LM Studio could not load it";
    start();
    ASSERT_TRUE(ai->wait_loads(1));
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(probe().fix_failed());
    EXPECT_TRUE(lines_of({"error", "ai"}).empty()) << "a fix model failure is silent";
    tap("right ctrl");
    tap("right ctrl");
    ASSERT_TRUE(wait_idle());
    engine->handle_line(R"({"cmd": "config", "ai": "light"})");
    ASSERT_TRUE(wait_idle());
    engine->handle_line(R"({"cmd": "config", "ai": "off"})");
    tap("right ctrl");
    tap("right ctrl");
    // Neither the change to light and back to off nor a second dictation leads to a new try of the
    // fix model.
    ASSERT_TRUE(wait_idle());
    std::vector<std::string> fix_loads;
    for (const auto& l : ai->get(&FakeAi::loads))
      if (l.find("|quibbet-fix|") != std::string::npos) fix_loads.push_back(l);
    EXPECT_EQ(fix_loads.size(), 1u);
  }
}

TEST_F(EngineTest, TierChangeDuringALoadReloadsForTheNewTier) {
  ai->hold_loads = true;
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(ai->wait_loads(1));
  events.clear();
  engine->handle_line(R"({"cmd": "config", "ai": "full"})");
  // A tier change during a held load answers at once with not-ready, and the held light load
  // finishes unreported.
  EXPECT_EQ(lines_of({"ai"}), std::vector<std::string>{AI_FALSE});
  ai->release_loads();
  ASSERT_TRUE(wait_line(AI_TRUE));
  ASSERT_TRUE(wait_idle());
  // The light load's polish model, released after the change, is unloaded before the full tier
  // loads.
  EXPECT_EQ(ai->get(&FakeAi::unloads), std::vector<std::string>{"quibbet-polish"});
  EXPECT_EQ(ai->get(&FakeAi::loads).back(), "qwen/qwen3-4b-2507|quibbet-polish|max|qwen/qwen3-4b-2507");
  EXPECT_EQ(lines_of({"ai"}), (std::vector<std::string>{AI_FALSE, AI_TRUE}));  // only the "full" load reports
}

TEST_F(EngineTest, SwitchingOffDuringALoadUnloadsAndFixWaitsForARecording) {
  ai->hold_loads = true;
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(ai->wait_loads(1));
  engine->handle_line(R"({"cmd": "config", "ai": "off"})");
  ai->release_loads();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(ai->get(&FakeAi::unloads), std::vector<std::string>{"quibbet-polish"});
  EXPECT_EQ(ai->get(&FakeAi::loads).size(), 1u);
  EXPECT_TRUE(lines_of({"error"}).empty());
  tap("right ctrl");
  // With the tier off, the fix model is not loaded at the change but at the next recording start.
  ASSERT_TRUE(ai->wait_loads(2));
  EXPECT_EQ(ai->get(&FakeAi::loads).back(),
            "qwen2.5-0.5b-instruct|quibbet-fix|off|https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF");
}

TEST_F(EngineTest, SwitchingOnUnloadsTheFixModel) {
  start();
  ASSERT_TRUE(ai->wait_loads(1));
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(probe().fix_ready());
  events.clear();
  engine->handle_line(R"({"cmd": "config", "ai": "light"})");
  ASSERT_TRUE(wait_line(AI_TRUE));
  EXPECT_EQ(ai->get(&FakeAi::unloads), std::vector<std::string>{"quibbet-fix"});
  EXPECT_FALSE(probe().fix_ready());
  // The tier change is announced before the config answer; the new load may finish on its own thread
  // at any time after that.
  EXPECT_EQ(events.lines()[0], AI_FALSE + "\n");
  std::vector<std::string> rest;
  // Only the first 18 characters, the type prefix, are compared, so details don't matter; AI_TRUE
  // is dropped because it may land before or after the config answer.
  for (const auto& l : lines_of({"ai", "config"})) if (l != AI_TRUE) rest.push_back(l.substr(0, 18));
  EXPECT_EQ(rest, (std::vector<std::string>{AI_FALSE.substr(0, 18), R"({"type": "config",)"}));
}

TEST_F(EngineTest, StartUpOffUnloadsAnEarlierRunsPolishModel) {
  // A polish model still loaded from an earlier run is unloaded silently when the engine starts
  // with the AI off.
  ai->loaded_idents.insert("quibbet-polish");
  start();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(ai->get(&FakeAi::unloads), std::vector<std::string>{"quibbet-polish"});
  EXPECT_TRUE(probe().fix_ready());
  EXPECT_TRUE(lines_of({"ai", "error"}).empty());
}

TEST_F(EngineTest, IdleWatcherUnloadsOnlyWhenNothingIsPending) {
  // A tiny idle_period lets the watcher run many rounds during the short sleeps below.
  idle_period = 0.005;
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(AI_TRUE));
  // A job in progress keeps the models however long it takes.
  speech->hold = true;
  tap("right ctrl");
  tap("right ctrl");
  // The clock jumps 700 past the load, which is enough to unload an idle model but not one whose
  // job is still held.
  now = now + 700;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several watcher rounds
  EXPECT_TRUE(probe().ai_ready());
  events.clear();
  speech->release();
  // Once the job is released, the watcher unloads the model and announces it not ready.
  ASSERT_TRUE(wait_line(AI_FALSE));
  EXPECT_FALSE(probe().ai_ready());
  EXPECT_EQ(ai->get(&FakeAi::unloads), std::vector<std::string>{"quibbet-polish"});
  // Nothing ready: the watcher stays silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Only that one announcement: with nothing loaded, later rounds emit nothing.
  EXPECT_EQ(lines_of({"ai"}).size(), 1u);
  // The next recording start loads it again.
  tap("right ctrl");
  ASSERT_TRUE(wait_line(AI_TRUE));
}

TEST_F(EngineTest, NotIdleWithinTheInterval) {
  idle_period = 0.005;
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(AI_TRUE));
  // 599 keeps the models, where the 700 of the test above unloaded them once the job was done.
  now = now + 599;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(probe().ai_ready());
}

}  // namespace
}  // namespace quibbet::testing
