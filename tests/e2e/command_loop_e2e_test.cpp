// The command loop through the real engine binary: JSON lines in, events out, real keystrokes seen by
// an independent listener on the display.
#include <algorithm>
#include <thread>

#include "e2e_support.h"

namespace quibbet::testing {
namespace {

using CommandLoop = EngineE2E;

bool sent_combo(const std::vector<HeardKey>& keys, const std::string& letter) {
  // Control down, the letter down and up, Control up, in that order.
  const std::string seen = describe(keys);
  return seen.find("+Control_L +" + letter + " -" + letter + " -Control_L") != std::string::npos;
}

TEST_F(CommandLoop, AnswersCommandsAndReportsBadLines) {
  KeyListener heard;
  auto engine = start_engine();
  const size_t start = engine->lines().size();
  engine->write_raw("   \n\n\t\nnot json\n[1, 2]\n42\n{}\n{\"cmd\": \"bogus\"}\n");
  engine->write_line(R"({"cmd": "paste"})");
  engine->write_line(R"({"cmd": "paste", "id": 7})");
  engine->write_line(R"({"cmd": "paste", "id": "a1"})");
  size_t at = expect_event(*engine, "pasted", "", start);
  at = expect_event(*engine, "pasted", "", at + 1);
  at = expect_event(*engine, "pasted", "", at + 1);
  const auto lines = engine->lines();
  const std::vector<std::string> got(lines.begin() + static_cast<long>(start), lines.begin() + static_cast<long>(at) + 1);
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].rfind(R"({"type": "error", "message": "Bad command: )", 0), 0u) << got[i];
  EXPECT_EQ(got[3], R"({"type": "pasted", "id": null})");
  EXPECT_EQ(got[4], R"({"type": "pasted", "id": 7})");
  EXPECT_EQ(got[5], R"({"type": "pasted", "id": "a1"})");
  ASSERT_TRUE(heard.wait_for([](const auto& keys) {
    size_t n = 0;
    for (const auto& k : keys) n += k.keysym == "v" && k.down;
    return n == 3;
  })) << describe(heard.keys());
  EXPECT_TRUE(sent_combo(heard.keys(), "v")) << describe(heard.keys());

  heard.clear();
  engine->write_line(R"({"cmd": "copy"})");
  expect_event(*engine, "copied", "", at + 1);
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return sent_combo(keys, "c"); })) << describe(heard.keys());

  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(10), 0);
}

TEST_F(CommandLoop, CommandsSentDuringStartUpAreAnsweredAfterReadyInOrder) {
  ChildProcess engine({build_dir() + "/quibbet-engine", R"({"model": "tiny"})"}, engine_env());
  engine.write_line(R"({"cmd": "paste", "id": 1})");
  engine.write_line(R"({"cmd": "config", "language": "de"})");
  engine.write_line(R"({"cmd": "paste", "id": 2})");
  const auto early = engine.lines();
  ASSERT_TRUE(std::none_of(early.begin(), early.end(), [](const std::string& l) { return is_event(l, "status", "ready"); }))
      << "the engine was ready before the commands were sent";
  const auto last = engine.wait_line([](const std::string& l) { return l == R"({"type": "pasted", "id": 2})"; }, 120);
  ASSERT_TRUE(last) << ::testing::PrintToString(engine.lines()) << engine.err();
  const auto lines = engine.lines();
  const auto ready = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return is_event(l, "status", "ready"); });
  ASSERT_NE(ready, lines.end());
  std::vector<std::string> answers;
  for (auto it = ready + 1; it <= lines.begin() + static_cast<long>(*last); ++it) {
    answers.push_back(is_event(*it, "mics") ? "mics" : *it);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"type": "pasted", "id": 1})",
                         R"({"type": "config", "hotkey": "right ctrl", "language": "de", "chinese": "traditional", "ai": "off"})",
                         "mics", R"({"type": "pasted", "id": 2})"}));
  engine.write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine.wait_exit(10), 0);
}

TEST_F(CommandLoop, BadInputGivesOneErrorEachAndTheNextLineIsHandled) {
  auto engine = start_engine();
  const size_t start = engine->lines().size();
  engine->write_line(std::string(10 * 1024 * 1024, 'x'));
  engine->write_raw("{\"cmd\": \"paste\", \"id\": \"\xff\xfe\"}\n");  // repaired, then handled
  engine->write_raw("\xc3\x28\xa0\xa1 garbage\n");
  engine->write_line(std::string(100000, '[') + std::string(100000, ']'));
  engine->write_line(R"({"cmd": "paste", "id": "last"})");
  const size_t last = expect_event(*engine, "pasted", "", start + 2);
  const auto lines = engine->lines();
  const std::vector<std::string> got(lines.begin() + static_cast<long>(start), lines.begin() + static_cast<long>(last) + 1);
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_TRUE(is_event(got[0], "error"));
  EXPECT_LT(got[0].size(), 1000u);
  EXPECT_EQ(got[1], "{\"type\": \"pasted\", \"id\": \"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_TRUE(is_event(got[2], "error"));
  EXPECT_TRUE(is_event(got[3], "error"));
  EXPECT_EQ(got[4], R"({"type": "pasted", "id": "last"})");
  engine->close_stdin();
  EXPECT_EQ(engine->wait_exit(10), 0);
}

TEST_F(CommandLoop, UndoWaitsForTheModifierToComeUp) {
  KeyListener heard;
  auto engine = start_engine(R"({"hotkey": "f9"})");  // Ctrl is not the talk key here
  const auto undone = [&] { return events_of(engine->lines(), "undone").size(); };
  // Nothing held: the keystroke goes at once.
  engine->write_line(R"({"cmd": "undo"})");
  size_t at = expect_event(*engine, "undone");
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return sent_combo(keys, "z"); })) << describe(heard.keys());

  // Ctrl held for a second: the keystroke comes after its release.
  heard.clear();
  key_down("Control_R");
  engine->write_line(R"({"cmd": "undo"})");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(undone(), 1u) << "undone before the release";
  key_up("Control_R");
  at = expect_event(*engine, "undone", "", at + 1);
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return sent_combo(keys, "z"); })) << describe(heard.keys());
  const std::string order = describe(heard.keys());
  EXPECT_LT(order.find("-Control_R"), order.find("+z")) << order;

  // Held throughout: the keystroke goes at the deadline with Ctrl still down.
  heard.clear();
  key_down("Control_R");
  engine->write_line(R"({"cmd": "undo"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(undone(), 2u) << "undone before the deadline";
  at = expect_event(*engine, "undone", "", at + 1, 10);
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return describe(keys).find("+z") != std::string::npos; }));
  EXPECT_EQ(describe(heard.keys()).find("-Control_R"), std::string::npos) << describe(heard.keys());
  key_up("Control_R");
}

TEST_F(CommandLoop, QuitAndEndOfInputEndAtOnceWhileARecordingRuns) {
  for (bool quit : {true, false}) {
    auto engine = start_engine();
    tap("Control_R");  // a recording: the recorder's threads are busy
    expect_event(*engine, "status", "recording");
    if (quit) engine->write_line(R"({"cmd": "quit"})"); else engine->close_stdin();
    EXPECT_EQ(engine->wait_exit(10), 0) << (quit ? "quit" : "end of input");
  }
}

TEST_F(CommandLoop, StartUpFailuresEndTheProcess) {
  {
    ChildProcess engine({build_dir() + "/quibbet-engine", "[1, 2]"}, engine_env());
    EXPECT_EQ(engine.wait_exit(30), 2);
    EXPECT_NE(engine.err().find("usage"), std::string::npos) << engine.err();
    EXPECT_TRUE(engine.lines().empty());
  }
  {
    auto env = engine_env();
    env["DISPLAY"] = ":987";  // no such display
    ChildProcess engine({build_dir() + "/quibbet-engine", R"({"model": "tiny"})"}, env);
    const auto status = engine.wait_exit(120);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(engine.err().empty());
  }
  {
    ChildProcess engine({build_dir() + "/quibbet-engine", R"({"model": "/no/such/model.bin"})"}, engine_env());
    const auto status = engine.wait_exit(60);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(engine.err().find("model"), std::string::npos) << engine.err();
  }
}

}  // namespace
}  // namespace quibbet::testing
