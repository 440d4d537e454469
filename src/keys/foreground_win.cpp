// Windows: the foreground window's title and its process's executable, and the menu mask.
#include <windows.h>

#include <string>

#include "keys/foreground.h"
#include "keys/win32.h"

namespace quibbet {
namespace {

constexpr int TITLE_UNITS = 512;   // with the terminating null: titles are cut at 511 units
constexpr DWORD PATH_UNITS = 1024;
// A virtual-key code that Windows leaves unassigned: its press means nothing to any application.
constexpr BYTE UNASSIGNED_KEY = 0xE8;

}  // namespace

AppIdentity foreground_app() {
  const HWND window = GetForegroundWindow();
  if (!window) return {};
  wchar_t title[TITLE_UNITS];
  int length = GetWindowTextW(window, title, TITLE_UNITS);
  if (length < 0) length = 0;
  // A cut may split a surrogate pair; its first half alone would come out as U+FFFD.
  if (length > 0 && title[length - 1] >= 0xD800 && title[length - 1] <= 0xDBFF) --length;
  DWORD pid = 0;
  if (!GetWindowThreadProcessId(window, &pid) || pid == 0) return {};

  AppIdentity app;
  app.title = win::utf8(std::wstring_view(title, static_cast<size_t>(length)));
  // Elevated or protected processes refuse to be opened: the title alone is still worth having.
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process) {
    wchar_t path[PATH_UNITS];
    DWORD size = PATH_UNITS;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) {
      std::wstring_view full(path, size);
      const size_t slash = full.find_last_of(L"\\/");
      std::wstring exe(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
      CharLowerBuffW(exe.data(), static_cast<DWORD>(exe.size()));
      app.exe = win::utf8(exe);
    }
    CloseHandle(process);
  }
  return app;
}

void mask_menu() {
  keybd_event(UNASSIGNED_KEY, 0, 0, 0);
  keybd_event(UNASSIGNED_KEY, 0, KEYEVENTF_KEYUP, 0);
}

}  // namespace quibbet
