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
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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
