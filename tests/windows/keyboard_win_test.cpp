// The Windows keyboard backend on a real low-level hook: key names, names of talk keys, what the
// hook delivers (and what it keeps back), the shortcuts sent and the keys reported as held.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keys/keyboard.h"
#include "keys/win32.h"
#include "witness.h"

namespace quibbet {
namespace {

using testing::inject;
using testing::RawKey;
using testing::wait_until;
using testing::Witness;

const HKL US = LoadKeyboardLayoutW(L"00000409", 0);

TEST(WinKeyNames, VirtualKeysAreNamedBySideByNameThenByTheCharacterTheyType) {
  struct Row {
    DWORD vk;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {VK_LCONTROL, "ctrl"},        {VK_RCONTROL, "right ctrl"},   {VK_CONTROL, "ctrl"},
      {VK_LMENU, "alt"},            {VK_RMENU, "right alt"},       {VK_LSHIFT, "shift"},
      {VK_RSHIFT, "right shift"},   {VK_LWIN, "left windows"},     {VK_RWIN, "right windows"},
      {VK_ESCAPE, "esc"},           {VK_SPACE, "space"},           {VK_RETURN, "enter"},
      {VK_BACK, "backspace"},       {VK_TAB, "tab"},               {VK_CAPITAL, "caps lock"},
      {VK_F1, "f1"},                {VK_F12, "f12"},               {VK_F20, "f20"},
      {VK_F24, "f24"},              {VK_DELETE, "delete"},         {VK_NEXT, "page down"},
      {'A', "a"},                   {'V', "v"},                    {'Z', "z"},
      {'0', "0"},                   {'9', "9"},                    {VK_OEM_1, ";"},
      {VK_OEM_2, "/"},              {VK_OEM_PERIOD, "."},          {VK_OEM_MINUS, "-"},
      {VK_OEM_PLUS, "="},           {VK_OEM_7, "'"},               {VK_OEM_4, "["},
      {0xE8, std::nullopt},         {0x07, std::nullopt},          {VK_LBUTTON, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(win::key_name(row.vk, US), row.name) << "virtual key 0x" << std::hex << row.vk;
  }
}

TEST(WinKeyNames, TalkKeyNamesAreCheckedAgainstTheKeysThereAre) {
  const std::pair<const char*, bool> rows[] = {
      {"right ctrl", true},    {"alt", true},          {"left windows", true}, {"esc", true},
      {"escape", true},        {"f1", true},           {"f24", true},          {"f25", false},
      {"f0", false},           {"f01", false},         {"p", true},            {"é", true},
      {"😀", true},            {"left shift", false},  {"ab", false},          {"", false},
      {"Right Ctrl", false},   {"cmd", false},
  };
  auto keyboard = Keyboard::Default();
  for (const auto& [name, known] : rows) {
    if (known) {
      EXPECT_NO_THROW(keyboard->key_to_scan_codes(name)) << "'" << name << "'";
    } else {
      EXPECT_THROW(keyboard->key_to_scan_codes(name), InvalidKeyName) << "'" << name << "'";
    }
  }
}

// Paste, copy and undo on a layout without Latin letters: no key types "v" there, so the letters of
// shortcuts fall back to the virtual-key codes of ASCII letters and digits, which are the same in
// every layout.
// (run.sh runs this with the display's keyboard switched to Russian, which is what wine types with.)
TEST(WinRussianLayout, ShortcutLettersHaveKeysOnLayoutsWithoutLatinLetters) {
  const HKL russian = LoadKeyboardLayoutW(L"00000419", 0);
  ASSERT_NE(russian, nullptr);
  ASSERT_EQ(VkKeyScanExW(L'v', russian), -1) << "this Russian layout has a key that types 'v'";
  const std::pair<const char*, WORD> rows[] = {{"v", 'V'}, {"c", 'C'}, {"z", 'Z'}, {"a", 'A'}, {"7", '7'}};
  for (const auto& [name, vk] : rows) {
    EXPECT_EQ(win::key_of_name(name, russian), std::optional<WORD>(vk)) << name;
  }
  EXPECT_EQ(win::key_of_name("é", russian), std::nullopt) << "only ASCII letters and digits fall back";

  // The paste keystroke goes out as Ctrl and the key of 'V'.
  auto keyboard = Keyboard::Default();
  Witness witness;
  EXPECT_NO_THROW(keyboard->send("ctrl+v"));
  ASSERT_TRUE(witness.saw('V', false));
  std::vector<RawKey> sent;
  for (const auto& key : witness.keys()) {
    if (key.extra == win::SENT_MARK) sent.push_back(key);
  }
  const std::vector<RawKey> expected = {{VK_LCONTROL, true, true, win::SENT_MARK},
                                        {'V', true, true, win::SENT_MARK},
                                        {'V', false, true, win::SENT_MARK},
                                        {VK_LCONTROL, false, true, win::SENT_MARK}};
  EXPECT_EQ(sent, expected);
}

// What the engine's callback received, "name down" / "name up" ("-" for no name).
class Received {
 public:
  Keyboard::Callback callback() {
    return [this](const KeyEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.name.value_or("-") + (e.down ? " down" : " up"));
    };
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits for at least `count` events and returns them.
  std::vector<std::string> wait_for(size_t count) {
    wait_until([&] { return events().size() >= count; });
    return events();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(WinHook, DeliversOtherProgramsKeysInOrderButNotItsOwnShortcuts) {
  Received received;
  auto keyboard = Keyboard::Default();
  keyboard->hook(received.callback());
  Witness witness;

  inject({{VK_RCONTROL, true}, {VK_RCONTROL, false}, {'A', true}, {'A', false}});
  keyboard->send("ctrl+v");
  // A key after the shortcut: once it is delivered, the shortcut's keys have been through the hook.
  inject({{VK_F5, true}, {VK_F5, false}});

  const std::vector<std::string> expected = {"right ctrl down", "right ctrl up", "a down", "a up",
                                             "f5 down",         "f5 up"};
  ASSERT_TRUE(witness.saw(VK_F5, false));
  EXPECT_EQ(received.wait_for(expected.size()), expected);

  // The hooks saw the shortcut, injected and marked as ours.
  std::vector<RawKey> shortcut;
  for (const auto& key : witness.keys()) {
    if (key.extra == win::SENT_MARK) shortcut.push_back(key);
  }
  const std::vector<RawKey> sent = {{VK_LCONTROL, true, true, win::SENT_MARK},
                                    {'V', true, true, win::SENT_MARK},
                                    {'V', false, true, win::SENT_MARK},
                                    {VK_LCONTROL, false, true, win::SENT_MARK}};
  EXPECT_EQ(shortcut, sent);
  for (const auto& key : witness.keys()) {
    EXPECT_TRUE(key.injected) << "virtual key 0x" << std::hex << key.vk << " came without the injected flag";
  }
}

TEST(WinHook, ShortcutsWithUnknownKeysSendNothing) {
  auto keyboard = Keyboard::Default();
  Witness witness;
  EXPECT_THROW(keyboard->send("ctrl+nosuchkey"), InvalidKeyName);
  inject({{VK_F6, true}, {VK_F6, false}});
  ASSERT_TRUE(witness.saw(VK_F6, false));
  for (const auto& key : witness.keys()) {
    EXPECT_NE(key.extra, win::SENT_MARK) << "virtual key 0x" << std::hex << key.vk << " was sent";
  }
}

TEST(WinHook, HeldKeysAreReportedLeftOrRight) {
  Received received;
  auto keyboard = Keyboard::Default();
  keyboard->hook(received.callback());
  struct Row {
    WORD vk;
    const char* name;
    bool pressed;
  };
  const Row rows[] = {
      {VK_LCONTROL, "ctrl", true},   {VK_RCONTROL, "ctrl", true},  {VK_RMENU, "alt", true},
      {VK_LSHIFT, "shift", true},    {VK_RSHIFT, "shift", true},   {VK_RCONTROL, "alt", false},
      {VK_LMENU, "shift", false},    {VK_LSHIFT, "ctrl", false},
  };
  size_t count = 0;
  for (const auto& row : rows) {
    inject({{row.vk, true}});
    ++count;
    ASSERT_EQ(received.wait_for(count).size(), count);
    EXPECT_EQ(keyboard->is_pressed(row.name), row.pressed) << row.name << " with 0x" << std::hex << row.vk;
    inject({{row.vk, false}});
    ++count;
    ASSERT_EQ(received.wait_for(count).size(), count);
    EXPECT_FALSE(keyboard->is_pressed(row.name)) << row.name << " after 0x" << std::hex << row.vk << " came up";
  }
}

}  // namespace
}  // namespace quibbet
