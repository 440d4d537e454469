/*
 * Checks the paste keystroke chosen for a focused executable on Linux. xterm and urxvt get
 * shift+insert and paste the primary selection, the listed terminals get ctrl+shift+v, and every
 * other name, including an empty one, gets ctrl+v. Names match only as whole names.
 */
#include "keys/paste_keys.h"

#include <gtest/gtest.h>

namespace quibbet {
namespace {

TEST(PasteKeys, TerminalsGetTheirOwnPasteKey) {
  const struct {
    const char* exe;
    const char* keys;
    bool primary;
  } cases[] = {
      {"xterm", "shift+insert", true},   {"urxvt", "shift+insert", true},
      {"gnome-terminal-server", "ctrl+shift+v", false}, {"konsole", "ctrl+shift+v", false},
      {"alacritty", "ctrl+shift+v", false}, {"gedit", "ctrl+v", false},
      {"", "ctrl+v", false},
      // Names are whole executable names: no prefix or substring counts.
      {"xterm-like-editor", "ctrl+v", false}, {"stylus", "ctrl+v", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_paste_keys(c.exe), c.keys) << c.exe;
    EXPECT_EQ(pastes_primary(c.exe), c.primary) << c.exe;
  }
}

}  // namespace
}  // namespace quibbet
