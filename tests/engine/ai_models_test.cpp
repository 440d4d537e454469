// The AI models' lifecycle as a table: each row is a script of engine steps (settings, start-up,
// recordings, idle looks, the clock) and of spawned bodies run one at a time, in the order spawned, on
// the test's thread. What the AI server was asked, the announcements and the slots' states follow.
#include "engine/ai_models.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "fakes/event_capture.h"

namespace quibbet {
namespace {

// An AI server that answers at once and logs every lifecycle call in order.
class LoggingAi : public AiPort {
 public:
  // The call is logged before the answer is chosen, so loads that throw or fail still appear in
  // calls. Failure is chosen by request.ident, while the message names request.model, as the
  // failed-load row's error shows.
  Status ensure_model(const ModelRequest& request, const Progress&) override {
    calls.push_back("load " + request.model);
    if (throws) throw std::runtime_error("out of memory");
    return failing.count(request.ident) ? Status::failed("no " + request.model) : Status::ok();
  }
  // This always answers false, so start-up's look for an earlier run's polish model finds nothing
  // to unload. In the rows that hold ASK_POLISH, no unload follows it.
  bool loaded(const std::string& ident) override {
    calls.push_back("loaded? " + ident);
    return false;
  }
  void unload(const std::string& ident) override { calls.push_back("unload " + ident); }
  // The text calls answer nothing; the table checks only the lifecycle calls.
  std::optional<std::string> polish(const std::string&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::optional<std::string> fix(const std::string&) override { return std::nullopt; }
  std::optional<std::string> rewrite(const std::string&, const std::string&) override { return std::nullopt; }

  std::vector<std::string> calls;
  std::set<std::string> failing;  // idents whose loads fail
  bool throws = false;
};

// These strings must match the prefixes LoggingAi writes ("load ", "unload ", "loaded? ") exactly,
// because rows compare calls as whole strings.
const std::string LOAD_LIGHT = "load qwen/qwen3-1.7b";
const std::string LOAD_FULL = "load qwen/qwen3-4b-2507";
const std::string LOAD_FIX = "load qwen2.5-0.5b-instruct";
const std::string UNLOAD_POLISH = "unload quibbet-polish";
const std::string UNLOAD_FIX = "unload quibbet-fix";
const std::string ASK_POLISH = "loaded? quibbet-polish";

using S = SlotState;

// Each row is one scenario: its steps play in order, then the end states, the full list of server
// calls and the announcements are compared.
struct Row {
  const char* name;
  // "light" / "full" / "off": a settings change to that tier; "model:NAME": the full tier's model;
  // "start": start-up; "record": a recording starts; "idle" / "idle-busy": the idle watcher looks
  // (with a job pending); "+N": N seconds pass; "run": the oldest spawned body runs; "run-all": every
  // body runs, those spawned meanwhile too; "fail" / "fail-fix" / "throw" / "heal": how loads answer
  // from then on; "=P/F": the polish and fix slots are P and F now (off, loading, ready, failed,
  // unloading); "spawned:N": N bodies wait.
  std::vector<std::string> steps;
  SlotState polish, fix;                // at the end
  std::vector<std::string> calls;       // to the AI server, in order
  std::vector<std::string> announced;   // "ai": true / false and errors, in order
  // When false, play hands AiModels a null AI port, as the last row does.
  bool with_ai = true;
};

class AiModelsTable : public ::testing::Test {
 protected:
  // Each row gets a fresh LoggingAi and AiModels. The spawner only queues bodies, so nothing loads
  // until a "run" step, and the clock reads the fixture's now. The last argument is the idle time:
  // the rows show that 600 s of quiet does not unload and 601 s does.
  void play(const Row& row) {
    ai = std::make_shared<LoggingAi>();
    models = std::make_unique<AiModels>(
        mu, row.with_ai ? ai : nullptr, events.writer, [this] { return now; },
        [this](std::function<void()> body) { bodies.push_back(std::move(body)); }, 600.0);
    for (const std::string& step : row.steps) {
      SCOPED_TRACE(step);
      do_step(step);
    }
    // States are compared as names, so a mismatch prints readable states.
    EXPECT_EQ(slot_name(polish()), std::string(slot_name(row.polish))) << "polish";
    EXPECT_EQ(slot_name(fix()), std::string(slot_name(row.fix))) << "fix";
    EXPECT_EQ(ai->calls, row.calls);
    EXPECT_EQ(announced(), row.announced);
  }

  // Every engine call takes mu first, as the engine's own callers would. The clock, load-answer
  // and check steps touch only fixture state.
  void do_step(const std::string& step) {
    if (step == "light" || step == "full" || step == "off") {
      settings.ai = step == "light" ? Tier::Light : step == "full" ? Tier::Full : Tier::Off;
      locked([&] { models->apply(settings); });
    } else if (step.rfind("model:", 0) == 0) {
      settings.ai_model = step.substr(6);
      locked([&] { models->apply(settings); });
    } else if (step == "start") {
      locked([&] { models->start_up(); });
    } else if (step == "record") {
      locked([&] { models->recording_started(); });
    } else if (step == "idle" || step == "idle-busy") {
      locked([&] { models->idle_check(step == "idle-busy"); });
    } else if (step[0] == '+') {
      now += std::stod(step.substr(1));
    } else if (step == "run") {
      // An ASSERT or FAIL here ends only this step. play goes on with the next step and still
      // checks the row's end.
      ASSERT_FALSE(bodies.empty()) << "nothing was spawned";
      run_one();
    } else if (step == "run-all") {
      while (!bodies.empty()) run_one();
    } else if (step == "fail") {
      // Loads of this ident answer failure from now on; "heal" clears this set and the throw flag
      // together.
      ai->failing.insert(IDENT);
    } else if (step == "fail-fix") {
      ai->failing.insert(FIX_IDENT);
    } else if (step == "throw") {
      ai->throws = true;
    } else if (step == "heal") {
      ai->failing.clear();
      ai->throws = false;
    } else if (step[0] == '=') {
      const std::string want = step.substr(1);
      // Checks the mid-row states as "polish/fix", for example "loading/off".
      EXPECT_EQ(std::string(slot_name(polish())) + "/" + slot_name(fix()), want);
    } else if (step.rfind("spawned:", 0) == 0) {
      EXPECT_EQ(bodies.size(), std::stoul(step.substr(8)));
    } else {
      FAIL() << "unknown step";
    }
  }

  // Runs f under the engine's lock and releases the lock when f returns.
  template <class F>
  void locked(F f) {
    MutexLock lock(mu);
    f();
  }
  // The oldest body goes first, so bodies run in spawn order. A body may spawn more, and "run-all"
  // runs those too.
  void run_one() {
    std::function<void()> body = std::move(bodies.front());
    bodies.pop_front();
    body();  // without the lock, as a loader thread
  }
  SlotState polish() {
    MutexLock lock(mu);
    return models->polish();
  }
  SlotState fix() {
    MutexLock lock(mu);
    return models->fix();
  }
  // Keeps only "ai" and "error" events, in their order; every other event type is ignored.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    for (const Json& e : events.events()) {
      if (e["type"] == "ai") out.push_back(e["ready"].get<bool>() ? "ai true" : "ai false");
      if (e["type"] == "error") out.push_back("error " + e["message"].get<std::string>());
    }
    return out;
  }

  Mutex mu;  // the engine's lock
  testing::EventCapture events;
  std::shared_ptr<LoggingAi> ai;
  std::deque<std::function<void()>> bodies;
  double now = 1000.0;
  Settings settings;
  std::unique_ptr<AiModels> models;
};

// In the first row, "light" announces ai false but spawns nothing until "start", which sets polish
// to loading and spawns one body. "record" during that load adds none ("spawned:1"), and "run-all"
// makes polish ready and announces ai true. In the recording-as-use row, the clock reads 1000, the
// recording comes at 1500, and the idle look at 2000 finds only 500 s of quiet. After +101 the
// next look unloads the fix model.
TEST_F(AiModelsTable, Transitions) {
  const std::vector<Row> rows = {
      {"a tier before start-up is announced and waits for it",
       {"light", "=off/off", "spawned:0", "start", "=loading/off", "record", "spawned:1", "run-all"},
       S::Ready, S::Off, {LOAD_LIGHT}, {"ai false", "ai true"}},
      {"off at start-up: the fix model loads and an earlier run's polish model is looked for",
       {"start", "=unloading/loading", "run-all"},
       S::Off, S::Ready, {ASK_POLISH, LOAD_FIX}, {}},
      {"a tier switch during a load unloads what it loaded and loads the new tier",
       {"light", "start", "full", "=loading/off", "run", "=loading/off", "spawned:1", "run-all"},
       S::Ready, S::Off, {LOAD_LIGHT, UNLOAD_POLISH, LOAD_FULL}, {"ai false", "ai false", "ai true"}},
      {"switching away and back during a load keeps what it loaded",
       {"light", "start", "full", "light", "run-all"},
       S::Ready, S::Off, {LOAD_LIGHT}, {"ai false", "ai false", "ai false", "ai true"}},
      {"switching off during a load unloads it; the fix model waits for a recording",
       {"light", "start", "off", "run-all", "=off/off", "record", "=off/loading", "run-all"},
       S::Off, S::Ready, {LOAD_LIGHT, UNLOAD_POLISH, LOAD_FIX}, {"ai false", "ai false"}},
      {"a ready polish model goes before the next tier's load begins",
       {"light", "start", "run-all", "full", "=unloading/off", "spawned:1", "record", "spawned:1", "run-all"},
       S::Ready, S::Off, {LOAD_LIGHT, UNLOAD_POLISH, LOAD_FULL}, {"ai false", "ai true", "ai false", "ai true"}},
      {"switching on: the fix model goes before the polish load, which a recording does not start twice",
       {"start", "run-all", "light", "=loading/unloading", "record", "spawned:1", "run-all"},
       S::Ready, S::Off, {ASK_POLISH, LOAD_FIX, UNLOAD_FIX, LOAD_LIGHT}, {"ai false", "ai true"}},
      {"a failed load is not tried again until the tier changes",
       {"fail", "light", "start", "run-all", "record", "+700", "idle", "spawned:0", "heal", "full", "run-all"},
       S::Ready, S::Off, {LOAD_LIGHT, LOAD_FULL}, {"ai false", "error no qwen/qwen3-1.7b", "ai false", "ai true"}},
      {"a load that throws is a failure with a message of its own",
       {"throw", "light", "start", "run-all"},
       S::Failed, S::Off, {LOAD_LIGHT}, {"ai false", "error LM Studio could not load 'qwen/qwen3-1.7b'; using plain cleanup"}},
      {"a failed fix model is never tried again, whatever the tier does",
       {"fail-fix", "start", "run-all", "light", "run-all", "off", "run-all", "record", "spawned:0"},
       S::Off, S::Failed, {ASK_POLISH, LOAD_FIX, LOAD_LIGHT, UNLOAD_POLISH}, {"ai false", "ai true", "ai false"}},
      {"the idle watcher unloads only after the idle time and with nothing pending",
       {"light", "start", "run-all", "+600", "idle", "spawned:0", "+1", "idle-busy", "spawned:0", "idle",
        "=unloading/off", "run-all"},
       S::Off, S::Off, {LOAD_LIGHT, UNLOAD_POLISH}, {"ai false", "ai true", "ai false"}},
      {"a recording during the idle unload loads again once the model is out",
       {"light", "start", "run-all", "+601", "idle", "record", "=unloading/off", "spawned:1", "run", "=loading/off", "run-all"},
       S::Ready, S::Off, {LOAD_LIGHT, UNLOAD_POLISH, LOAD_LIGHT}, {"ai false", "ai true", "ai false", "ai true"}},
      {"a recording counts as use: the idle time starts again",
       {"start", "run-all", "+500", "record", "+500", "idle", "spawned:0", "+101", "idle", "run-all"},
       S::Off, S::Off, {ASK_POLISH, LOAD_FIX, UNLOAD_FIX}, {}},
      {"another model within the tier is loaded from the next load on",
       {"full", "start", "run-all", "model:my/model", "spawned:0", "+601", "idle", "run-all", "record", "run-all"},
       S::Ready, S::Off, {LOAD_FULL, UNLOAD_POLISH, "load my/model"}, {"ai false", "ai true", "ai false", "ai true"}},
      {"a tier switch while the earlier run's polish model is looked for loads after the look",
       {"start", "light", "=unloading/loading", "run", "=loading/loading", "run-all"},
       S::Ready, S::Off, {ASK_POLISH, LOAD_FIX, UNLOAD_FIX, LOAD_LIGHT}, {"ai false", "ai true"}},
      {"without a local AI nothing loads, and tier switches are still announced",
       {"light", "start", "record", "+700", "idle", "off", "record", "spawned:0"},
       S::Off, S::Off, {}, {"ai false", "ai false"}, false},
  };
  // Resets what play does not rebuild: leftover bodies, captured events, the clock and the
  // settings. This keeps one row's tier or model from carrying into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    bodies.clear();
    now = 1000.0;
    settings = Settings();
    play(row);
  }
}

TEST(MutexAssertHeld, PassesForTheHolderAndEndsTheProcessForAnyoneElse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh: no threads forked mid-flight
  Mutex mu;
  {
    MutexLock lock(mu);
    // This passes because this thread holds the lock.
    mu.assert_held();
  }
  // With the lock not held, the process must end with this message.
  EXPECT_DEATH(mu.assert_held(), "a lock that must be held is not");
  // Here the lock is held, but by another thread, so holding is checked per thread and not just by
  // whether the mutex is taken.
  EXPECT_DEATH(
      {
        MutexLock lock(mu);
        std::thread([&] { mu.assert_held(); }).join();
      },
      "a lock that must be held is not");
}

}  // namespace
}  // namespace quibbet
