// The command loop's own commands, with a fake keyboard and a fake clock.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/command_line.h"
#include "engine/engine.h"
#include "fakes/engine_fakes.h"
#include "fakes/engine_probe.h"
#include "fakes/event_capture.h"
#include "fakes/fake_keyboard.h"
#include "keys/paste_keys.h"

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
    parts.events = &events.writer;
    parts.is_language = testing::test_language;
    parts.clock = [this] { return now; };
    parts.sleep = [this](double s) {
      now += s;
      if (on_sleep) on_sleep();
    };
    parts.exit = [](int status) { throw Exited{status}; };
    parts.paste_keys = [this] { return paste_keys; };
    engine = std::make_unique<Engine>(Json::object(), std::move(parts));
  }
  EngineProbe probe() { return EngineProbe{*engine}; }

  FakeKeyboard keyboard;
  EventCapture events;
  double now = 100.0;
  std::function<void()> on_sleep;
  std::string paste_keys = "ctrl+v";
  std::unique_ptr<Engine> engine;
};

TEST_F(CommandsTest, LinesThatAreNotCommandsGiveOneErrorAndTheLoopGoesOn) {
  // White space is the Unicode class: a line of ideographic spaces (U+3000) is blank, and a command
  // wrapped in it or in no-break spaces (U+00A0) is still that command.
  std::istringstream in("   \n\n\u3000\u3000\nnot json\n[1]\n42\n{}\n{\"cmd\": \"bogus\"}\n{\"cmd\": 5}\n"
                        "\u3000{\"cmd\":\"copy\"}\u00a0\u3000\n");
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
  EXPECT_DOUBLE_EQ(probe().paste_until(), now + 0.3);
}

TEST_F(CommandsTest, DeeplyNestedValuesAreRefusedAsBadCommands) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Echoed in "pasted", or taken as text by "config": values this deep must neither crash the engine
  // nor change anything.
  const std::string lines[] = {
      R"({"cmd": "paste", "id": )" + nested(30000) + "}",
      R"({"cmd": "config", "mic": )" + nested(50000) + "}",
      R"({"cmd": "config", "language": {"a": )" + nested(50000) + "}}",
      R"({"cmd": "config", "chinese": )" + nested(MAX_JSON_DEPTH) + "}",  // one level too many with the object
  };
  for (const auto& line : lines) {
    events.clear();
    engine->handle_line(line);
    const auto ev = events.events();
    ASSERT_EQ(ev.size(), 1u) << line.substr(0, 40);
    EXPECT_EQ(ev[0]["message"].get<std::string>().rfind("Bad command: ", 0), 0u) << ev[0];
  }
  EXPECT_TRUE(keyboard.sent().empty());
  EXPECT_EQ(engine->settings().mic, "");
  // Nesting within the bound is echoed as it came.
  events.clear();
  const std::string id = nested(MAX_JSON_DEPTH - 1);
  engine->handle_line(R"({"cmd": "paste", "id": )" + id + "}");
  ASSERT_EQ(events.lines().size(), 1u);
  EXPECT_EQ(events.lines()[0], R"({"type": "pasted", "id": )" + id + "}\n");
}

TEST_F(CommandsTest, AnOverlongLineIsOneBadCommandAndTheNextLineIsHandled) {
  std::istringstream in(std::string(MAX_LINE_BYTES + 1, ' ') + "x\n" + std::string(MAX_LINE_BYTES, ' ') +
                        "\n{\"cmd\": \"copy\"}");
  EXPECT_THROW(engine->command_loop(in), Exited);
  const auto ev = events.events();
  ASSERT_EQ(ev.size(), 2u) << ::testing::PrintToString(events.lines());
  EXPECT_EQ(ev[0]["message"], "Bad command: the line is longer than 16 MiB");
  EXPECT_EQ(ev[1]["type"], "copied");  // a line of exactly the limit (blank here) is read as usual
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
  EXPECT_DOUBLE_EQ(probe().paste_until(), now + 0.3);

  now += 10;
  for (const char* term : {"windowsterminal.exe", "xterm", "gnome-terminal-server", "kitty"}) {
    probe().set_cmd_exe(term);
    engine->handle_line(R"({"cmd": "copy"})");
  }
  EXPECT_EQ(keyboard.sent().size(), 1u);
  EXPECT_DOUBLE_EQ(probe().paste_until(), now - 10 + 0.3);  // unchanged by the terminal copies
  probe().set_cmd_exe("notepad.exe");
  engine->handle_line(R"({"cmd": "copy"})");
  EXPECT_EQ(keyboard.sent().size(), 2u);
  EXPECT_EQ(events.lines().size(), 6u);
  for (const auto& l : events.lines()) EXPECT_EQ(l, "{\"type\": \"copied\"}\n");
}

// A terminal that gets its own paste key must also be spared the copy keystroke (Ctrl+C would
// interrupt the program running in it).
TEST_F(CommandsTest, EveryTerminalWithItsOwnPasteKeyGetsNoCopyKeystroke) {
  for (std::string_view term : linux_terminals()) {
    probe().set_cmd_exe(std::string(term));
    engine->handle_line(R"({"cmd": "copy"})");
    EXPECT_TRUE(keyboard.sent().empty()) << term;
  }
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
  EXPECT_DOUBLE_EQ(probe().paste_until(), now + 0.3);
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
