// A plain Windows window for the wine tests: it takes the foreground and the keyboard focus, says
// "focused" on standard output once it has them, and then one line per key message it receives:
// "+XX" for a key going down, "-XX" for one coming up, XX the virtual-key code in hex. A test reads
// a paste as "+11 +56 -56 -11" (Ctrl, V). Ends when its window is closed or its input ends.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

void say(const char* format, unsigned value) {
  std::printf(format, value);
  std::fflush(stdout);
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      say("+%02X\n", static_cast<unsigned>(w));
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      say("-%02X\n", static_cast<unsigned>(w));
      return 0;
    case WM_SETFOCUS:
      say("focused\n", 0);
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
