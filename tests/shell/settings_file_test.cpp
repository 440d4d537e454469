#include "shell/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quibbet::shell {
namespace {

TEST(SettingsFile, ProblemsNameTheLine) {
  const struct {
    const char* text;
    const char* problem;  // empty: the settings are good
  } cases[] = {
      {"{\n  \"hotkey\": \"right alt\",\n  \"words\": [\"Quibbet\", \"brb => be right back\"]\n}\n", ""},
      {"{\n  \"mic\": null\n}", ""},
      {"{}", ""},
      {"{\n  \"hotkey\": \"right alt\"\n  \"ai\": \"off\"\n}", "s.json line 3: "},
      {"{\n  \"hotkey\": \"right alt\",\n}\n", "s.json line 3: "},
      {"{\n  \"words\": [\"a\",\n", "s.json line 3: "},
      {"", "s.json line 1: "},
      {"[\"hotkey\"]", "s.json line 1: the settings must be one object in braces"},
      {"{\n\n  \"hotkey\" : 5}", "s.json line 3: \"hotkey\" must be a text in double quotes"},
      {"{\"language\": \"en\",\n \"words\": \"Quibbet\"}", "s.json line 2: \"words\" must be a list of texts"},
      {"{\"words\": [\"ok\", 3]}", "s.json line 1: \"words\" must be a list of texts"},
      // The key's own line, not a line where its name appears inside a text.
      {"{\"words\": [\"ai\"],\n\"ai\": true}", "s.json line 2: \"ai\" must be a text"},
  };
  for (const auto& c : cases) {
    const SettingsRead read = parse_settings(c.text, "s.json");
    if (*c.problem == '\0') {
      EXPECT_TRUE(read.settings) << c.text << " -> " << read.problem;
    } else {
      EXPECT_FALSE(read.settings) << c.text;
      EXPECT_EQ(read.problem.rfind(c.problem, 0), 0u) << c.text << " -> " << read.problem;
    }
  }
}

TEST(SettingsFile, DefaultsRoundTripAndConfigLeavesTheModelOut) {
  const auto dir = std::filesystem::temp_directory_path() / ("quibbet-settings-" + std::to_string(::getpid()));
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const auto path = settings_path();
  EXPECT_EQ(path, dir / "quibbet" / "settings.json");
  write_settings(path, default_settings("base"));
  const SettingsRead read = read_settings(path);
  ASSERT_TRUE(read.settings) << read.problem;
  EXPECT_EQ(*read.settings, default_settings("base"));
  const Json config = config_command(*read.settings);
  EXPECT_EQ(config.begin().key(), "cmd");
  EXPECT_FALSE(config.contains("model"));
  EXPECT_EQ(config["words"], Json::array());
  EXPECT_EQ(config.size(), default_settings("base").size());  // cmd in, model out
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quibbet-settings-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Nesting deeper than the engine takes is refused, with the line where it goes too deep, before the
// parser (which would overflow the stack) sees it; brackets inside texts do not count.
TEST(SettingsFile, DeepNestingIsRefusedWithItsLine) {
  const struct {
    std::string text;
    const char* problem;  // empty: the settings are good
  } cases[] = {
      {std::string(100'000, '['), "s.json line 1: arrays and objects nest more than"},
      {"{\n\"words\": [\"a\",\n" + std::string(1'000, '[') + std::string(1'000, ']') + "]}",
       "s.json line 3: arrays and objects nest more than"},
      {"{\"mic\": {\"x\": " + std::string(600, '[') + std::string(600, ']') + "}}", "s.json line 1: arrays and objects"},
      // Well formed, under a key the shell passes on: copying it would overflow the stack.
      {"{\"theme\":\n" + std::string(100'000, '[') + std::string(100'000, ']') + "}", "s.json line 2: arrays and objects"},
      {"{\"words\": [\"" + std::string(100'000, '[') + "\", \"{{{\\\"[[\"]}", ""},
  };
  for (const auto& c : cases) {
    const SettingsRead read = parse_settings(c.text, "s.json");
    if (*c.problem == '\0') {
      EXPECT_TRUE(read.settings) << c.text.substr(0, 60) << " -> " << read.problem;
    } else {
      EXPECT_FALSE(read.settings) << c.text.substr(0, 60);
      EXPECT_EQ(read.problem.rfind(c.problem, 0), 0u) << c.text.substr(0, 60) << " -> " << read.problem;
    }
  }
}

// What the settings path names is looked at before it is opened: nothing blocks, nothing reads without end.
TEST_F(SettingsFolder, ReadRefusesWhatIsNoSettingsFileWithoutBlocking) {
  const auto fifo = dir_ / "fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir_ / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto huge = dir_ / "huge.json";
  {
    std::ofstream out(huge, std::ios::binary);
    out << "{\"words\": [\"" << std::string(MAX_SETTINGS_BYTES, 'a') << "\"]}";
  }
  const auto deep = dir_ / "deep.json";
  std::ofstream(deep) << std::string(100'000, '[');
  const auto folder = dir_ / "folder.json";
  std::filesystem::create_directory(folder);
  const struct {
    std::filesystem::path path;
    const char* problem;
  } cases[] = {
      {fifo, ": a named pipe, not a settings file"},
      {zero, ": a device, not a settings file"},
      {huge, ": larger than 4 MiB"},
      {deep, " line 1: arrays and objects nest more than"},
      {folder, ": a folder, not a settings file"},
      {dir_ / "missing.json", ": cannot be read (No such file or directory)"},
  };
  for (const auto& c : cases) {
    const SettingsRead read = read_settings(c.path);
    EXPECT_FALSE(read.settings) << c.path;
    EXPECT_EQ(read.problem.rfind(c.path.string() + c.problem, 0), 0u)
        << read.problem;
  }
}

// A key missing from the file is sent with the engine's default, so that removing it from the file
// undoes it in the running engine.
TEST(SettingsFile, ConfigCarriesEveryKeyWithTheDefaultOfThoseTheFileLacks) {
  const Json defaults = config_command(default_settings("base"));
  const struct {
    Json file;
    Json differs;  // the keys whose values differ from the defaults
  } cases[] = {
      {Json::object(), Json::object()},
      {{{"model", "small"}}, Json::object()},
      {{{"hotkey", "f9"}, {"words", {"Quibbet"}}}, {{"hotkey", "f9"}, {"words", {"Quibbet"}}}},
      {{{"mic", nullptr}}, {{"mic", nullptr}}},
      {{{"theme", "dark"}}, {{"theme", "dark"}}},  // a key the shell does not know goes on as it is
  };
  for (const auto& c : cases) {
    const Json command = config_command(c.file);
    EXPECT_EQ(command.begin().key(), "cmd") << c.file;
    EXPECT_FALSE(command.contains("model")) << c.file;
    Json expected = defaults;
    for (const auto& [key, value] : c.differs.items()) expected[key] = value;
    EXPECT_EQ(command, expected) << c.file;
  }
}

// The engine's argument stays small; what does not fit comes in the first "config" after the start.
TEST(SettingsFile, EngineStartKeepsTheArgumentSmall) {
  Json many = default_settings("base");
  for (int i = 0; i < 9'000; ++i) many["words"].push_back("word" + std::to_string(i) + " => replacement " + std::to_string(i));
  Json quoted = default_settings("base");  // small as bytes, but every quote is escaped on a Windows command line
  for (int i = 0; i < 1'500; ++i) quoted["words"].push_back("\"\"\"");
  Json long_mic = default_settings("base");
  long_mic["mic"] = std::string(20'000, 'm');
  const Json small = default_settings("base");
  const struct {
    const char* name;
    Json settings;
    Json argument;  // what the argument holds
  } cases[] = {
      {"small", small, small},
      {"9,000 word rules", many, [&] { Json a = many; a.erase("words"); return a; }()},
      {"quotes", quoted, [&] { Json a = quoted; a.erase("words"); return a; }()},
      {"long mic", long_mic, {{"model", "base"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineStart start = engine_start(c.settings);
    EXPECT_LE(start.argument.size(), MAX_ENGINE_ARGUMENT_BYTES);
    EXPECT_EQ(Json::parse(start.argument), c.argument);
    if (c.argument == c.settings) {
      EXPECT_EQ(start.argument, c.settings.dump());  // today's bytes
      EXPECT_FALSE(start.first_config);
    } else {
      ASSERT_TRUE(start.first_config);
      EXPECT_EQ(*start.first_config, config_command(c.settings));
    }
  }
}

// The message names the settings file and why, not the temporary file it is written through.
TEST_F(SettingsFolder, AFailedWriteNamesTheFileAndTheReason) {
  std::ofstream(dir_ / "file") << "x";
  std::filesystem::create_directories(dir_ / "folder" / "settings.json" / "inside");
  const struct {
    std::filesystem::path path;
    std::string reason;
  } cases[] = {
      {dir_ / "file" / "settings.json", std::strerror(ENOTDIR)},
      {dir_ / "folder" / "settings.json", std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    try {
      write_settings(c.path, default_settings("base"));
      ADD_FAILURE() << c.path << " was written";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write the settings to " + c.path.string() + " (" + c.reason + ")");
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "folder"), {}), 1) << "a temporary file was left";
}

}  // namespace
}  // namespace quibbet::shell
