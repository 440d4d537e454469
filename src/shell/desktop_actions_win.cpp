// Start at login and opening a file on Windows: the value "Quibbet" under the user's Run key holds the
// quoted path of this quibbet.exe, as the installer writes it; a file opens with the program Windows
// associates with it, else with Notepad (a fresh Windows associates nothing with .json).
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "keys/win32.h"
#include "shell/desktop_actions.h"
#include "shell/settings_file.h"

namespace quibbet::shell {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = L"Quibbet";

std::string error_text(LSTATUS error) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? win::utf8(text) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

// ShellExecuteW's result: above 32 for success, else one of its own error numbers.
bool started(HINSTANCE result) { return reinterpret_cast<INT_PTR>(result) > 32; }

}  // namespace

bool starts_at_login() {
  DWORD size = 0;
  const LSTATUS found =
      RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   nullptr, nullptr, &size);
  return found == ERROR_SUCCESS && size > sizeof(wchar_t);
}

std::optional<std::string> set_start_at_login(bool on) {
  const std::string where = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  if (!on) {
    const LSTATUS removed = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE);
    if (removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) return std::nullopt;
    return "cannot remove the value Quibbet of " + where + " (" + error_text(removed) + ")";
  }
  std::wstring program(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  if (n == 0 || n >= program.size())
    return "cannot tell where this program is (" + error_text(GetLastError()) + ")";
  program.resize(n);
  // Quoted: the path may hold spaces, and no Windows path holds a quote.
  const std::wstring command = L"\"" + program + L"\"";
  const LSTATUS written = RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, REG_SZ, command.c_str(),
                                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (written != ERROR_SUCCESS)
    return "cannot write the value Quibbet of " + where + " (" + error_text(written) + ")";
  return std::nullopt;
}

std::optional<std::string> open_file(const fs::path& file) {
  // The shell's handlers may be COM objects; ShellExecute wants COM on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring path = file.wstring();
  HINSTANCE result = ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (!started(result) && reinterpret_cast<INT_PTR>(result) == SE_ERR_NOASSOC) {
    // The path is one argument, in quotes (it may hold spaces, never a quote).
    const std::wstring argument = L"\"" + path + L"\"";
    result = ShellExecuteW(nullptr, L"open", L"notepad.exe", argument.c_str(), nullptr, SW_SHOWNORMAL);
  }
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (started(result)) return std::nullopt;
  return "cannot open " + path_text(file) + " (" + error_text(static_cast<LSTATUS>(error)) + ")";
}

}  // namespace quibbet::shell
