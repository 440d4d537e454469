// The Windows test program. Started with "--child" it is instead the child that the process tests
// run: it writes what it sees of its own start to a file and ends as asked.
//
//   QuibbetWinTests.exe --child REPORT_FILE ACTION [ARGUMENTS...]
//     ACTION "report": writes one line each of: its arguments after ACTION (count, then one per line),
//     its working directory, QUIBBET_PROBE, its DLL search folder, the kind of its standard output
//     ("null" for the NUL device), then exits with status 0.
//     ACTION "exit N": writes nothing, exits with status N.
//     ACTION "sleep": writes its process id, then sleeps for a minute.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keys/win32.h"

namespace {

int run_child(const std::vector<std::wstring>& args) {
  using quibbet::win::utf8;
  if (args.size() < 4) return 100;
  const std::wstring& report = args[2];
  const std::wstring& action = args[3];
  if (action == L"exit" && args.size() > 4) return _wtoi(args[4].c_str());
  std::string text;
  if (action == L"sleep") {
    text = std::to_string(GetCurrentProcessId()) + "\n";
  } else if (action == L"report") {
    text += std::to_string(args.size() - 4) + "\n";
    for (size_t i = 4; i < args.size(); ++i) text += utf8(args[i]) + "\n";
    wchar_t buffer[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
    text += utf8(std::wstring_view(buffer, n)) + "\n";
    n = GetEnvironmentVariableW(L"QUIBBET_PROBE", buffer, MAX_PATH);
    text += (n ? utf8(std::wstring_view(buffer, n)) : std::string("(unset)")) + "\n";
    n = GetDllDirectoryW(MAX_PATH, buffer);
    text += utf8(std::wstring_view(buffer, n)) + "\n";
    const DWORD kind = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
    text += std::string(kind == FILE_TYPE_CHAR ? "null" : "other") + "\n";
  } else {
    return 101;
  }
  HANDLE file = CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 102;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (action == L"sleep") Sleep(60000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(wide, wide + count);
  LocalFree(wide);
  if (args.size() > 1 && args[1] == L"--child") return run_child(args);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
