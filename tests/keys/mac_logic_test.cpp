// The macOS backend's decisions: naming keys, reading modifier changes, checking names, splitting
// talk keys and shortcuts, and whether the filter drops a key.
#include "keys/mac_logic.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quibbet::mac {
namespace {

using Names = std::set<std::string>;

// Each row gives a keycode, what the key typed and the name expected from name_of. Keycode 35
// typing "π" must still be named "p", so a keycode entry beats the typed text. Keycode 10 has no
// entry, so its typed "§" becomes the name. Typed control characters such as "\x03" or "\x7f", and
// codes with no entry and no text (63, 200, -1), give the empty name.
TEST(MacNaming, KeysAreNamedBySpecialKeyThenAnsiPlaceThenTypedCharacter) {
  struct Row {
    int64_t keycode;
    const char* typed;
    const char* name;
  };
  const Row rows[] = {
      {58, "", "alt"},         {61, "", "right alt"},  {59, "", "ctrl"},        {62, "", "right ctrl"},
      {56, "", "shift"},       {60, "", "right shift"}, {55, "", "cmd"},        {54, "", "right cmd"},
      {53, "\x1b", "esc"},     {49, " ", "space"},     {36, "\r", "enter"},     {51, "\b", "backspace"},
      {48, "\t", "tab"},       {57, "", "caps lock"},  {122, "", "f1"},         {96, "", "f5"},
      {111, "", "f12"},        {90, "", "f20"},
      // Named by the place on an ANSI keyboard, whatever the layout or Option made it type.
      {35, "π", "p"},          {0, "q", "a"},          {12, "a", "q"},          {24, "", "="},
      {29, "", "0"},           {42, "", "\\"},         {47, "", "."},           {50, "", "`"},
      // No entry by keycode: the typed character, unless it is a control character.
      {10, "§", "§"},          {65, ".", "."},         {76, "\x03", ""},        {117, "\x7f", ""},
      {63, "", ""},            {200, "", ""},          {-1, "", ""},
  };
  // Rows are checked one by one. The keycode goes into the failure message because several rows
  // share the same typed text.
  for (const auto& row : rows) {
    EXPECT_EQ(name_of({row.keycode, row.typed}), row.name) << "keycode " << row.keycode;
  }
}

// Keycodes 36, 48 and 49 have no ANSI character because the first test names them enter, tab and
// space. Keycode 10 has none because it is named by what it types.
TEST(MacNaming, AnsiTableHasOneCharacterPerKeyAndGapsWhereNamesCoverTheKey) {
  const std::set<int64_t> gaps = {10, 36, 48, 49};
  std::set<std::string_view> seen;
  // The loop runs past the table on purpose: every code from 51 to 60 must give the empty name.
  for (int64_t code = 0; code <= 60; ++code) {
    const auto name = vk_name(code);
    if (gaps.count(code) || code > 50) {
      EXPECT_EQ(name, "") << "keycode " << code;
      continue;
    }
    EXPECT_EQ(name.size(), 1u) << "keycode " << code;
    // insert().second is false when the character is already in the set, so a duplicate fails and
    // names the keycode that repeats it.
    EXPECT_TRUE(seen.insert(name).second) << "keycode " << code << " repeats '" << name << "'";
  }
  // 47 is the 51 codes from 0 to 50 less the four gaps, so every non-gap code must hold a distinct
  // one-character name.
  EXPECT_EQ(seen.size(), 47u);
}

TEST(MacNaming, ModifierFlagChangesAreReadPerSide) {
  // The side bits are local to the test. The FLAG_ constants are the general modifier flags from
  // the header.
  constexpr uint64_t LEFT_SHIFT = 0x2, RIGHT_SHIFT = 0x4, RIGHT_OPTION = 0x40,
                     RIGHT_COMMAND = 0x10, RIGHT_CONTROL = 0x2000;
  struct Row {
    const char* what;
    int64_t keycode;
    uint64_t flags;
    Move move;
  };
  // The rows expect the direction to come from the pressed key's own side bit, not from the shared
  // flag. Keycode 56 with FLAG_SHIFT | RIGHT_SHIFT is an up, because LEFT_SHIFT is clear even
  // though FLAG_SHIFT stays set. Keycode 59 with FLAG_CONTROL alone is a down, so without side
  // bits the general flag decides. Caps lock is a tap whether its flag turns on or off. A typing
  // key gives none.
  const Row rows[] = {
      {"left shift pressed", 56, FLAG_SHIFT | LEFT_SHIFT, Move::down},
      {"left shift released", 56, 0, Move::up},
      {"left shift released while right shift stays down", 56, FLAG_SHIFT | RIGHT_SHIFT, Move::up},
      {"right shift pressed while left is down", 60, FLAG_SHIFT | LEFT_SHIFT | RIGHT_SHIFT, Move::down},
      {"right option pressed", 61, FLAG_OPTION | RIGHT_OPTION, Move::down},
      {"left option released while right is down", 58, FLAG_OPTION | RIGHT_OPTION, Move::up},
      {"right command pressed", 54, FLAG_COMMAND | RIGHT_COMMAND, Move::down},
      {"right control pressed", 62, FLAG_CONTROL | RIGHT_CONTROL, Move::down},
      {"left control released while right is down", 59, FLAG_CONTROL | RIGHT_CONTROL, Move::up},
      {"left control pressed, posted without side bits", 59, FLAG_CONTROL, Move::down},
      {"caps lock turned on", 57, FLAG_CAPS_LOCK, Move::tap},
      {"caps lock turned off", 57, 0, Move::tap},
      {"fn pressed", 63, FLAG_FN, Move::down},
      {"fn released", 63, 0, Move::up},
      {"a typing key", 0, FLAG_SHIFT | LEFT_SHIFT, Move::none},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(modifier_move(row.keycode, row.flags), row.move) << row.what;
  }
}

// The check accepts one character, even a multi-byte UTF-8 one such as "é" or "中", or an exact
// listener name. Matching is case-sensitive, so "Alt" fails. Function keys stop at f20. "ab" and
// the empty string fail.
TEST(MacNaming, OnlyOneCharacterOrAListenerNamePassesTheCheck) {
  const std::pair<const char*, bool> rows[] = {
      {"esc", true},        {"escape", false},   {"right cmd", true}, {"left shift", false},
      {"caps lock", true},  {"right ctrl", true}, {"f1", true},       {"f20", true},
      {"f21", false},       {"p", true},          {"é", true},        {"中", true},
      {"ab", false},        {"", false},          {"windows", false}, {"Alt", false},
  };
  for (const auto& [name, known] : rows) {
    EXPECT_EQ(known_name(name), known) << "'" << name << "'";
  }
}

// One-character parts go to swallow and longer names go to need. Both are sets, so "alt+p+p"
// collapses to one "p". "right ctrl" has nothing to swallow.
TEST(MacTalkKey, PartsOfOneCharacterAreSwallowedTheOthersAreNeeded) {
  struct Row {
    const char* hotkey;
    Names swallow;
    Names need;
  };
  const Row rows[] = {
      {"right ctrl", {}, {"right ctrl"}},
      {"alt+p", {"p"}, {"alt"}},
      {"p", {"p"}, {}},
      {"ctrl+alt", {}, {"ctrl", "alt"}},
      {"cmd+shift+k", {"k"}, {"cmd", "shift"}},
      {"alt+é", {"é"}, {"alt"}},
      {"alt+p+p", {"p"}, {"alt"}},
  };
  for (const auto& row : rows) {
    const auto sets = split_talk_key(row.hotkey);
    EXPECT_EQ(sets.swallow, row.swallow) << row.hotkey;
    EXPECT_EQ(sets.need, row.need) << row.hotkey;
  }
}

// A restart is expected only when a listener exists and the swallow set turns from empty to
// non-empty or back. "alt+p" to "alt+k" changes the swallowed key but needs no restart, and with
// no listener nothing restarts.
TEST(MacTalkKey, ListenerIsReplacedOnlyWhenTheFilterComesOrGoes) {
  struct Row {
    const char* from;
    const char* to;
    bool listener;
    bool restart;
  };
  const Row rows[] = {
      {"right ctrl", "alt+p", true, true},   {"alt+p", "right ctrl", true, true},
      {"alt+p", "alt+k", true, false},       {"p", "alt+p", true, false},
      {"right ctrl", "ctrl+alt", true, false}, {"right ctrl", "alt+p", false, false},
  };
  for (const auto& row : rows) {
    // restart_due takes the new key's swallow set before the old one's.
    EXPECT_EQ(restart_due(row.listener, split_talk_key(row.to).swallow, split_talk_key(row.from).swallow),
              row.restart)
        << row.from << " -> " << row.to << (row.listener ? "" : " (no listener)");
  }
}

// A key is dropped only for a key event whose keycode's ANSI name is in swallow while every need
// name is in pressed. "right alt" does not satisfy "alt". Modifier flag changes, with key_event
// false, are never dropped. SECTION has no ANSI name, so "alt+§" drops nothing even though "§" is
// in its swallow set.
TEST(MacTalkKey, FilterDropsTheTypingKeyOnlyWhileTheOtherPartsAreDown) {
  constexpr int64_t P = 35, K = 40, SECTION = 10, LEFT_OPTION = 58;
  struct Row {
    const char* what;
    const char* hotkey;
    Names pressed;
    bool key_event;
    int64_t keycode;
    bool dropped;
  };
  const Row rows[] = {
      {"nothing to swallow", "right ctrl", {"right ctrl"}, true, P, false},
      {"P with left option", "alt+p", {"alt", "p"}, true, P, true},
      {"P alone", "alt+p", {"p"}, true, P, false},
      {"P with right option", "alt+p", {"right alt", "p"}, true, P, false},
      {"K with left option", "alt+p", {"alt", "k"}, true, K, false},
      {"option's own flag change", "alt+p", {"alt"}, false, LEFT_OPTION, false},
      {"key without an ANSI name", "alt+§", {"alt"}, true, SECTION, false},
      {"P of a talk key of P alone", "p", {}, true, P, true},
      {"every part needed", "ctrl+alt+p", {"alt"}, true, P, false},
      {"every part down", "ctrl+alt+p", {"alt", "ctrl"}, true, P, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(swallows(split_talk_key(row.hotkey), row.pressed, row.key_event, row.keycode), row.dropped)
        << row.what;
  }
}

// ctrl maps to the Command key, keycode 55 with FLAG_COMMAND. ctrl, alt and shift come out as 55,
// 58 and 56, which the first test names cmd, alt and shift. The following cases must all throw
// invalid_argument: "cmd" written directly, a side-named modifier, an empty part and the empty
// string.
TEST(MacShortcut, ModifiersMapToCommandOptionShift) {
  const auto paste = split_shortcut("ctrl+v");
  ASSERT_EQ(paste.modifiers.size(), 1u);
  EXPECT_EQ(paste.modifiers[0].keycode, 55);  // Command
  EXPECT_EQ(paste.modifiers[0].flag, FLAG_COMMAND);
  EXPECT_EQ(paste.key, "v");

  const auto three = split_shortcut("ctrl+alt+shift+z");
  std::vector<int64_t> codes;
  for (const auto& m : three.modifiers) codes.push_back(m.keycode);
  EXPECT_EQ(codes, (std::vector<int64_t>{55, 58, 56}));
  EXPECT_EQ(three.key, "z");

  EXPECT_TRUE(split_shortcut("v").modifiers.empty());
  for (const char* bad : {"cmd+v", "right ctrl+v", "ctrl+", "+v", "ctrl++v", ""}) {
    EXPECT_THROW(split_shortcut(bad), std::invalid_argument) << "'" << bad << "'";
  }
}

// The layout is indexed by keycode and holds what each key types. A key is looked up there first,
// then by its ANSI place when the layout is empty.
TEST(MacShortcut, KeyIsFoundThroughTheLayoutBeforeItsAnsiPlace) {
  std::vector<std::string> azerty(128);
  // On a French layout the key at the ANSI W place types "z" and the one at the ANSI Z place types "w".
  for (size_t code = 0; code < 51; ++code) azerty[code] = std::string(VK[code]);
  // Swapping 13 with 6 makes "z" resolve to 13 rather than VK's 6. The unchanged "v" still
  // resolves to 9.
  azerty[13] = "z";
  azerty[6] = "w";
  azerty[0] = "q";
  azerty[12] = "a";
  // Keycode 49 types a space here, yet the row for " " expects nullopt, so a space character is
  // never matched through the layout.
  azerty[49] = " ";

  struct Row {
    const char* what;
    const char* key;
    const std::vector<std::string>* layout;
    std::optional<int64_t> keycode;
  };
  // An empty layout counts as unreadable, so "z" falls back to its ANSI place, 6.
  const std::vector<std::string> unreadable;
  const Row rows[] = {
      {"z on a French layout", "z", &azerty, 13},
      {"v on a French layout", "v", &azerty, 9},
      {"z when the layout can't be read", "z", &unreadable, 6},
      {"named key", "enter", &azerty, 36},
      {"space by name", "space", &azerty, 49},
      {"a space character is no key name", " ", &azerty, std::nullopt},
      {"character no key types", "é", &azerty, std::nullopt},
      {"unknown name", "escape", &azerty, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(keycode_for(row.key, *row.layout), row.keycode) << row.what;
  }
}

}  // namespace
}  // namespace quibbet::mac
