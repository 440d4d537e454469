// The foreground query on a window of this program, and the menu mask's two key events.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "keys/foreground.h"
#include "keys/win32.h"
#include "witness.h"

namespace quibbet {
namespace {

using testing::RawKey;
using testing::wait_until;
using testing::Witness;

// A visible top-level window of this program, brought to the front.
class Window {
 public:
  explicit Window(const std::wstring& title) {
    static const bool registered = [] {
      WNDCLASSW wc = {};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = CLASS;
      return RegisterClassW(&wc) != 0;
    }();
    if (!registered) return;
    handle_ = CreateWindowExW(0, CLASS, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                              300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!handle_) return;
    SetForegroundWindow(handle_);
    wait_until([this] {
      pump();
      return GetForegroundWindow() == handle_;
    });
  }
  ~Window() {
    if (handle_) DestroyWindow(handle_);
    pump();
  }
  HWND handle() const { return handle_; }

 private:
  static void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  static constexpr const wchar_t* CLASS = L"QuibbetTestWindow";
  HWND handle_ = nullptr;
};

TEST(WinForeground, ReportsTheWindowTitleAndTheExecutableInLowerCase) {
  struct Row {
    const char* what;
    std::wstring title;
    std::string expected;
  };
  const std::wstring emoji = L"\U0001F600";
  std::wstring long_ascii(600, L'x');
  std::wstring long_emoji;
  for (int i = 0; i < 300; ++i) long_emoji += emoji;
  std::string cut_emoji;
  for (int i = 0; i < 255; ++i) cut_emoji += "\xF0\x9F\x98\x80";
  const Row rows[] = {
      {"plain title", L"Notes - Quibbet test", "Notes - Quibbet test"},
      {"title outside ASCII", L"Grüße — 你好 \u2713", "Grüße — 你好 ✓"},
      {"title cut at 511 units", long_ascii, std::string(511, 'x')},
      // 511 units end in the first half of a pair, which must not come out as a broken character.
      {"title cut inside a surrogate pair", long_emoji, cut_emoji},
      {"empty title", L"", ""},
  };
  // One window for all rows: wine takes seconds to hand the focus on when a window goes.
  Window window(L"Quibbet test window");
  ASSERT_TRUE(window.handle());
  ASSERT_EQ(GetForegroundWindow(), window.handle()) << "the window did not come to the front";
  for (const auto& row : rows) {
    ASSERT_TRUE(SetWindowTextW(window.handle(), row.title.c_str())) << row.what;
    const AppIdentity app = foreground_app();
    EXPECT_EQ(app.exe, "quibbetwintests.exe") << row.what;
    EXPECT_EQ(app.title, row.expected) << row.what;
  }
}

TEST(WinForeground, MaskTapsTheUnassignedKeyDownThenUp) {
  Witness witness;
  mask_menu();
  ASSERT_TRUE(witness.saw(0xE8, false));
  const std::vector<RawKey> expected = {{0xE8, true, true, 0}, {0xE8, false, true, 0}};
  EXPECT_EQ(witness.keys(), expected);
}

}  // namespace
}  // namespace quibbet
