// The kglobalaccel shortcuts that hear a talk key under KWin: Qt's key codes and modifier bits, the
// Shift variant that marks a spoken command, and how KWin reports a modifier key held after others.
#include <gtest/gtest.h>

#include "keys/kwin_talk_key.h"

namespace quibbet {
namespace {

constexpr int SHIFT = 0x02000000, CTRL = 0x04000000, ALT = 0x08000000, META = 0x10000000;
constexpr int KEY_SHIFT = 0x01000020, KEY_CONTROL = 0x01000021, KEY_ALT = 0x01000023, KEY_ALTGR = 0x01001103;
constexpr int KEY_F9 = 0x01000038, KEY_F13 = 0x0100003c, KEY_PAUSE = 0x01000008, KEY_SPACE = 0x20;

TEST(KWinShortcutsTest, TalkKeysBecomeQtKeysWithTheirCommandVariant) {
  struct Case {
    const char* hotkey;
    std::vector<KWinShortcut> expected;
  };
  const Case cases[] = {
      // A lone modifier key is the bare key; after Shift, it carries its own modifier too.
      {"right ctrl", {{KEY_CONTROL, false}, {SHIFT | CTRL | KEY_CONTROL, true}}},
      {"ctrl", {{KEY_CONTROL, false}, {SHIFT | CTRL | KEY_CONTROL, true}}},
      {"f13", {{KEY_F13, false}, {SHIFT | KEY_F13, true}}},
      {"pause", {{KEY_PAUSE, false}, {SHIFT | KEY_PAUSE, true}}},
      {"x", {{'X', false}, {SHIFT | 'X', true}}},
      // AltGr layouts type another symbol on the same key: both are heard.
      {"right alt",
       {{KEY_ALT, false}, {SHIFT | ALT | KEY_ALT, true}, {KEY_ALTGR, false}, {SHIFT | KEY_ALTGR, true}}},
      {"ctrl+f9", {{CTRL | KEY_F9, false}, {SHIFT | CTRL | KEY_F9, true}}},
      {"right ctrl+alt+space", {{CTRL | ALT | KEY_SPACE, false}, {SHIFT | CTRL | ALT | KEY_SPACE, true}}},
      {"left windows+h", {{META | 'H', false}, {SHIFT | META | 'H', true}}},
      {"alt+right ctrl", {{ALT | CTRL | KEY_CONTROL, false}, {SHIFT | ALT | CTRL | KEY_CONTROL, true}}},
      // Shift in the talk key itself: no command variant, as on X11.
      {"shift+f9", {{SHIFT | KEY_F9, false}}},
      {"right shift", {{KEY_SHIFT, false}}},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(kwin_shortcuts(c.hotkey, &why), c.expected) << c.hotkey << ": " << why;
  }
}

TEST(KWinShortcutsTest, TalkKeysKWinCannotHoldSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"a+b", "'a' is none"},
      {"f9+ctrl", "'f9' is none"},
      {"nosuchkey", "no key called 'nosuchkey'"},
      {"", "no talk key"},
  };
  for (const auto& [hotkey, reason] : cases) {
    std::string why;
    EXPECT_TRUE(kwin_shortcuts(hotkey, &why).empty()) << hotkey;
    EXPECT_NE(why.find(reason), std::string::npos) << hotkey << ": " << why;
  }
}

}  // namespace
}  // namespace quibbet
