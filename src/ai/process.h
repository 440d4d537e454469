// Child processes for the local AI server's command-line tool, and the few facts about the platform
// that running them needs.
//
// One implementation per platform (process_posix.cpp, process_win.cpp); CMake compiles exactly one,
// beside process.cpp, which all share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quibbet {

// Why a child could not be run to its end.
enum class RunError {
  timeout,            // still running when its time ran out; it was killed and reaped
  not_found,          // the program does not exist
  permission_denied,  // the program exists but may not be executed
  os_error,           // any other refusal of the operating system to start it
};

// One word naming the failure, for messages: "timeout", "missing", "denied", "error".
const char* run_error_name(RunError error);

// The outcome of one run: the exit status when the child ran to its end, otherwise the error.
// A child ended by a signal reports 128 + the signal number, as shells do.
struct RunResult {
  int status = 0;
  std::optional<RunError> error;
};

struct RunOptions {
  std::string cwd;               // working directory of the child
  std::vector<std::string> env;  // its whole environment, "NAME=value" entries
};

// Runs args[0] (a path, not searched for in PATH) with the arguments args[1..], no shell involved,
// standard input, output and error on the null device, no window of its own. Waits at most `timeout`;
// a child still running then is killed (that process only) and reaped before this returns. No child
// is left behind and no descriptor of ours leaks into it. Safe to call from several threads at once.
RunResult run_process(const std::vector<std::string>& args, const RunOptions& options,
                      std::chrono::milliseconds timeout);

// The environment of this process right now, "NAME=value" entries.
std::vector<std::string> current_environment();

// The user's home folder ("" when it cannot be found).
std::string home_folder();

// The folder that holds this program's executable, absolute ("" when it cannot be found).
std::string executable_folder();

// How this platform writes paths and program search paths.
struct PathStyle {
  char list_separator;    // between the entries of PATH: ':' or ';'
  bool backslash_paths;   // '\' separates folders too, names ignore case, drive letters exist
};
PathStyle path_style();

}  // namespace quibbet
