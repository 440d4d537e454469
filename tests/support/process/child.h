// Helper programs of the tests, as child processes: started with their output where the test wants
// it, waited for with deadlines, stopped by process id.
//
// Every child gets SIGKILL when the thread that started it ends, so a test that dies leaves no
// server behind. Nothing here waits without a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quibbet::testing::child {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts args[0] (looked up in PATH) with stdin and stderr on /dev/null, stdout on `out` (or
// /dev/null), and `extra` as its descriptor 3 when given. Throws std::runtime_error when fork fails.
pid_t spawn(const std::vector<std::string>& args, int out = -1, int extra = -1);

// Waits for a child to end; its exit status (exit code, or 128 + signal), or none when the
// deadline passed first.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL after 5 s; reaps the child and sets `pid` to -1. Nothing when it is <= 0.
void stop(pid_t& pid);

// Reads one line from `fd` (without its newline) by the deadline; none on end of file or time-out.
std::optional<std::string> read_line(int fd, Clock::time_point deadline);

// Runs a program to its end within `timeout`; its standard output. Throws std::runtime_error when
// it fails or does not finish (it is stopped then).
std::string run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s);

// Whether `program` is an executable file in one of PATH's folders.
bool in_path(const std::string& program);

}  // namespace quibbet::testing::child
