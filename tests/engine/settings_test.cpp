// Settings keys, taken in their fixed order, and the "config" answer.
#include "engine_fixture.h"

namespace quibbet::testing {
namespace {

// The engine's default config answer, compared byte for byte, keys in the order hotkey, language,
// chinese, ai.
const char* const CONFIG_DEFAULT =
    R"({"type": "config", "hotkey": "right ctrl", "language": "auto", "chinese": "traditional", "ai": "off"})";
const char* const MICS = R"({"type": "mics", "list": ["Test Mic", "Other Mic"], "current": "Test Mic"})";

TEST_F(EngineTest, ConfigWithOnlyCmdAnswersConfigThenMics) {
  start();
  // Drops the start-up lines so only the answer to this command is compared.
  events.clear();
  engine->handle_line(R"({"cmd": "config"})");
  EXPECT_EQ(events.lines(), (std::vector<std::string>{std::string(CONFIG_DEFAULT) + "\n", std::string(MICS) + "\n"}));
}

TEST_F(EngineTest, HotkeyIsLowerCasedAndValidatedPartByPart) {
  start();
  events.clear();
  engine->handle_line(R"({"cmd": "config", "hotkey": "Right Alt"})");
  EXPECT_EQ(engine->settings().hotkey, "right alt");
  events.clear();
  // The bad hotkey is refused with an error naming the whole value. The chinese setting in the
  // same command is still applied, and the config answer shows the earlier hotkey.
  engine->handle_line(R"({"cmd": "config", "hotkey": "Right Ctrl+NoSuchKey", "chinese": "simplified"})");
  EXPECT_EQ(events.lines()[0], "{\"type\": \"error\", \"message\": \"There is no key called 'Right Ctrl+NoSuchKey'\"}\n");
  EXPECT_EQ(events.lines()[1],
            "{\"type\": \"config\", \"hotkey\": \"right alt\", \"language\": \"auto\", \"chinese\": \"simplified\", "
            "\"ai\": \"off\"}\n");
  EXPECT_EQ(engine->settings().hotkey, "right alt");
}

TEST_F(EngineTest, LanguageKeepsKnownCodesInOrder) {
  // Rows apply in sequence, so each expectation builds on the row before. Duplicates are dropped
  // ("en,zh,en" gives "en,zh"). With a space after the comma, only "en" is kept. Upper case,
  // "auto" and the number 42 give "auto", and "xx,,ko" keeps only "ko".
  const std::pair<Json, const char*> cases[] = {
      {"en,zh,en", "en,zh"}, {"en, zh", "en"}, {"EN", "auto"}, {"zh,yue", "zh,yue"},
      {"", "zh,yue"},  // empty: unchanged from the row before
      {nullptr, "zh,yue"}, {"auto", "auto"}, {"xx,,ko", "ko"}, {42, "auto"}};
  start();
  for (const auto& [value, expected] : cases) {
    engine->apply(Json{{"language", value}});
    EXPECT_EQ(engine->settings().language, expected) << value.dump();
  }
}

TEST_F(EngineTest, MicWordsAndTierTakeTheirValues) {
  start();
  // The words list becomes a vocab string, "Alpha, beta.", with the first word capitalised and a
  // closing period.
  engine->apply(Json{{"mic", "USB"}, {"words", {"alpha", "beta"}}});
  EXPECT_EQ(engine->settings().mic, "USB");
  EXPECT_EQ(engine->settings().words->vocab, "Alpha, beta.");
  // false clears the mic to "".
  engine->apply(Json{{"mic", false}});
  EXPECT_EQ(engine->settings().mic, "");
  engine->apply(Json{{"hotkey", "alt"}});  // no "words": the list stays
  EXPECT_EQ(engine->settings().words->vocab, "Alpha, beta.");
  engine->apply(Json{{"words", Json::array()}});
  EXPECT_EQ(engine->settings().words->vocab, "");
  EXPECT_TRUE(engine->settings().words->keep.empty());

  events.clear();
  engine->apply(Json{{"ai", "bogus"}});  // normalised to "off", the current tier: nothing happens
  EXPECT_TRUE(events.lines().empty());
  engine->apply(Json{{"ai", "light"}});
  EXPECT_EQ(std::string(tier_name(engine->settings().ai)), "light");
  EXPECT_EQ(events.lines()[0], "{\"type\": \"ai\", \"ready\": false}\n");
}

TEST_F(EngineTest, WrongTypeStopsAtThatKeyAndAnswersNothing) {
  start();
  events.clear();
  // The keys are applied in the engine's fixed order, not the line's order. hotkey and mic come
  // before words and are taken. ai comes after words and is not taken, though it is first in the
  // line.
  engine->handle_line(R"({"cmd": "config", "ai": "light", "words": ["ok", 3], "hotkey": "alt", "mic": "M"})");
  ASSERT_EQ(events.lines().size(), 1u);
  EXPECT_EQ(events.lines()[0].rfind("{\"type\": \"error\", \"message\": \"Bad command: ", 0), 0u);
  EXPECT_EQ(engine->settings().hotkey, "alt");     // before "words": taken
  EXPECT_EQ(engine->settings().mic, "M");          // before "words": taken
  EXPECT_EQ(std::string(tier_name(engine->settings().ai)), "off");    // after "words": not taken
  events.clear();
  // A hotkey that is not a string gives one error line and no config answer.
  engine->handle_line(R"({"cmd": "config", "hotkey": 5})");
  EXPECT_EQ(events.lines().size(), 1u);
  EXPECT_EQ(engine->settings().hotkey, "alt");
}

TEST_F(EngineTest, RefusedHotkeyInTheSettingsIsTheFirstLine) {
  // The refused hotkey leaves the default, right ctrl. model is read only at start.
  start(Json{{"hotkey", "nosuchkey"}, {"model", "tiny"}});
  EXPECT_EQ(events.lines()[0], "{\"type\": \"error\", \"message\": \"There is no key called 'nosuchkey'\"}\n");
  EXPECT_EQ(events.lines()[1], "{\"type\": \"status\", \"state\": \"loading\", \"detail\": \"loading tiny\"}\n");
  EXPECT_EQ(loaded_name, "tiny");
  engine->handle_line(R"({"cmd": "config", "model": "base"})");  // never read again
  EXPECT_EQ(engine->settings().hotkey, "right ctrl");
}

// Start-up writes loading, then the mic list, then ready with the device and hotkey, and the
// keyboard is hooked.
TEST_F(EngineTest, StartUpOrder) {
  start(Json{{"hotkey", "f9"}});
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{
                "{\"type\": \"status\", \"state\": \"loading\", \"detail\": \"loading large-v3-turbo\"}\n",
                std::string(MICS) + "\n",
                "{\"type\": \"status\", \"state\": \"ready\", \"detail\": \"cpu\", \"hotkey\": \"f9\"}\n"}));
  EXPECT_TRUE(keyboard.hooked());
}

}  // namespace
}  // namespace quibbet::testing
