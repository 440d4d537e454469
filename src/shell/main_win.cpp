// quibbet.exe: the desktop shell for Windows, a GUI program without a console. Starts
// quibbet-engine.exe beside itself with no console window, pastes its texts through the clipboard
// and keeps the settings file (%APPDATA%\Quibbet\settings.json) and the engine in step, as the Linux
// shell does; the logic is the shared Session's. Its face is the icon in the notification area: the
// engine's state, a tooltip with the status line's words, the menu (microphone, AI tier, start at
// login, open settings, quit), and balloons where the Linux shell shows desktop notifications.
//
//   quibbet.exe [--engine PATH] [--log FILE] [--trace]
//   quibbet.exe --version
//
// --log: what the Linux shell shows in its terminal (status changes, texts, errors) written to FILE,
// one line each; without it they are not kept (the icon shows the state and the errors). --trace: also
// every event and command line. One Quibbet runs per Windows session: a second start says that one
// runs already and ends with status 3. Closing its hidden window (WM_CLOSE, as `taskkill /im
// quibbet.exe` sends) or the end of the Windows session stops it in order.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "keys/foreground.h"
#include "keys/win32.h"
#include "shell/clipboard_win.h"
#include "shell/desktop_actions.h"
#include "shell/model_choice.h"
#include "shell/session.h"
#include "shell/tray_win.h"
#include "version/version.h"

namespace fs = std::filesystem;
using namespace quibbet::shell;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool stop_asked = false;

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
    case WM_QUERYENDSESSION:
      stop_asked = true;
      return message == WM_QUERYENDSESSION ? TRUE : 0;
  }
  return DefWindowProcW(window, message, w, l);
}

fs::path this_program() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return fs::path(path);
}

// A message where a GUI program without a log has nowhere else to say it.
void say(std::FILE* log, const std::string& message) {
  if (log) {
    std::fprintf(log, "%s\n", message.c_str());
    std::fflush(log);
  } else {
    MessageBoxW(nullptr, quibbet::win::utf16(message).c_str(), L"Quibbet", MB_OK | MB_ICONINFORMATION);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  fs::path engine_program = this_program().parent_path() / L"quibbet-engine.exe";
  fs::path log_path;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--engine" && i + 1 < argc) {
      engine_program = argv[++i];
    } else if (arg == L"--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (arg == L"--trace") {
      trace = true;
    } else if (arg == L"--version" && argc == 2) {
      say(nullptr, std::string("quibbet ") + quibbet::VERSION);
      return 0;
    } else {
      say(nullptr, "usage: quibbet.exe [--engine PATH] [--log FILE] [--trace] | --version");
      return 2;
    }
  }
  LocalFree(argv);

  std::FILE* log = log_path.empty() ? nullptr : _wfopen(log_path.c_str(), L"ab");
  if (!log_path.empty() && !log) {
    say(nullptr, "cannot write the log " + path_text(log_path));
    return 2;
  }

  // One shell per Windows session: two would both paste every text.
  HANDLE instance_mutex = CreateMutexW(nullptr, FALSE, L"Local\\Quibbet.Shell");
  if (!instance_mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
    say(log, "Quibbet is already running.");
    return 3;
  }

  const fs::path settings_file = settings_path();
  if (settings_file.empty()) {
    say(log, "quibbet: APPDATA is not set: nowhere to keep the settings");
    return 1;
  }

  // Stands for the terminal: plain lines (no status line drawn in place) into the log, or nowhere.
  std::FILE* out = log ? log : _wfopen(L"NUL", L"wb");
  Screen screen(out, false);

  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WNDCLASSW type{};
  type.lpfnWndProc = procedure;
  type.hInstance = instance;
  type.lpszClassName = L"QuibbetShell";
  RegisterClassW(&type);
  // A hidden top-level window: what Windows (and taskkill) asks to close.
  HWND window = CreateWindowExW(0, type.lpszClassName, L"Quibbet", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
  if (!window || !wake) {
    say(log, "quibbet: cannot make its window");
    return 1;
  }

  std::unique_ptr<WinClipboard> clipboard;
  std::unique_ptr<WinTray> tray;
  std::pair<std::string, std::string> last_notice;  // summary and body
  std::unique_ptr<Session> session;
  try {
    clipboard = std::make_unique<WinClipboard>([wake] { SetEvent(wake); });
    tray = std::make_unique<WinTray>([wake] { SetEvent(wake); });
    SessionParts parts;
    parts.engine_program = path_text(engine_program);
    parts.settings_file = settings_file;
    parts.first_model = first_model(this_machine());
    parts.screen = &screen;
    parts.selections = clipboard.get();
    parts.front_exe = [] { return quibbet::foreground_app().exe; };
    // What the Linux shell says in desktop notifications comes as the icon's balloons.
    parts.notify = [&tray, &last_notice](const std::string& summary, const std::string& body) {
      last_notice = {summary, body};
      if (tray) tray->notify(summary, body);
    };
    parts.clock = now_seconds;
    parts.trace = trace;
    parts.tray = tray.get();
    parts.starts_at_login = starts_at_login;
    parts.set_start_at_login = set_start_at_login;
    parts.open_file = open_file;
    session = std::make_unique<Session>(std::move(parts));
  } catch (const std::exception& e) {
    say(log, std::string("quibbet: ") + e.what());
    return 1;
  }

  for (;;) {
    MsgWaitForMultipleObjects(1, &wake, FALSE, static_cast<DWORD>(session->timeout_ms()), QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) stop_asked = true;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (stop_asked) {
      session->stop();
      return 0;
    }
    if (const std::optional<int> status = session->turn()) {
      // The shell gave up on its engine. The icon, and with it the balloon that says why, goes away
      // with the program: without a log, the person is told in a box that stays until it is read.
      if (*status != 0 && !log && !last_notice.second.empty()) {
        tray.reset();
        MessageBoxW(nullptr, quibbet::win::utf16(last_notice.second).c_str(),
                    quibbet::win::utf16(last_notice.first).c_str(), MB_OK | MB_ICONERROR);
      }
      return *status;
    }
  }
}
