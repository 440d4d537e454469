// A plain Windows window for the wine tests: it takes the foreground and the keyboard focus, says
// "focused" on standard output once it has them, and then one line per key message it receives:
// "+XX" for a key going down, "-XX" for one coming up, XX the virtual-key code in hex. A test reads
// a paste as "+11 +56 -56 -11" (Ctrl, V). Ends when its window is closed or its input ends.
//
//   quibbet-test-window.exe --edit TITLE   the window holds an edit control with the focus, which
//                                          pastes as Windows' own do (GetClipboardData on Ctrl+V):
//                                          "focused" once it has the focus, then "text: T" whenever its
//                                          text changes (T in UTF-8)
//   quibbet-test-window.exe --set-clipboard TEXT   puts TEXT and a 2x2 bitmap (CF_DIB) on the clipboard,
//                                                  says "set" and runs until its input ends
//   quibbet-test-window.exe --print-clipboard      "text: T" and "dib: HEX" for what the clipboard holds
//
// The notification area, read and clicked as a person would (wine's is a process of its own, whose
// icons each have a tooltip control, and whose balloons are tooltip controls too):
//   quibbet-test-window.exe --tray-tips    "tip: T" for each icon's tooltip, "balloon: T" for each
//                                          balloon shown (a line break in T written as "\n")
//   quibbet-test-window.exe --tray-menu TIP KEY...   right-clicks the icon whose tooltip starts with
//                                          TIP, waits for its menu and presses KEY ("down", "up",
//                                          "right", "left", "return", "escape") there, one after the
//                                          other; says "menu" once the menu is open
//   quibbet-test-window.exe --login-value  "run: V" for the value Quibbet of the user's Run key, or
//                                          "run: none"
#include <windows.h>
#include <commctrl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

HWND edit = nullptr;

std::string utf8(const std::wstring& text) {
  std::string out(text.size() * 3 + 1, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A 2x2 bottom-up 24-bit DIB: red, green / blue, white.
std::string dib() {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = 2;
  header.biHeight = 2;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = 16;  // rows padded to 4 bytes
  const unsigned char pixels[16] = {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         std::string(reinterpret_cast<const char*>(pixels), sizeof pixels);
}

HGLOBAL memory(const void* data, size_t size) {
  HGLOBAL m = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(m), data, size);
  GlobalUnlock(m);
  return m;
}

bool open_clipboard() {
  for (int i = 0; i < 200; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(10);
  }
  return false;
}

int set_clipboard(const std::wstring& text) {
  if (!open_clipboard()) return 1;
  EmptyClipboard();
  const std::string image = dib();
  SetClipboardData(CF_UNICODETEXT, memory(text.c_str(), (text.size() + 1) * sizeof(wchar_t)));
  SetClipboardData(CF_DIB, memory(image.data(), image.size()));
  CloseClipboard();
  std::printf("set\n");
  std::fflush(stdout);
  // Stays until its input ends, as the program a person copied from usually does.
  char buffer[64];
  while (std::fgets(buffer, sizeof buffer, stdin)) {
  }
  return 0;
}

int print_clipboard() {
  if (!open_clipboard()) return 1;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    std::printf("text: %s\n", utf8(static_cast<const wchar_t*>(GlobalLock(h))).c_str());
    GlobalUnlock(h);
  }
  if (HANDLE h = GetClipboardData(CF_DIB)) {
    // The header and the pixels that the bitmap set here has; Windows may pad what follows.
    const auto* at = static_cast<const unsigned char*>(GlobalLock(h));
    const size_t size = std::min<size_t>(GlobalSize(h), dib().size());
    std::printf("dib: ");
    for (size_t i = 0; i < size; ++i) std::printf("%02x", at[i]);
    std::printf("\n");
    GlobalUnlock(h);
  }
  CloseClipboard();
  return 0;
}

// Text of the notification area's process, which its controls' messages point into: a block of
// memory there, written and read from here.
class Remote {
 public:
  explicit Remote(DWORD process)
      : process_(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process)) {
    if (process_)
      at_ = static_cast<char*>(
          VirtualAllocEx(process_, nullptr, SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~Remote() {
    if (at_) VirtualFreeEx(process_, at_, 0, MEM_RELEASE);
    if (process_) CloseHandle(process_);
  }
  bool ok() const { return at_ != nullptr; }
  char* at(size_t offset) const { return at_ + offset; }
  void write(size_t offset, const void* data, size_t size) const {
    WriteProcessMemory(process_, at_ + offset, data, size, nullptr);
  }
  void read(size_t offset, void* data, size_t size) const {
    ReadProcessMemory(process_, at_ + offset, data, size, nullptr);
  }
  static constexpr size_t SIZE = 8192;

 private:
  HANDLE process_;
  char* at_ = nullptr;
};

struct TrayTip {
  bool balloon = false;
  std::wstring text;
  HWND tool_window = nullptr;  // where the icon hears the mouse
  RECT tool_rect{};
};

// The tooltip controls of the process that owns the notification area (wine's explorer).
std::vector<TrayTip> tray_tips() {
  std::vector<TrayTip> tips;
  HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
  if (!tray) return tips;
  DWORD tray_process = 0;
  GetWindowThreadProcessId(tray, &tray_process);
  Remote remote(tray_process);
  if (!remote.ok()) return tips;
  struct Search {
    DWORD process;
    std::vector<HWND> found;
  } search{tray_process, {}};
  EnumWindows(
      [](HWND window, LPARAM l) -> BOOL {
        auto* s = reinterpret_cast<Search*>(l);
        wchar_t type[64];
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == s->process && GetClassNameW(window, type, 64) &&
            std::wstring(type) == TOOLTIPS_CLASSW) {
          s->found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  constexpr size_t TEXT_AT = 1024;
  for (HWND control : search.found) {
    const LRESULT count = SendMessageW(control, TTM_GETTOOLCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      TTTOOLINFOW tool{};
      tool.cbSize = sizeof tool;
      remote.write(0, &tool, sizeof tool);
      if (!SendMessageW(control, TTM_ENUMTOOLSW, static_cast<WPARAM>(i),
                        reinterpret_cast<LPARAM>(remote.at(0))))
        continue;
      remote.read(0, &tool, sizeof tool);
      TrayTip tip;
      tip.balloon = (GetWindowLongW(control, GWL_STYLE) & TTS_BALLOON) != 0;
      tip.tool_window = tool.hwnd;
      tip.tool_rect = tool.rect;
      tool.lpszText = reinterpret_cast<wchar_t*>(remote.at(TEXT_AT));
      const wchar_t nothing = 0;
      remote.write(TEXT_AT, &nothing, sizeof nothing);
      remote.write(0, &tool, sizeof tool);
      const size_t room = (Remote::SIZE - TEXT_AT) / sizeof(wchar_t);
      SendMessageW(control, TTM_GETTEXTW, room, reinterpret_cast<LPARAM>(remote.at(0)));
      std::wstring text(room, L'\0');
      remote.read(TEXT_AT, text.data(), room * sizeof(wchar_t));
      text.resize(wcsnlen(text.c_str(), room - 1));
      tip.text = text;
      tips.push_back(std::move(tip));
    }
  }
  return tips;
}

int print_tray_tips() {
  for (const TrayTip& tip : tray_tips()) {
    std::string text;
    for (const char c : utf8(tip.text)) text += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::printf("%s: %s\n", tip.balloon ? "balloon" : "tip", text.c_str());
  }
  return 0;
}

// A visible menu of a process other than the notification area's.
HWND open_menu() {
  DWORD tray_process = 0;
  GetWindowThreadProcessId(FindWindowW(L"Shell_TrayWnd", nullptr), &tray_process);
  struct Search {
    DWORD tray_process;
    HWND found;
  } search{tray_process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM l) -> BOOL {
        auto* s = reinterpret_cast<Search*>(l);
        wchar_t type[64];
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process != s->tray_process && IsWindowVisible(window) && GetClassNameW(window, type, 64) &&
            std::wstring(type) == L"#32768") {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

int tray_menu(const std::wstring& tip_start, const std::vector<std::wstring>& keys) {
  const TrayTip* icon = nullptr;
  const std::vector<TrayTip> tips = tray_tips();
  for (const TrayTip& tip : tips) {
    if (!tip.balloon && tip.text.rfind(tip_start, 0) == 0) icon = &tip;
  }
  if (!icon) {
    std::fprintf(stderr, "no icon whose tooltip starts with %s\n", utf8(tip_start).c_str());
    return 1;
  }
  // A right click where the icon is, as the notification area hears it from the mouse.
  const RECT& r = icon->tool_rect;
  const LPARAM where =
      r.right > r.left ? MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2) : MAKELPARAM(2, 2);
  PostMessageW(icon->tool_window, WM_RBUTTONDOWN, MK_RBUTTON, where);
  PostMessageW(icon->tool_window, WM_RBUTTONUP, 0, where);
  HWND menu = nullptr;
  for (int i = 0; i < 3000 && !(menu = open_menu()); ++i) Sleep(10);
  if (!menu) {
    std::fprintf(stderr, "no menu opened\n");
    return 1;
  }
  std::printf("menu\n");
  std::fflush(stdout);
  const std::pair<const wchar_t*, WPARAM> names[] = {{L"down", VK_DOWN},     {L"up", VK_UP},
                                                     {L"right", VK_RIGHT},   {L"left", VK_LEFT},
                                                     {L"return", VK_RETURN}, {L"escape", VK_ESCAPE}};
  for (const std::wstring& key : keys) {
    WPARAM vk = 0;
    for (const auto& [name, code] : names) {
      if (key == name) vk = code;
    }
    if (!vk) {
      std::fprintf(stderr, "no key %s\n", utf8(key).c_str());
      return 2;
    }
    // Keys go to the thread whose menu is open, as the keyboard's would.
    PostMessageW(menu, WM_KEYDOWN, vk, 1);
    PostMessageW(menu, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001));
  }
  return 0;
}

int print_login_value() {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Quibbet",
                   RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
    std::printf("run: %s\n", utf8(value).c_str());
  } else {
    std::printf("run: none\n");
  }
  return 0;
}

void say(const char* format, unsigned value) {
  std::printf(format, value);
  std::fflush(stdout);
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      say("+%02X\n", static_cast<unsigned>(w));
      // Ctrl+V that reaches the window itself pastes into its edit control, as an application's
      // Edit menu accelerator does (wine may leave the keyboard focus on the top-level window).
      if (edit && w == 'V' && GetKeyState(VK_CONTROL) < 0) SendMessageW(edit, WM_PASTE, 0, 0);
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      say("-%02X\n", static_cast<unsigned>(w));
      return 0;
    case WM_SETFOCUS:
      if (edit) {
        SetFocus(edit);
      } else {
        say("focused\n", 0);
      }
      return 0;
    case WM_COMMAND:
      if (edit && reinterpret_cast<HWND>(l) == edit && HIWORD(w) == EN_SETFOCUS) say("focused\n", 0);
      if (edit && reinterpret_cast<HWND>(l) == edit && HIWORD(w) == EN_CHANGE) {
        std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
        text.resize(static_cast<size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
        std::printf("text: %s\n", utf8(text).c_str());
        std::fflush(stdout);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

DWORD WINAPI watch_input(LPVOID window) {
  char buffer[64];
  while (std::fgets(buffer, sizeof buffer, stdin)) {
  }
  PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" alone
  if (argc > 2 && std::wstring(argv[1]) == L"--set-clipboard") return set_clipboard(argv[2]);
  if (argc > 1 && std::wstring(argv[1]) == L"--print-clipboard") return print_clipboard();
  if (argc > 1 && std::wstring(argv[1]) == L"--tray-tips") return print_tray_tips();
  if (argc > 2 && std::wstring(argv[1]) == L"--tray-menu") return tray_menu(argv[2], {argv + 3, argv + argc});
  if (argc > 1 && std::wstring(argv[1]) == L"--login-value") return print_login_value();
  const bool with_edit = argc > 1 && std::wstring(argv[1]) == L"--edit";
  if (with_edit) {
    --argc;
    ++argv;
  }
  const wchar_t* title = argc > 1 ? argv[1] : L"Quibbet test window";
  WNDCLASSW type{};
  type.lpfnWndProc = procedure;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"QuibbetTestWindow";
  type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  if (!RegisterClassW(&type)) return 1;
  HWND window = CreateWindowExW(0, type.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 400, 200,
                                nullptr, nullptr, type.hInstance, nullptr);
  if (!window) return 1;
  if (with_edit) {
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 360, 30,
                           window, nullptr, type.hInstance, nullptr);
    if (!edit) return 1;
  }
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  SetFocus(window);
  CreateThread(nullptr, 0, watch_input, window, 0, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
