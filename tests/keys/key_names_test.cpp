// Which key names the X11 backend accepts as parts of a talk key.
#include <gtest/gtest.h>

#include "keys/keyboard.h"

namespace quibbet {
namespace {

TEST(KeyNames, AcceptsEveryNameTheHookGives) {
  auto keyboard = Keyboard::Default();  // validating needs no display
  const char* names[] = {"ctrl", "right ctrl", "alt", "right alt", "shift", "right shift", "left windows",
                         "right windows", "esc", "escape", "space", "enter", "backspace", "tab", "caps lock",
                         "f1", "f9", "f10", "f12", "f20", "left", "right", "up", "down", "home", "end",
                         "page up", "page down", "insert", "delete", "menu", "print screen", "scroll lock",
                         "pause", "num lock",
                         // Single characters, in any script.
                         "a", "z", "0", "9", "-", "=", ";", "/", "\\", "`", "é", "ß", "ж", "日", "😀"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(keyboard->key_to_scan_codes(name));
  }
}

TEST(KeyNames, RefusesNamesNoKeyHas) {
  auto keyboard = Keyboard::Default();
  const char* names[] = {
      "",           "nosuchkey",   "ctrl+v",  // one key at a time: the caller checks each part of a
                                              // combination
      "f0",         "f21",         "f01",       "f1x",  "ff",
      "control",    "right  ctrl", " ctrl",     "Ctrl",  // lower case only
      "left shift", "cmd",         "right cmd",  // no key is ever named so here, so a talk key of them could
                                                 // never fire
      "ab",         "é1",          "\xC3",       // two characters; a broken UTF-8 sequence
  };
  for (const char* name : names) {
    SCOPED_TRACE(std::string("'") + name + "'");
    EXPECT_THROW(keyboard->key_to_scan_codes(name), InvalidKeyName);
  }
}

}  // namespace
}  // namespace quibbet
