// The command loop's own commands, with a fake keyboard and a fake clock.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/engine.h"
#include "fakes/event_capture.h"
#include "fakes/fake_keyboard.h"

namespace quibbet {
namespace {

using testing::EventCapture;
using testing::FakeKeyboard;

struct Exited {
  int status;
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    EngineParts parts;
    parts.keyboard = &keyboard;
    parts.clock = [this] { return now; };
    parts.sleep = [this](double s) {
      now += s;
      if (on_sleep) on_sleep();
    };
    parts.exit = [](int status) { throw Exited{status}; };
    parts.paste_keys = [this] { return paste_keys; };
    engine = std::make_unique<Engine>(Json::object(), std::move(parts));
  }

  FakeKeyboard keyboard;
  EventCapture events;
  double now = 100.0;
  std::function<void()> on_sleep;
  std::string paste_keys = "ctrl+v";
  std::unique_ptr<Engine> engine;
};

TEST_F(CommandsTest, LinesThatAreNotCommandsGiveOneErrorAndTheLoopGoesOn) {
  std::istringstream in("   \n\nnot json\n[1]\n42\n{}\n{\"cmd\": \"bogus\"}\n{\"cmd\": 5}\n{\"cmd\":\"copy\"}\n");
  try {
    engine->command_loop(in);
    FAIL() << "the loop must end the process at end of input";
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  const auto ev = events.events();
  ASSERT_EQ(ev.size(), 4u) << ::testing::PrintToString(events.lines());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i]["type"], "error");
    EXPECT_EQ(ev[i]["message"].get<std::string>().rfind("Bad command: ", 0), 0u);
  }
  EXPECT_EQ(ev[3]["type"], "copied");
}

TEST_F(CommandsTest, PasteEchoesTheIdUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd": "paste"})", R"({"type": "pasted", "id": null})"},
      {R"({"cmd": "paste", "id": 7})", R"({"type": "pasted", "id": 7})"},
      {R"({"cmd": "paste", "id": "a1"})", R"({"type": "pasted", "id": "a1"})"},
      {R"({"cmd": "paste", "id": {"k": [1, 2.5]}})", R"({"type": "pasted", "id": {"k": [1, 2.5]}})"},
  };
  for (const auto& [line, answer] : cases) {
    events.clear();
    engine->handle_line(line);
    ASSERT_EQ(events.lines().size(), 1u) << line;
    EXPECT_EQ(events.lines()[0], std::string(answer) + "\n");
  }
  EXPECT_EQ(keyboard.sent(), std::vector<std::string>(4, "ctrl+v"));
  EXPECT_DOUBLE_EQ(engine->paste_until(), now + 0.3);
}

TEST_F(CommandsTest, PasteSendsTheKeyThatPastesInTheApplicationInFront) {
  paste_keys = "shift+insert";  // asked at each paste: the window in front may have changed
  engine->handle_line(R"({"cmd": "paste", "id": 1})");
  paste_keys = "ctrl+shift+v";
  engine->handle_line(R"({"cmd": "paste", "id": 2})");
  EXPECT_EQ(keyboard.sent(), (std::vector<std::string>{"shift+insert", "ctrl+shift+v"}));
  EXPECT_EQ(events.lines().size(), 2u);
}

TEST_F(CommandsTest, CopySkipsTerminalsButAlwaysAnswers) {
  engine->handle_line(R"({"cmd": "copy"})");  // no command-mode dictation yet: empty cmd_exe
  EXPECT_EQ(keyboard.sent(), std::vector<std::string>{"ctrl+c"});
  EXPECT_DOUBLE_EQ(engine->paste_until(), now + 0.3);

  now += 10;
  for (const char* term : {"windowsterminal.exe", "xterm", "gnome-terminal-server", "kitty"}) {
    engine->set_cmd_exe(term);
    engine->handle_line(R"({"cmd": "copy"})");
  }
  EXPECT_EQ(keyboard.sent().size(), 1u);
  EXPECT_DOUBLE_EQ(engine->paste_until(), now - 10 + 0.3);  // unchanged by the terminal copies
  engine->set_cmd_exe("notepad.exe");
  engine->handle_line(R"({"cmd": "copy"})");
  EXPECT_EQ(keyboard.sent().size(), 2u);
  EXPECT_EQ(events.lines().size(), 6u);
  for (const auto& l : events.lines()) EXPECT_EQ(l, "{\"type\": \"copied\"}\n");
}

TEST_F(CommandsTest, UndoWaitsForModifiersAtMostTwoSeconds) {
  // No modifier held: sent at once, without sleeping.
  const double t0 = now;
  engine->handle_line(R"({"cmd": "undo"})");
  EXPECT_EQ(now, t0);
  EXPECT_EQ(keyboard.sent(), std::vector<std::string>{"ctrl+z"});

  // Ctrl held for one second, then released: sent right after the release.
  keyboard.set_pressed("ctrl", true);
  const double t1 = now;
  on_sleep = [&] {
    if (now - t1 >= 1.0) keyboard.set_pressed("ctrl", false);
  };
  engine->handle_line(R"({"cmd": "undo"})");
  EXPECT_NEAR(now - t1, 1.0, 0.03);
  EXPECT_EQ(keyboard.sent().size(), 2u);

  // Alt held throughout: sent at the 2 s deadline with Alt still down.
  on_sleep = nullptr;
  keyboard.set_pressed("alt", true);
  const double t2 = now;
  engine->handle_line(R"({"cmd": "undo"})");
  EXPECT_NEAR(now - t2, 2.0, 0.03);
  EXPECT_EQ(keyboard.sent().size(), 3u);
  EXPECT_DOUBLE_EQ(engine->paste_until(), now + 0.3);
  EXPECT_EQ(events.lines(), std::vector<std::string>(3, "{\"type\": \"undone\"}\n"));
}

TEST_F(CommandsTest, AFailingKeystrokeIsABadCommandWithoutAnswer) {
  keyboard.fail_send = true;
  engine->handle_line(R"({"cmd": "paste", "id": 1})");
  const auto ev = events.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["message"], "Bad command: cannot send ctrl+v");
}

TEST_F(CommandsTest, QuitEndsAtOnce) {
  try {
    engine->handle_line(R"({"cmd": "quit"})");
    FAIL();
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_TRUE(events.lines().empty());
}

}  // namespace
}  // namespace quibbet
