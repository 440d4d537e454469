// The macOS backend driven through a fake of the system's event taps, permissions and key poster:
// which listener runs when, what the applications and the engine each receive, and the shortcuts.
#include "keys/mac_keyboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quibbet::mac {
namespace {

using namespace std::chrono_literals;

// Key codes as the fake tap hands them to the handlers; each test refers to its keys through these
// names.
constexpr int64_t P = 35, K = 40, V = 9, LEFT_OPTION = 58, RIGHT_OPTION = 61, RIGHT_COMMAND = 54,
                  LEFT_SHIFT = 56, RIGHT_SHIFT = 60, FN = 63;
// Bounds every wait on the backend's callbacks and on the permission poll, so a broken backend
// fails a test instead of hanging it.
constexpr auto DEADLINE = 10s;

// What the fake system saw; the test keeps it while the backend owns the fake.
struct World {
  // One listener the backend asked for, with the handlers it passed in; FakeListener flips started
  // and stopped under the world's mutex, and a tap counts as running only between the two.
  struct Tap {
    ListenerHandlers handlers;
    bool started = false;
    bool stopped = false;
  };
  using Post = std::tuple<int64_t, bool, uint64_t>;

  // Guards taps, posts, synthesisers, fail_post and layout; the atomics beside it are read and
  // written without it.
  std::mutex mutex;
  std::atomic<bool> allowed{true};
  std::atomic<bool> trusted{true};
  std::atomic<int> requests{0};
  std::atomic<int> trust_checks{0};
  std::vector<std::shared_ptr<Tap>> taps;  // every listener made, in order
  std::vector<Post> posts;
  int synthesisers = 0;
  // Compared with the number of posts already recorded, so 2 makes the third post throw;
  // FakeSynthesiser then resets it to -1, so only that one post fails.
  int fail_post = -1;  // the index of the post that fails, or -1
  std::vector<std::string> layout;

  // The single tap started and not yet stopped, or null; a second one found at the same moment is
  // reported as a test failure.
  std::shared_ptr<Tap> running() {
    std::lock_guard lock(mutex);
    std::shared_ptr<Tap> found;
    for (const auto& tap : taps) {
      if (tap->started && !tap->stopped) {
        EXPECT_FALSE(found) << "two listeners run at once";
        found = tap;
      }
    }
    return found;
  }
  // Counts every listener ever made, stopped ones included, which is how the tests tell whether a
  // talk key change built a new listener.
  size_t made() {
    std::lock_guard lock(mutex);
    return taps.size();
  }
};

// Keeps no handlers of its own: they stay in the shared Tap, so the tests call them directly to
// play the part of the event tap.
class FakeListener : public Listener {
 public:
  FakeListener(World& world, std::shared_ptr<World::Tap> tap) : world_(world), tap_(std::move(tap)) {}
  void start() override {
    std::lock_guard lock(world_.mutex);
    tap_->started = true;
  }
  void stop() override {
    std::lock_guard lock(world_.mutex);
    tap_->stopped = true;
  }

 private:
  World& world_;
  std::shared_ptr<World::Tap> tap_;
};

class FakeSynthesiser : public Synthesiser {
 public:
  explicit FakeSynthesiser(World& world) : world_(world) {}
  // The failure check comes before the record, so a refused post never appears in posts, as the
  // failed-shortcut test expects.
  void key(int64_t keycode, bool down, uint64_t flags) override {
    std::lock_guard lock(world_.mutex);
    if (static_cast<int>(world_.posts.size()) == world_.fail_post) {
      world_.fail_post = -1;
      throw std::runtime_error("post refused");
    }
    world_.posts.emplace_back(keycode, down, flags);
  }
  // A copy of the layout the test set; it stays empty unless a test fills it.
  std::vector<std::string> layout() override {
    std::lock_guard lock(world_.mutex);
    return world_.layout;
  }

 private:
  World& world_;
};

class FakeSystem : public System {
 public:
  explicit FakeSystem(World& world) : world_(world) {}
  bool allowed() override { return world_.allowed; }
  void request_access() override { ++world_.requests; }
  // Counts each question, so a test can see when and how often accessibility is asked.
  bool trusted() override {
    ++world_.trust_checks;
    return world_.trusted;
  }
  // Records the handlers before returning, and taps are never removed, so the test can still
  // inspect a listener the backend has dropped.
  std::unique_ptr<Listener> make_listener(ListenerHandlers handlers) override {
    auto tap = std::make_shared<World::Tap>();
    tap->handlers = std::move(handlers);
    std::lock_guard lock(world_.mutex);
    world_.taps.push_back(tap);
    return std::make_unique<FakeListener>(world_, tap);
  }
  // Counts synthesisers made, so a test can check that several sends share one.
  std::unique_ptr<Synthesiser> make_synthesiser() override {
    std::lock_guard lock(world_.mutex);
    ++world_.synthesisers;
    return std::make_unique<FakeSynthesiser>(world_);
  }

 private:
  World& world_;
};

// What the engine's callback received, as "name down" / "name up" ("-" for no name).
class Received {
 public:
  // The callback captures this, so Received must outlive any keyboard hooked to it; the fixture
  // declares it before the keyboard, which is destroyed first.
  Keyboard::Callback callback() {
    return [this](const KeyEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.name.value_or("-") + (e.down ? " down" : " up"));
      changed_.notify_all();
    };
  }
  // Returns every event heard so far, fewer than count when DEADLINE passes, so a comparison with
  // the expected list fails rather than blocks.
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, DEADLINE, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class MacKeyboardTest : public ::testing::Test {
 protected:
  // The fake system writes into world by reference; world is declared before keyboard, so it is
  // built first and destroyed last.
  MacKeyboardTest() : keyboard(std::make_unique<FakeSystem>(world), 5ms) {}

  // One key moving on the running listener, as the event tap delivers it: the handler first, then
  // the filter. Returns whether the application gets the event.
  bool key(int64_t keycode, bool down, const char* typed = "") {
    // With no listener running the failure is recorded and true is returned, as if the application
    // got the key.
    auto tap = world.running();
    if (!tap) {
      ADD_FAILURE() << "no listener runs";
      return true;
    }
    (down ? tap->handlers.press : tap->handlers.release)({keycode, typed});
    // No filter means nothing is swallowed; true tells the filter this is a key event, not a flag
    // change.
    return !tap->handlers.filter || tap->handlers.filter(true, keycode);
  }
  // A modifier moving: a flag change, which no filter may drop.
  void modifier(int64_t keycode, bool down) {
    auto tap = world.running();
    ASSERT_TRUE(tap) << "no listener runs";
    (down ? tap->handlers.press : tap->handlers.release)({keycode, ""});
    // A modifier reaches the filter with false, the flag-change case, and must never be dropped.
    if (tap->handlers.filter) {
      EXPECT_TRUE(tap->handlers.filter(false, keycode)) << "a flag change was dropped";
    }
  }
  // False also when no listener runs at all.
  bool filtering() {
    auto tap = world.running();
    return tap && static_cast<bool>(tap->handlers.filter);
  }

  World world;
  Received received;
  MacKeyboard keyboard;
};

// Before hook, combo builds nothing and the last call wins: once hooked, Option with K is
// swallowed while Option with P passes.
TEST_F(MacKeyboardTest, ComboBeforeHookOnlyStoresTheSetsAndHookBuildsFromThem) {
  keyboard.combo("alt+p");
  keyboard.combo("alt+k");
  EXPECT_EQ(world.made(), 0u);

  keyboard.hook(received.callback());
  EXPECT_EQ(world.made(), 1u);
  EXPECT_TRUE(filtering());
  modifier(LEFT_OPTION, true);
  EXPECT_FALSE(key(K, true));
  EXPECT_TRUE(key(P, true));
}

// Each row: a talk key with a typing key needs a filter, one of modifiers alone has nothing to
// swallow, and an untrusted process gets a listener without a filter.
TEST(MacKeyboard, TalkKeyChangesReplaceTheListenerOnlyWhenTheFilterComesOrGoes) {
  struct Row {
    const char* from;
    const char* to;
    bool trusted;
    bool replaced;
    bool filtering_after;
  };
  const Row rows[] = {
      {"right ctrl", "alt+p", true, true, true},
      {"right ctrl", "alt+p", false, true, false},
      {"alt+p", "right ctrl", true, true, false},
      {"alt+p", "alt+k", true, false, true},
      {"right ctrl", "ctrl+alt", true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " -> " + row.to + (row.trusted ? "" : ", untrusted"));
    // A fresh world per row, declared before the keyboard so the keyboard is destroyed first.
    World w;
    w.trusted = row.trusted;
    Received r;
    MacKeyboard kb(std::make_unique<FakeSystem>(w), 5ms);
    kb.combo(row.from);
    kb.hook(r.callback());
    const auto first = w.running();
    ASSERT_TRUE(first);
    kb.combo(row.to);
    const auto now = w.running();
    ASSERT_TRUE(now);
    EXPECT_EQ(now != first, row.replaced);
    EXPECT_EQ(w.made(), row.replaced ? 2u : 1u);
    EXPECT_EQ(static_cast<bool>(now->handlers.filter), row.filtering_after);
  }
}

// Right Ctrl alone needs no filter, so trust is checked only once alt+p needs one.
TEST_F(MacKeyboardTest, AccessibilityIsAskedOnlyWhenThereIsSomethingToSwallow) {
  keyboard.combo("right ctrl");
  keyboard.hook(received.callback());
  EXPECT_EQ(world.trust_checks, 0);
  EXPECT_FALSE(filtering());
  keyboard.combo("alt+p");
  EXPECT_EQ(world.trust_checks, 1);
  EXPECT_TRUE(filtering());
}

// Only the left Option counts as the talk key's alt; the right Option reaches the engine under its
// own name and P with it still types.
TEST_F(MacKeyboardTest, TypingKeyOfTheTalkKeyIsKeptFromTheApplicationButReachesTheEngine) {
  keyboard.combo("alt+p");
  keyboard.hook(received.callback());

  modifier(LEFT_OPTION, true);
  EXPECT_FALSE(key(P, true, "π")) << "P with Option reached the application";
  EXPECT_FALSE(key(P, false, "π"));
  modifier(LEFT_OPTION, false);
  EXPECT_TRUE(key(P, true, "p")) << "P alone must type";
  EXPECT_TRUE(key(P, false, "p"));
  modifier(RIGHT_OPTION, true);
  EXPECT_TRUE(key(P, true, "π")) << "P with the right Option must type";
  EXPECT_TRUE(key(P, false, "π"));
  modifier(RIGHT_OPTION, false);

  const std::vector<std::string> expected = {"alt down",       "p down", "p up", "alt up", "p down", "p up",
                                             "right alt down", "p down", "p up", "right alt up"};
  // The engine gets every move, swallowed or not.
  EXPECT_EQ(received.wait_for(expected.size()), expected);
}

// A talk key of one character drops that key on press and release with no modifier held.
TEST_F(MacKeyboardTest, TalkKeyOfOneCharacterDropsThatKeyWhateverElseIsDown) {
  keyboard.combo("p");
  keyboard.hook(received.callback());
  EXPECT_FALSE(key(P, true));
  EXPECT_FALSE(key(P, false));
  EXPECT_TRUE(key(K, true));
  EXPECT_TRUE(key(K, false));
}

// Without permission the backend asks once and builds no listener; after the grant a listener must
// appear by itself, which the loop below polls for every millisecond.
TEST_F(MacKeyboardTest, WithoutInputMonitoringTheListenerWaitsForThePermission) {
  world.allowed = false;
  keyboard.combo("alt+p");
  keyboard.hook(received.callback());
  EXPECT_EQ(world.requests, 1);
  EXPECT_FALSE(keyboard.allowed());
  EXPECT_EQ(world.made(), 0u);

  world.allowed = true;
  const auto until = std::chrono::steady_clock::now() + DEADLINE;
  while (!world.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(world.running()) << "the permission was granted but nothing listens";
  EXPECT_TRUE(filtering());
  EXPECT_TRUE(key(K, true));
  EXPECT_EQ(received.wait_for(1), std::vector<std::string>{"k down"});
}

// Each row presses one key, checks the asked name, and checks it reads false once the key is up;
// the unnamed codes 55 and 62 are checked as given.
TEST_F(MacKeyboardTest, ControlCountsEitherCommandKeyAndEachModifierItsRightTwin) {
  struct Row {
    int64_t keycode;
    const char* name;
    bool pressed;
  };
  const Row rows[] = {
      {RIGHT_COMMAND, "ctrl", true}, {55, "ctrl", true},       {62, "ctrl", true},
      {RIGHT_OPTION, "alt", true},   {RIGHT_SHIFT, "shift", true}, {LEFT_SHIFT, "shift", true},
      {RIGHT_COMMAND, "alt", false}, {LEFT_OPTION, "shift", false}, {62, "alt", false},
  };
  keyboard.hook(received.callback());
  for (const auto& row : rows) {
    modifier(row.keycode, true);
    EXPECT_EQ(keyboard.is_pressed(row.name), row.pressed) << row.name << " with keycode " << row.keycode;
    modifier(row.keycode, false);
    EXPECT_FALSE(keyboard.is_pressed(row.name)) << row.name << " after keycode " << row.keycode << " came up";
  }
}

// Neither key has a name, so the engine sees two presses named "-", whatever text the second one
// types.
TEST_F(MacKeyboardTest, KeysWithoutANameReachTheEngineWithNone) {
  keyboard.hook(received.callback());
  modifier(FN, true);
  key(76, true, "\x03");  // keypad Enter
  const std::vector<std::string> expected = {"- down", "- down"};
  EXPECT_EQ(received.wait_for(2), expected);
}

// ctrl+v becomes four posts carrying the held flags, and the last release carries none.
TEST_F(MacKeyboardTest, ShortcutsHoldCommandForCtrlAndAlwaysLetGo) {
  keyboard.send("ctrl+v");
  {
    std::lock_guard lock(world.mutex);
    const std::vector<World::Post> expected = {
        {55, true, FLAG_COMMAND}, {V, true, FLAG_COMMAND}, {V, false, FLAG_COMMAND}, {55, false, 0}};
    EXPECT_EQ(world.posts, expected);
    world.posts.clear();
    // With the third post refused the tap never happens, yet both modifiers still come up in
    // reverse order with their flags shrinking.
    world.fail_post = 2;  // after Command and Shift: the tap's key down
  }
  EXPECT_THROW(keyboard.send("ctrl+shift+z"), std::runtime_error);
  {
    std::lock_guard lock(world.mutex);
    const std::vector<World::Post> expected = {{55, true, FLAG_COMMAND},
                                               {56, true, FLAG_COMMAND | FLAG_SHIFT},
                                               {56, false, FLAG_COMMAND},
                                               {55, false, 0}};
    EXPECT_EQ(world.posts, expected) << "the modifiers must come up after a failed tap";
    world.posts.clear();
  }
  // A refused name posts nothing and makes no synthesiser; the count stays at the one the first
  // send made.
  EXPECT_THROW(keyboard.send("cmd+v"), std::invalid_argument);
  {
    std::lock_guard lock(world.mutex);
    EXPECT_TRUE(world.posts.empty()) << "nothing may be sent for a shortcut that is refused";
    EXPECT_EQ(world.synthesisers, 1);
  }
}

// The layout has 128 entries, all empty except 13 and 6, so the only code whose entry is "z" is
// 13, and the shortcut must tap that code.
TEST_F(MacKeyboardTest, ShortcutKeyFollowsTheLayout) {
  {
    std::lock_guard lock(world.mutex);
    world.layout.assign(128, "");
    world.layout[13] = "z";  // French: Z sits where ANSI has W
    world.layout[6] = "w";
  }
  keyboard.send("ctrl+z");
  std::lock_guard lock(world.mutex);
  ASSERT_EQ(world.posts.size(), 4u);
  EXPECT_EQ(std::get<0>(world.posts[1]), 13) << "tapped the ANSI place of Z, which types W here";
}

// The macOS backend refuses "escape" and "left shift" but accepts "right cmd" and single
// characters.
TEST_F(MacKeyboardTest, UnknownTalkKeyNamesAreRefused) {
  EXPECT_THROW(keyboard.key_to_scan_codes("escape"), InvalidKeyName);
  EXPECT_THROW(keyboard.key_to_scan_codes("left shift"), InvalidKeyName);
  EXPECT_NO_THROW(keyboard.key_to_scan_codes("right cmd"));
  EXPECT_NO_THROW(keyboard.key_to_scan_codes("p"));
}

// What the event tap's callback makes of each event; with handlers or a filter that throw, it still
// answers, because nothing may unwind into Quartz.
TEST(MacTap, EventsReachTheHandlersAndNoFailureEscapes) {
  // The last argument of tap_event says whether the tap may drop events; with false the filter's
  // answer is ignored.
  constexpr int64_t CAPS_LOCK = 57, A = 0;
  std::vector<std::string> heard;
  bool fail = false;
  ListenerHandlers handlers;
  handlers.press = [&](const TapKey& k) {
    if (fail) throw std::bad_alloc();
    heard.push_back(name_of(k) + " down");
  };
  handlers.release = [&](const TapKey& k) {
    if (fail) throw std::runtime_error("no room");
    heard.push_back(name_of(k) + " up");
  };
  handlers.filter = [&](bool key_event, int64_t keycode) {
    if (fail) throw std::bad_alloc();
    return !(key_event && keycode == P);
  };
  // Typed text is produced lazily, through a function the tap event carries.
  const auto typed = [](const char* s) { return [s] { return std::string(s); }; };
  using Kind = TapEvent::Kind;

  EXPECT_TRUE(tap_event({Kind::key_down, A, 0, typed("a")}, handlers, true));
  EXPECT_FALSE(tap_event({Kind::key_up, P, 0, typed("p")}, handlers, true)) << "the filter drops it";
  EXPECT_TRUE(tap_event({Kind::key_up, P, 0, typed("p")}, handlers, false)) << "a listen-only tap drops nothing";
  // A flag change for Caps Lock yields both a press and a release, as the heard list shows.
  EXPECT_TRUE(tap_event({Kind::flags_changed, CAPS_LOCK, 0, nullptr}, handlers, true));
  EXPECT_EQ(heard, (std::vector<std::string>{"a down", "p up", "p up", "caps lock down", "caps lock up"}));

  // From here every handler, the filter and one typed-text function throw; tap_event must still
  // return true, passing each event on, and nothing is heard.
  fail = true;
  heard.clear();
  EXPECT_TRUE(tap_event({Kind::key_down, A, 0, typed("a")}, handlers, true));
  EXPECT_TRUE(tap_event({Kind::key_up, P, 0, typed("p")}, handlers, true));
  EXPECT_TRUE(tap_event({Kind::flags_changed, CAPS_LOCK, 0, nullptr}, handlers, true));
  const auto failing_typed = [] () -> std::string { throw std::bad_alloc(); };
  EXPECT_TRUE(tap_event({Kind::key_down, 200, 0, failing_typed}, handlers, true));
  EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace quibbet::mac
