// Child processes on Windows, with this test program as the child (see main.cpp): arguments, exit
// status, time-out, start failures, environment, working folder, standard streams and the DLL folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ai/process.h"
#include "keys/win32.h"

namespace quibbet {
namespace {

using namespace std::chrono_literals;
using win::utf16;
using win::utf8;

std::string self() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return utf8(std::wstring_view(path, n));
}

// A fresh folder (with a name outside ASCII) for the child's report, removed afterwards.
class Folder {
 public:
  Folder() {
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    path_ = utf8(std::wstring_view(temp, n)) + "quibbet ünï " + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++count_);
    CreateDirectoryW(utf16(path_).c_str(), nullptr);
  }
  ~Folder() {
    DeleteFileW(utf16(report()).c_str());
    RemoveDirectoryW(utf16(path_).c_str());
  }
  const std::string& path() const { return path_; }
  std::string report() const { return path_ + "\\report.txt"; }
  std::vector<std::string> lines() const {
    std::ifstream in(utf16(report()).c_str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static inline int count_ = 0;
  std::string path_;
};

RunOptions run_options(const Folder& folder) {
  RunOptions options;
  options.cwd = folder.path();
  options.env = current_environment();
  return options;
}

TEST(WinProcess, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> given = {
      "plain",          "two words",        "",
      "quote\"inside",  "back\\slash",      "trailing\\",
      "space then\\ ",  "\\\\server\\share\\", "ends in quote\\\"",
      "\"\"",           "tab\there",        "ünïcødé 你好 😀",
      "--identifier",   "quibbet-polish",   "a\\\\\"b",
  };
  Folder folder;
  std::vector<std::string> args = {self(), "--child", folder.report(), "report"};
  args.insert(args.end(), given.begin(), given.end());
  const RunResult result = run_process(args, run_options(folder), 60s);
  ASSERT_FALSE(result.error) << run_error_name(*result.error);
  ASSERT_EQ(result.status, 0);
  const auto lines = folder.lines();
  ASSERT_GE(lines.size(), given.size() + 1);
  ASSERT_EQ(lines[0], std::to_string(given.size()));
  for (size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(lines[i + 1], given[i]) << "argument " << i << ": [" << given[i] << "]";
  }
}

TEST(WinProcess, ExitStatusOrTheReasonItCouldNotStart) {
  Folder folder;
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::optional<RunError> error;
  };
  const Row rows[] = {
      {"exit 0", {self(), "--child", folder.report(), "exit", "0"}, 0, std::nullopt},
      {"exit 7", {self(), "--child", folder.report(), "exit", "7"}, 7, std::nullopt},
      {"exit 255", {self(), "--child", folder.report(), "exit", "255"}, 255, std::nullopt},
      {"missing program", {folder.path() + "\\no such program.exe"}, 0, RunError::not_found},
      {"no arguments", {}, 0, RunError::os_error},
  };
  for (const auto& row : rows) {
    const RunResult result = run_process(row.args, run_options(folder), 60s);
    EXPECT_EQ(result.error, row.error) << row.what;
    if (!row.error) {
      EXPECT_EQ(result.status, row.status) << row.what;
    }
  }
}

TEST(WinProcess, ChildStillRunningAtTheTimeOutIsKilled) {
  Folder folder;
  // Long enough for the child to write its process id first.
  const RunResult result = run_process({self(), "--child", folder.report(), "sleep"}, run_options(folder), 5s);
  ASSERT_EQ(result.error, RunError::timeout);
  const auto lines = folder.lines();
  ASSERT_EQ(lines.size(), 1u) << "the child wrote no process id before its time ran out";
  const DWORD pid = static_cast<DWORD>(std::stoul(lines[0]));
  HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (child) {
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0) << "the child still runs";
    CloseHandle(child);
  }
}

TEST(WinProcess, ChildGetsItsEnvironmentFolderAndNullStreams) {
  Folder folder;
  struct Row {
    const char* what;
    std::vector<std::string> env;
    std::string probe;
  };
  std::vector<std::string> with_probe = current_environment();
  with_probe.push_back("QUIBBET_PROBE=héllo wörld=1");
  const Row rows[] = {
      {"environment with the probe", with_probe, "héllo wörld=1"},
      {"environment without it", current_environment(), "(unset)"},
  };
  for (const auto& row : rows) {
    RunOptions options;
    options.cwd = folder.path();
    options.env = row.env;
    const RunResult result = run_process({self(), "--child", folder.report(), "report"}, options, 60s);
    ASSERT_FALSE(result.error) << row.what;
    const auto lines = folder.lines();
    ASSERT_EQ(lines.size(), 5u) << row.what;
    EXPECT_EQ(lines[1], folder.path()) << row.what;
    EXPECT_EQ(lines[2], row.probe) << row.what;
    EXPECT_EQ(lines[4], "null") << row.what << ": standard output is not the null device";
  }
}

TEST(WinProcess, DllFolderIsRestoredWhateverTheRunGives) {
  // Wine doesn't hand the DLL folder down to children, so only our side of it can be seen here.
  Folder folder;
  const std::wstring own = L"C:\\windows\\system32";
  ASSERT_TRUE(SetDllDirectoryW(own.c_str()));
  const std::vector<std::vector<std::string>> runs = {
      {self(), "--child", folder.report(), "exit", "3"},
      {folder.path() + "\\missing.exe"},
  };
  for (const auto& args : runs) {
    run_process(args, run_options(folder), 60s);
    wchar_t now[MAX_PATH];
    const DWORD n = GetDllDirectoryW(MAX_PATH, now);
    EXPECT_EQ(std::wstring(now, n), own) << "after running " << args[0];
  }
  SetDllDirectoryW(nullptr);
}

}  // namespace
}  // namespace quibbet
