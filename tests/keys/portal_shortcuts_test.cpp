// The shortcuts the desktop's global shortcuts portal is asked for: their ids, the preferred triggers
// in the shortcuts syntax (CTRL, ALT, SHIFT, LOGO and key symbol names), and the Shift variant that
// marks a spoken command.
#include <gtest/gtest.h>

#include "keys/portal_talk_key.h"

namespace quibbet {
namespace {

TEST(PortalShortcutsTest, TalkKeysBecomeTriggersWithTheirCommandVariant) {
  struct Case {
    const char* hotkey;
    const char* talk;
    const char* command;  // null: no command shortcut
  };
  const Case cases[] = {
      {"right ctrl", "Control_R", "SHIFT+Control_R"},
      {"ctrl", "Control_L", "SHIFT+Control_L"},
      {"f13", "F13", "SHIFT+F13"},
      {"pause", "Pause", "SHIFT+Pause"},
      {"menu", "Menu", "SHIFT+Menu"},
      {"x", "x", "SHIFT+x"},
      // One trigger per shortcut: the first symbol of a key that types several.
      {"right alt", "Alt_R", "SHIFT+Alt_R"},
      {"ctrl+f9", "CTRL+F9", "CTRL+SHIFT+F9"},
      {"right ctrl+alt+space", "CTRL+ALT+space", "CTRL+ALT+SHIFT+space"},
      {"left windows+h", "LOGO+h", "LOGO+SHIFT+h"},
      // Shift in the talk key itself: no command variant, as on X11.
      {"shift+f9", "SHIFT+F9", nullptr},
      {"right shift", "Shift_R", nullptr},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto shortcuts = portal_shortcuts(c.hotkey, &why);
    ASSERT_EQ(shortcuts.size(), c.command ? 2u : 1u) << c.hotkey << ": " << why;
    EXPECT_EQ(shortcuts[0].id, "talk") << c.hotkey;
    EXPECT_EQ(shortcuts[0].trigger, c.talk) << c.hotkey;
    EXPECT_FALSE(shortcuts[0].description.empty()) << c.hotkey;
    if (c.command) {
      EXPECT_EQ(shortcuts[1].id, "command") << c.hotkey;
      EXPECT_EQ(shortcuts[1].trigger, c.command) << c.hotkey;
      EXPECT_NE(shortcuts[1].description, shortcuts[0].description) << c.hotkey;
    }
  }
}

TEST(PortalShortcutsTest, TalkKeysNoShortcutCanHoldSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"a+b", "'a' is none"},
      {"f9+ctrl", "'f9' is none"},
      {"nosuchkey", "no key called 'nosuchkey'"},
      {"", "no talk key"},
  };
  for (const auto& [hotkey, reason] : cases) {
    std::string why;
    EXPECT_TRUE(portal_shortcuts(hotkey, &why).empty()) << hotkey;
    EXPECT_NE(why.find(reason), std::string::npos) << hotkey << ": " << why;
  }
}

}  // namespace
}  // namespace quibbet
