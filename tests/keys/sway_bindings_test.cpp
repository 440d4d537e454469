// The sway bindings that hear a talk key: sway's key names, its modifiers, and the Shift variant
// that marks a spoken command.
#include <gtest/gtest.h>

#include "keys/sway_logic.h"

namespace quibbet {
namespace {

TEST(SwayBindingsTest, TalkKeysBecomeSwayBindings) {
  struct Case {
    const char* hotkey;
    std::vector<std::pair<std::string, bool>> expected;  // keys, with Shift added
  };
  const Case cases[] = {
      {"right ctrl", {{"Control_R", false}, {"Shift+Control_R", true}}},
      {"ctrl", {{"Control_L", false}, {"Shift+Control_L", true}}},
      {"f13", {{"F13", false}, {"Shift+F13", true}}},
      {"pause", {{"Pause", false}, {"Shift+Pause", true}}},
      // AltGr layouts type another symbol on the same key: both are bound.
      {"right alt",
       {{"Alt_R", false},
        {"Shift+Alt_R", true},
        {"ISO_Level3_Shift", false},
        {"Shift+ISO_Level3_Shift", true}}},
      {"ctrl+f9", {{"Ctrl+F9", false}, {"Shift+Ctrl+F9", true}}},
      {"right ctrl+alt+space", {{"Ctrl+Mod1+space", false}, {"Shift+Ctrl+Mod1+space", true}}},
      {"left windows+h", {{"Mod4+h", false}, {"Shift+Mod4+h", true}}},
      // Shift in the talk key itself: no command variant, as on X11.
      {"shift+f9", {{"Shift+F9", false}}},
      {"right shift", {{"Shift_R", false}}},
  };
  for (const auto& c : cases) {
    std::string why;
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& binding : sway_bindings(c.hotkey, &why)) got.emplace_back(binding.keys, binding.shift);
    EXPECT_EQ(got, c.expected) << c.hotkey << ": " << why;
  }
}

TEST(SwayBindingsTest, TalkKeysSwayCannotBindSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"a+b", "'a' is none"},
      {"f9+ctrl", "'f9' is none"},
      {"nosuchkey", "no key called 'nosuchkey'"},
      {"", "no talk key"},
  };
  for (const auto& [hotkey, reason] : cases) {
    std::string why;
    EXPECT_TRUE(sway_bindings(hotkey, &why).empty()) << hotkey;
    EXPECT_NE(why.find(reason), std::string::npos) << hotkey << ": " << why;
  }
}

}  // namespace
}  // namespace quibbet
