// Child processes: statuses, start failures, the time-out that kills and reaps, what the child gets.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/process.h"
#include "fake_lmstudio.h"

namespace quibbet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const RunOptions NO_OPTIONS{"", {"PATH=/usr/bin:/bin"}};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunProcess, ReportsTheExitStatus) {
  struct Row {
    const char* script;
    int status;
  };
  const Row rows[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 42", 42}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& row : rows) {
    const RunResult r = run_process({"/bin/sh", "-c", row.script}, NO_OPTIONS, 60s);
    EXPECT_FALSE(r.error) << row.script;
    EXPECT_EQ(r.status, row.status) << row.script;
  }
}

TEST(RunProcess, NamesWhyAChildCouldNotStart) {
  testing::FakeLmStudio scratch(false);  // only for its temporary folder
  const std::string plain = scratch.home() + "/not-a-program";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);
  struct Row {
    std::string program;
    RunError error;
    const char* name;
  };
  const Row rows[] = {
      {scratch.home() + "/missing", RunError::not_found, "missing"},
      {scratch.home() + "/missing-folder/lms", RunError::not_found, "missing"},
      {plain, RunError::permission_denied, "denied"},
      {scratch.home(), RunError::permission_denied, "denied"},  // a folder
  };
  for (const auto& row : rows) {
    const RunResult r = run_process({row.program, "server", "start"}, NO_OPTIONS, 60s);
    ASSERT_TRUE(r.error) << row.program;
    EXPECT_EQ(*r.error, row.error) << row.program;
    EXPECT_STREQ(run_error_name(*r.error), row.name) << row.program;
  }
}

TEST(RunProcess, TimeOutKillsAndReapsTheChild) {
  testing::FakeLmStudio scratch(false);
  const std::string pid_file = scratch.home() + "/pid";
  const RunResult r =
      run_process({"/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 600"}, NO_OPTIONS, 500ms);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, RunError::timeout);
  const pid_t pid = std::stoi(read_file(pid_file));
  // Reaped: not even a zombie is left to signal or to wait for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(RunProcess, AChildReapedByTheSystemCountsAsEndedNotAsRunning) {
  // With SIGCHLD ignored the system reaps a child itself: waitpid answers ECHILD. The run must end
  // when the child does (its status is lost), not wait for the time-out and then kill that pid.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const RunResult r = run_process({"/bin/sh", "-c", "exit 0"}, NO_OPTIONS, 5s);
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, RunError::os_error) << run_error_name(*r.error);
}

TEST(RunProcess, ChildrenOnManyThreadsEachGetTheirOwnStatus) {
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [i] {
      return run_process({"/bin/sh", "-c", "sleep 0.1; exit " + std::to_string(10 + i)}, NO_OPTIONS, 60s);
    }));
  for (int i = 0; i < 8; ++i) {
    const RunResult r = runs[static_cast<size_t>(i)].get();
    EXPECT_FALSE(r.error) << i;
    EXPECT_EQ(r.status, 10 + i) << i;
  }
}

TEST(RunProcess, ChildGetsNullStreamsTheFolderTheEnvironmentAndNoOtherDescriptor) {
  testing::FakeLmStudio lm;
  // A descriptor of ours that would be inherited if nothing closed it.
  const int leaky = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const RunOptions options{lm.home(), {"PATH=/only/this", "OTHER=1"}};
  const RunResult r = run_process({lm.lms(), "probe"}, options, 60s);
  ::close(leaky);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 2);  // the stand-in's answer to a command it does not know
  const auto calls = lm.lms_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"probe"});
  EXPECT_EQ(calls[0].stdio, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(calls[0].extra_fds, std::vector<int>{});
  EXPECT_EQ(calls[0].cwd, fs::canonical(lm.home()).string());
  EXPECT_EQ(calls[0].path, "/only/this");
}

}  // namespace
}  // namespace quibbet
