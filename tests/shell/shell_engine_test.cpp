// The shell program `quibbet` keeping its engine running: a stand-in engine (stand_in_engine.py) that
// is ready, dies, exits, or stops reading on request, on a private X display.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/engine_process.h"
#include "process/read_file.h"
#include "x11/x11_harness.h"

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;

std::optional<size_t> line_with(ChildProcess& p, const std::string& part, double seconds, size_t from = 0) {
  return p.wait_line([&](const std::string& l) { return l.find(part) != std::string::npos; }, seconds, from);
}

bool has_line(ChildProcess& p, const std::string& part, double seconds, size_t from = 0) {
  return line_with(p, part, seconds, from).has_value();
}

constexpr const char* READY = R"(engine> {"type": "status", "state": "ready")";

class ShellSupervision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = std::make_unique<XDisplayServer>(XDisplayServer::Options{false}); }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("quibbet-supervision-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config" / "quibbet");
    fs::create_directories(dir_ / "engine");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_settings(const std::string& json) {
    const fs::path file = dir_ / "config" / "quibbet" / "settings.json";
    std::ofstream(file.string() + ".tmp") << json;
    fs::rename(file.string() + ".tmp", file);
  }

  // `quibbet --trace` with the stand-in engine following `plan`; `prefix` runs before it (a wrapper).
  std::unique_ptr<ChildProcess> start_shell(const std::string& plan, std::vector<std::string> prefix = {},
                                            std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = std::move(prefix);
    for (const std::string& arg : {build_dir() + "/quibbet", std::string("--trace"), std::string("--engine"),
                                   std::string(QUIBBET_STAND_IN_ENGINE)})
      argv.push_back(arg);
    env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    env["STAND_IN_DIR"] = (dir_ / "engine").string();
    env["STAND_IN_PLAN"] = plan;
    env["DBUS_SESSION_BUS_ADDRESS"] = env.count("DBUS_SESSION_BUS_ADDRESS") ? env["DBUS_SESSION_BUS_ADDRESS"]
                                                                              : "unix:path=/nonexistent";
    return std::make_unique<ChildProcess>(argv, env);
  }

  pid_t engine_pid(int start) { return std::stoi(read_file(dir_ / "engine" / ("pid-" + std::to_string(start)))); }
  int starts() { return std::stoi(read_file(dir_ / "engine" / "starts")); }

  static std::unique_ptr<XDisplayServer> display_;
  fs::path dir_;
};

std::unique_ptr<XDisplayServer> ShellSupervision::display_;

TEST_F(ShellSupervision, AnEngineThatDiesIsStartedAgainWithTheSameSettings) {
  write_settings(R"({"model": "tiny", "hotkey": "right alt", "words": ["Quibbet", "brb => be right back"]})");
  auto shell = start_shell("ready");
  ASSERT_TRUE(has_line(*shell, READY, 20)) << ::testing::PrintToString(shell->lines()) << shell->err();
  ASSERT_EQ(kill(engine_pid(1), SIGKILL), 0);
  const auto stopped = line_with(*shell, "The engine stopped (exit status 137)", 20);
  ASSERT_TRUE(stopped) << ::testing::PrintToString(shell->lines());
  ASSERT_TRUE(has_line(*shell, READY, 20, *stopped)) << ::testing::PrintToString(shell->lines());
  EXPECT_EQ(starts(), 2);
  // The same settings: the same argument, and the word list there or in the config that follows.
  EXPECT_EQ(read_file(dir_ / "engine" / "args-2"), read_file(dir_ / "engine" / "args-1"));
  EXPECT_NE(read_file(dir_ / "engine" / "args-2").find("right alt"), std::string::npos);
  EXPECT_TRUE(wait_until([&] {
    return (read_file(dir_ / "engine" / "args-2") + read_file(dir_ / "engine" / "commands-2"))
               .find("brb => be right back") != std::string::npos;
  }));
  EXPECT_FALSE(shell->wait_exit(0.2)) << "the engine's death ended the shell";
}

TEST_F(ShellSupervision, AnEngineThatKeepsFailingIsGivenUpWithItsLastErrors) {
  write_settings(R"({"model": "tiny"})");
  auto shell = start_shell("die");
  ASSERT_EQ(shell->wait_exit(30), 1) << ::testing::PrintToString(shell->lines());
  EXPECT_EQ(starts(), 3);
  const auto lines = shell->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "The engine stopped 3 times in a row: Quibbet gives up."), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(has_line(*shell, "stand-in: failing on purpose", 0)) << ::testing::PrintToString(lines);
}

// A launcher that ignores SIGCHLD passes that on to the shell: waitpid then never reports the
// engine's end, and only the end of its output says it.
TEST_F(ShellSupervision, WithSigchldIgnoredTheEnginesEndIsSeenAndItStartsAgain) {
  write_settings(R"({"model": "tiny"})");
  auto shell = start_shell("exit,ready", {"/usr/bin/python3", "-c",
                                          "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                                          "os.execv(sys.argv[1], sys.argv[1:])"});
  const auto stopped = line_with(*shell, "The engine stopped (exit status 5)", 20);
  ASSERT_TRUE(stopped) << ::testing::PrintToString(shell->lines()) << shell->err();
  EXPECT_TRUE(has_line(*shell, READY, 20, *stopped)) << ::testing::PrintToString(shell->lines());
  EXPECT_EQ(starts(), 2);
}

// An engine that stops reading (here: stopped by a signal) while a large config waits for it: the
// shell still stops at once on Ctrl+C, and the engine goes with it.
TEST_F(ShellSupervision, CtrlCStopsTheShellWhenTheEngineReadsNothing) {
  write_settings(R"({"model": "tiny"})");
  auto shell = start_shell("stop");
  ASSERT_TRUE(has_line(*shell, READY, 20)) << ::testing::PrintToString(shell->lines());
  const pid_t engine = engine_pid(1);
  std::string words;
  for (int i = 0; i < 20000; ++i) words += std::string(i ? ", " : "") + "\"word" + std::to_string(i) + "\"";
  const size_t before = shell->lines().size();
  write_settings(R"({"model": "tiny", "words": [)" + words + "]}");
  ASSERT_TRUE(has_line(*shell, R"(shell> {"cmd":"config")", 20, before)) << ::testing::PrintToString(shell->lines());
  ASSERT_EQ(kill(shell->pid(), SIGINT), 0);
  ASSERT_EQ(shell->wait_exit(10), 0);
  EXPECT_EQ(shell->lines().back(), "Stopped.");
  EXPECT_NE(kill(engine, 0), 0) << "the engine outlived the shell";
}

// The last words of a shell that gives up reach the desktop (an autostarted shell has no terminal).
TEST_F(ShellSupervision, TheStoppedNotificationArrives) {
  ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
  auto at = bus.wait_line([](const std::string& l) { return !l.empty(); }, 10);
  ASSERT_TRUE(at) << bus.err();
  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", bus.lines()[*at]}};
  ChildProcess service({"/usr/bin/python3", QUIBBET_NOTIFICATION_SERVICE}, env);
  ASSERT_TRUE(service.wait_line([](const std::string& l) { return l == "OWNED"; }, 20)) << service.err();

  write_settings(R"({"model": "tiny"})");
  auto shell = start_shell("die", {}, env);
  ASSERT_EQ(shell->wait_exit(30), 1);
  EXPECT_TRUE(service.wait_line([](const std::string& l) {
    return l.rfind("NOTIFY [\"Quibbet stopped\"", 0) == 0 && l.find("failing on purpose") != std::string::npos;
  }, 10)) << ::testing::PrintToString(service.lines());
}

}  // namespace
}  // namespace quibbet::testing
