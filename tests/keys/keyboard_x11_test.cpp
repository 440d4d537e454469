// The X11 keyboard backend against a private Xvfb: keys pressed with xdotool must reach the hook in
// order and with their names, and the keys that send() types must reach the display.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/keyboard.h"
#include "keys/x11_display.h"
#include "x11/x11_harness.h"

// Last: Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quibbet {
namespace {

using namespace quibbet::testing;

std::string describe(const std::vector<KeyEvent>& events) {
  std::string out;
  for (const auto& event : events) {
    if (!out.empty()) out += ' ';
    out += event.down ? '+' : '-';
    out += event.name ? *event.name : "<none>";
  }
  return out;
}

// What the hook delivered, for the test thread to wait on.
class EventLog {
 public:
  void add(const KeyEvent& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  // The events once there are at least `count` of them (fewer when the deadline passes first).
  std::vector<KeyEvent> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, DEFAULT_WAIT, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<KeyEvent> take(size_t count) {
    auto events = wait_for(count);
    std::lock_guard lock(mutex_);
    events_.clear();
    return events;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KeyEvent> events_;
};

std::string code(const std::string& keysym) { return xdotool_key(keycode(keysym)); }

class KeyboardX11 : public ::testing::Test {
 protected:
  void hook() {
    keyboard_->hook([this](const KeyEvent& event) { log_.add(event); });
  }

  XDisplayServer server_{{.window_manager = false}};
  EventLog log_;
  std::unique_ptr<Keyboard> keyboard_ = Keyboard::Default();
};

TEST_F(KeyboardX11, NamesEachKeyItHears) {
  hook();
  struct Row {
    const char* keysym;
    const char* name;
  };
  const Row rows[] = {
      {"Control_R", "right ctrl"},
      {"Control_L", "ctrl"},
      {"Alt_L", "alt"},
      {"Alt_R", "right alt"},
      {"ISO_Level3_Shift", "right alt"},
      {"Shift_L", "shift"},
      {"Shift_R", "right shift"},
      {"Escape", "esc"},
      {"space", "space"},
      {"Return", "enter"},
      {"BackSpace", "backspace"},
      {"Tab", "tab"},
      {"Caps_Lock", "caps lock"},
      {"F1", "f1"},
      {"F12", "f12"},
      {"Super_L", "left windows"},
      {"Super_R", "right windows"},
      {"Menu", "menu"},
      {"Delete", "delete"},
      {"a", "a"},
      {"z", "z"},
      {"1", "1"},
      {"0", "0"},
      {"minus", "-"},
      {"comma", ","},
      {"backslash", "\\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keysym);
    auto key = code(row.keysym);
    xdotool({"keydown", key, "keyup", key});
    std::string name = row.name;
    EXPECT_EQ(describe(log_.take(2)), "+" + name + " -" + name);
  }
}

TEST_F(KeyboardX11, DeliversKeysInTheOrderTheyMoved) {
  hook();
  // Held modifiers don't change a key's name: Shift and A is still "a".
  auto ctrl = code("Control_R"), shift = code("Shift_L"), a = code("a"), caps = code("Caps_Lock");
  xdotool({"keydown", ctrl, "keydown", shift, "keydown", a, "keyup", a, "keyup", shift, "keyup", ctrl, "key",
           caps, "key", a, "key", caps});
  EXPECT_EQ(describe(log_.take(12)),
            "+right ctrl +shift +a -a -shift -right ctrl +caps lock -caps lock +a -a +caps lock -caps lock");
}

TEST_F(KeyboardX11, KeyWithoutSymbolHasNoName) {
  hook();
  auto spare = xdotool_key(spare_keycode());
  auto a = code("a");
  xdotool({"key", spare, "key", a});
  EXPECT_EQ(describe(log_.take(4)), "+<none> -<none> +a -a");
}

TEST_F(KeyboardX11, NamesFollowKeymapChanges) {
  hook();
  unsigned spare = spare_keycode();
  bind_key(spare, "ssharp");
  auto key = xdotool_key(spare);
  xdotool({"key", key});
  EXPECT_EQ(describe(log_.take(2)), "+ß -ß");
}

TEST_F(KeyboardX11, IsPressedWhileEitherSideIsHeld) {
  hook();
  struct Row {
    const char* keysym;
    const char* name;
  };
  const Row rows[] = {{"Control_L", "ctrl"}, {"Control_R", "ctrl"}, {"Alt_L", "alt"},
                      {"Alt_R", "alt"},      {"Shift_L", "shift"},  {"Shift_R", "shift"}};
  const char* asked[] = {"ctrl", "alt", "shift"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keysym);
    auto key = code(row.keysym);
    // Once the hook has delivered a key, is_pressed already knows about it.
    xdotool({"keydown", key});
    ASSERT_EQ(log_.take(1).size(), 1u);
    for (const char* name : asked) {
      EXPECT_EQ(keyboard_->is_pressed(name), std::string(name) == row.name) << name << " while held";
    }
    xdotool({"keyup", key});
    ASSERT_EQ(log_.take(1).size(), 1u);
    EXPECT_FALSE(keyboard_->is_pressed(row.name)) << "after release";
  }
}

TEST_F(KeyboardX11, KnowsKeysHeldBeforeItWasHooked) {
  xdotool({"keydown", code("Control_R")});
  hook();
  EXPECT_TRUE(keyboard_->is_pressed("ctrl"));
  EXPECT_FALSE(keyboard_->is_pressed("alt"));
  xdotool({"keyup", code("Control_R")});
  ASSERT_EQ(describe(log_.take(1)), "-right ctrl");
  EXPECT_FALSE(keyboard_->is_pressed("ctrl"));
}

TEST_F(KeyboardX11, SendPressesModifiersTapsKeyReleasesInReverse) {
  KeyListener heard;
  struct Row {
    const char* combo;
    const char* keys;
  };
  const Row rows[] = {
      {"ctrl+v", "+Control_L +v -v -Control_L"},
      {"ctrl+c", "+Control_L +c -c -Control_L"},
      {"ctrl+z", "+Control_L +z -z -Control_L"},
      {"ctrl+shift+alt+f5", "+Control_L +Shift_L +Alt_L +F5 -F5 -Alt_L -Shift_L -Control_L"},
      {"right ctrl+escape", "+Control_R +Escape -Escape -Control_R"},
      {"tab", "+Tab -Tab"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.combo);
    keyboard_->send(row.combo);
    std::string expected = row.keys;
    size_t count = std::count(expected.begin(), expected.end(), ' ') + 1;
    EXPECT_TRUE(heard.wait_for([&](const auto& keys) { return keys.size() >= count; }));
    EXPECT_EQ(testing::describe(heard.keys()), expected);
    heard.clear();
  }
}

TEST_F(KeyboardX11, OwnKeysAreNotHeardButOtherProgramsKeysAre) {
  hook();
  // xdotool types through XTest too, on the same device as ours: only the keys we sent are dropped.
  keyboard_->send("ctrl+v");
  xdotool({"keydown", code("Control_L")});
  xdotool({"keydown", code("v")});
  keyboard_->send("c");
  xdotool({"keyup", code("v")});
  xdotool({"keyup", code("Control_L")});
  keyboard_->send("ctrl+z");
  xdotool({"key", code("a")});
  EXPECT_EQ(describe(log_.take(6)), "+ctrl +v -v -ctrl +a -a");
}

TEST_F(KeyboardX11, SendWithAnUnknownKeyPressesNothing) {
  KeyListener heard;
  EXPECT_THROW(keyboard_->send("ctrl+nosuchkey"), InvalidKeyName);
  EXPECT_THROW(keyboard_->send("ctrl+"), InvalidKeyName);
  // Whatever the failed sends typed would come before these keys.
  keyboard_->send("ctrl+v");
  EXPECT_TRUE(heard.wait_for([](const auto& keys) { return keys.size() >= 4; }));
  EXPECT_EQ(testing::describe(heard.keys()), "+Control_L +v -v -Control_L");
}

// An application's window with the keyboard focus, reading its key presses: each press as the key
// symbol its code types without modifiers in the keymap as the server has it when the press is
// read (as Xlib does once a mapping change has made its copy stale), with "ctrl+" and "shift+" for
// the modifiers held. Modifier keys themselves are left out.
class FocusedWindow {
 public:
  FocusedWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the display");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent event;;) {
      XNextEvent(display_, &event);
      if (event.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusedWindow() { XCloseDisplay(display_); }
  FocusedWindow(const FocusedWindow&) = delete;
  FocusedWindow& operator=(const FocusedWindow&) = delete;

  // The next key press (empty when none comes in time).
  std::string next_press() {
    const auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XPending(display_)) {
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != KeyPress) continue;
      const KeySym keysym = x11::KeyMap::read(display_).primary(event.xkey.keycode);
      if (IsModifierKey(keysym)) continue;
      const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
      return std::string(event.xkey.state & ControlMask ? "ctrl+" : "") + (event.xkey.state & ShiftMask ? "shift+" : "") +
             (name ? name : "<none>");
    }
    return {};
  }

 private:
  Display* display_;
  Window window_ = 0;
};

// A layout without Latin letters (Russian alone): there is no V to press for Ctrl+V, yet the
// application must get the shortcuts that paste, copy and undo, each time; the layout's own keys
// keep what they type.
TEST_F(KeyboardX11, ShortcutsArriveWhereTheLayoutHasNoLatinLetters) {
  ASSERT_EQ(std::system("setxkbmap ru"), 0);
  ASSERT_THROW(keycode("v"), std::runtime_error) << "the layout still has a V";
  const unsigned em = keycode("Cyrillic_em");  // where the V is on a Latin layout
  FocusedWindow app;
  for (const char* combo : {"ctrl+v", "ctrl+c", "ctrl+z", "ctrl+shift+v", "ctrl+v"}) {
    SCOPED_TRACE(combo);
    ASSERT_NO_THROW(keyboard_->send(combo));
    EXPECT_EQ(app.next_press(), combo);
  }
  EXPECT_EQ(keycode("Cyrillic_em"), em);
  EXPECT_NE(keycode("v"), em);
}

TEST_F(KeyboardX11, SendAndIsPressedDontWaitForABusyCallback) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  keyboard_->hook([&](const KeyEvent& event) {
    {
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    log_.add(event);
  });
  KeyListener heard;
  xdotool({"keydown", code("Control_R")});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, DEFAULT_WAIT, [&] { return inside; }));
  }
  // The engine's callback is stuck on the first key; the main thread's paste must still go out.
  keyboard_->send("ctrl+v");
  EXPECT_TRUE(heard.wait_for([](const auto& keys) { return keys.size() >= 5; }));
  EXPECT_EQ(testing::describe(heard.keys()), "+Control_R +Control_L +v -v -Control_L");
  EXPECT_TRUE(keyboard_->is_pressed("ctrl"));
  // The keys that are down don't wait for the callback either.
  xdotool({"keyup", code("Control_R")});
  EXPECT_TRUE(wait_until([&] { return !keyboard_->is_pressed("ctrl"); }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Nothing was lost or reordered while the callback was stuck (our own paste is not heard).
  xdotool({"key", code("a")});
  EXPECT_EQ(describe(log_.take(4)), "+right ctrl -right ctrl +a -a");
}

TEST_F(KeyboardX11, CallbackThatThrowsDoesNotStopLaterKeys) {
  keyboard_->hook([this](const KeyEvent& event) {
    log_.add(event);
    throw std::runtime_error("the engine failed on this key");
  });
  auto a = code("a");
  xdotool({"key", a, "key", a});
  EXPECT_EQ(describe(log_.take(4)), "+a -a +a -a");
}

TEST_F(KeyboardX11, ServerThatGoesAwayEndsHearingButNotTheProcess) {
  hook();
  xdotool({"keydown", code("Control_L")});
  ASSERT_EQ(describe(log_.take(1)), "+ctrl");
  ASSERT_TRUE(keyboard_->is_pressed("ctrl"));
  keyboard_->send("ctrl+v");  // opens the sending connection
  server_.stop();
  EXPECT_TRUE(wait_until([&] { return !keyboard_->is_pressed("ctrl"); }));
  EXPECT_THROW(keyboard_->send("ctrl+v"), std::runtime_error);
}

// Without the fixture's server: hooking fails with a message instead of ending the process.
TEST(KeyboardX11NoDisplay, HookThrowsWhenTheDisplayCannotBeOpened) {
  const char* previous = std::getenv("DISPLAY");
  std::string saved = previous ? previous : "";
  for (const char* display : {":65301", ""}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    setenv("DISPLAY", display, 1);
    auto keyboard = Keyboard::Default();
    try {
      keyboard->hook([](const KeyEvent&) {});
      ADD_FAILURE() << "hook succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot open the X display"), std::string::npos) << e.what();
    }
    EXPECT_THROW(keyboard->send("ctrl+v"), std::runtime_error);
    EXPECT_FALSE(keyboard->is_pressed("ctrl"));
  }
  if (previous) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace quibbet
