// The GNOME backend against a private headless mutter: chords through its RemoteDesktop session reach
// a focused Wayland window, `quibbet talk` requests are heard as taps of the talk key, and the
// shortcuts of a stand-in global shortcuts portal as the talk key down and up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "heard_keys.h"
#include "keys/keyboard.h"
#include "keys/session.h"
#include "keys/talk_socket.h"
#include "mutter/mutter_harness.h"
#include "portal/shortcuts_portal.h"
#include "process/child.h"
#include "process/environment.h"
#include "sway/sway_harness.h"

namespace quibbet {
namespace {

using testing::MutterClipboardOwner;
using testing::MutterServer;
using testing::OJson;
using testing::ShortcutsPortal;
using testing::WaylandTextWindow;

class GnomeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MutterServer::unavailable()) GTEST_SKIP() << "mutter cannot run here: " << *why;
    mutter_ = std::make_unique<MutterServer>();
    ASSERT_EQ(current_session(), Session::gnome);
  }
  void TearDown() override {
    keyboard_.reset();
    mutter_.reset();
  }
  void start(const std::string& hotkey) {
    keyboard_ = Keyboard::Default();
    keyboard_->combo(hotkey);
    keyboard_->hook(heard_.callback());
  }
  std::string talk_path() { return mutter_->runtime_dir() + "/quibbet-talk"; }

  std::unique_ptr<MutterServer> mutter_;
  std::unique_ptr<Keyboard> keyboard_;
  Heard heard_;
};

TEST_F(GnomeSessionTest, PasteChordPastesTheClipboardIntoTheFocusedWaylandWindow) {
  WaylandTextWindow window("Notes");
  start("right ctrl");
  MutterClipboardOwner clipboard("Zoë in 北京");
  keyboard_->send("ctrl+v");
  EXPECT_TRUE(window.wait_text("Zoë in 北京")) << "the window holds \"" << window.last_text() << "\"";
  // A stuck Ctrl would turn the typed a into select-all; a bad part presses nothing, or Shift
  // left down would make the b a capital.
  EXPECT_THROW(keyboard_->send("shift+nosuchkey"), InvalidKeyName);
  keyboard_->send("a");
  keyboard_->send("b");
  EXPECT_TRUE(window.wait_text("Zoë in 北京ab")) << "the window holds \"" << window.last_text() << "\"";
  // Select-all, then a: the chord's Ctrl was held for the a and let go after it.
  keyboard_->send("ctrl+a");
  keyboard_->send("c");
  EXPECT_TRUE(window.wait_text("c")) << "the window holds \"" << window.last_text() << "\"";
}

TEST_F(GnomeSessionTest, TalkRequestsAreTapsOfTheTalkKeyAndCaptureIsRefused) {
  start("right ctrl");
  EXPECT_EQ(send_talk_request(talk_path(), TalkRequest::tap), std::nullopt);
  EXPECT_EQ(heard_.wait(2), (Keys{"+right ctrl", "-right ctrl"}));
  EXPECT_EQ(send_talk_request(talk_path(), TalkRequest::command), std::nullopt);
  EXPECT_EQ(heard_.wait(6),
            (Keys{"+right ctrl", "-right ctrl", "+shift", "+right ctrl", "-right ctrl", "-shift"}));

  // A new talk key is what the next tap stands for.
  keyboard_->combo("ctrl+f9");
  EXPECT_EQ(send_talk_request(talk_path(), TalkRequest::tap), std::nullopt);
  EXPECT_EQ(heard_.wait(10), (Keys{"+right ctrl", "-right ctrl", "+shift", "+right ctrl", "-right ctrl",
                                   "-shift", "+ctrl", "+f9", "-f9", "-ctrl"}));

  const auto why = keyboard_->capture_unavailable();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("quibbet talk"), std::string::npos) << *why;

  // The socket goes with the backend: the command then says that nothing runs.
  keyboard_.reset();
  const auto problem = send_talk_request(talk_path(), TalkRequest::tap);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("not running"), std::string::npos) << *problem;
}

// What BindShortcuts asked for: each shortcut's id and preferred trigger.
std::vector<std::pair<std::string, std::string>> triggers_of(const OJson& call) {
  std::vector<std::pair<std::string, std::string>> triggers;
  for (const auto& shortcut : call["shortcuts"]) {
    triggers.emplace_back(shortcut[0].get<std::string>(), shortcut[1].value("preferred_trigger", ""));
  }
  return triggers;
}

TEST_F(GnomeSessionTest, PortalShortcutsAreTheTalkKeyDownAndUpAndFollowItsChange) {
  ShortcutsPortal portal;
  start("right ctrl");
  const auto bound = portal.wait_call("BindShortcuts");
  ASSERT_TRUE(bound.has_value());
  using Triggers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(triggers_of(*bound), (Triggers{{"talk", "Control_R"}, {"command", "SHIFT+Control_R"}}));

  // Down and up are two events, as a held key's are; the command shortcut adds Shift around them.
  portal.send("activate", "talk");
  EXPECT_EQ(heard_.wait(1), (Keys{"+right ctrl"}));
  portal.send("deactivate", "talk");
  portal.send("activate", "command");
  portal.send("deactivate", "command");
  Keys expected{"+right ctrl", "-right ctrl", "+shift", "+right ctrl", "-right ctrl", "-shift"};
  EXPECT_EQ(heard_.wait(6), expected);

  // A shortcut of a session this backend never made is nobody's talk key.
  portal.send("stray", "talk");
  portal.send("activate", "talk");
  portal.send("deactivate", "talk");
  expected.insert(expected.end(), {"+right ctrl", "-right ctrl"});
  EXPECT_EQ(heard_.wait(8), expected);

  // A new talk key: the old session goes, a new one binds the new triggers, and its shortcut stands
  // for the new keys.
  const std::string old_session = bound->at("session");
  keyboard_->combo("ctrl+f9");
  const auto closed = portal.wait_call("Close");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->at("session"), old_session);
  const auto rebound = portal.wait_call("BindShortcuts");
  ASSERT_TRUE(rebound.has_value());
  EXPECT_NE(rebound->at("session"), old_session);
  EXPECT_EQ(triggers_of(*rebound), (Triggers{{"talk", "CTRL+F9"}, {"command", "CTRL+SHIFT+F9"}}));
  portal.send("activate", "talk");
  portal.send("deactivate", "talk");
  expected.insert(expected.end(), {"+ctrl", "+f9", "-f9", "-ctrl"});
  EXPECT_EQ(heard_.wait(12), expected);

  // `quibbet talk` is heard as well: a custom shortcut bound earlier keeps working.
  EXPECT_EQ(send_talk_request(talk_path(), TalkRequest::tap), std::nullopt);
  expected.insert(expected.end(), {"+ctrl", "+f9", "-f9", "-ctrl"});
  EXPECT_EQ(heard_.wait(16), expected);
}

TEST_F(GnomeSessionTest, PortalThatRefusesLeavesTheTalkCommand) {
  for (const int code : {1, 2}) {
    SCOPED_TRACE("Response code " + std::to_string(code));
    ShortcutsPortal portal(code);
    Heard heard;
    keyboard_ = Keyboard::Default();
    keyboard_->combo("right ctrl");
    keyboard_->hook(heard.callback());
    ASSERT_TRUE(portal.wait_call("BindShortcuts").has_value());
    // The refused session is closed again; by then the backend has taken the refusal in.
    ASSERT_TRUE(portal.wait_call("Close").has_value());
    EXPECT_EQ(send_talk_request(talk_path(), TalkRequest::tap), std::nullopt);
    EXPECT_EQ(heard.wait(2), (Keys{"+right ctrl", "-right ctrl"}));
    const auto why = keyboard_->capture_unavailable();
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("custom keyboard shortcut"), std::string::npos) << *why;
    keyboard_.reset();
  }
}

// A GNOME session whose bus lacks mutter's RemoteDesktop (remote desktop support left out): the
// backend does not start, with one error that says what is missing, rather than waiting.
TEST(GnomeWithoutRemoteDesktopTest, HookFailsAtOnceWithOneClearError) {
  if (!testing::child::in_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  char folder[] = "/tmp/quibbet-bare-bus.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  pid_t bus = testing::child::spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir + "/bus"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir + "/bus") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testing::EnvironmentChange environment;
  environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/bus");
  environment.set("XDG_RUNTIME_DIR", dir);
  environment.set("XDG_CURRENT_DESKTOP", "GNOME");
  environment.set("WAYLAND_DISPLAY", "wayland-quibbet-none");
  environment.set("SWAYSOCK", std::nullopt);
  ASSERT_EQ(current_session(), Session::gnome);

  // The attempt runs on a thread of its own, so that a hang fails the test instead of stalling it.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto said = outcome->get_future();
  std::shared_ptr<Keyboard> keyboard = Keyboard::Default();
  std::thread([keyboard, outcome] {
    try {
      keyboard->combo("right ctrl");
      keyboard->hook([](const KeyEvent&) {});
      outcome->set_value("");
    } catch (const std::runtime_error& e) {
      outcome->set_value(e.what());
    }
  }).detach();
  ASSERT_EQ(said.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the backend waits";
  const std::string error = said.get();
  EXPECT_NE(error.find("mutter's RemoteDesktop session could not be made"), std::string::npos) << error;
  EXPECT_NE(error.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << error;
  // Nothing half-started stays behind: no socket for `quibbet talk` that no backend would answer.
  EXPECT_FALSE(std::filesystem::exists(dir + "/quibbet-talk"));
  testing::child::stop(bus);
  environment.restore();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quibbet
