#include "shell/settings_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
}  // namespace quibbet::shell
