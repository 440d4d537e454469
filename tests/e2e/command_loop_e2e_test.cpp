// The command loop through the real engine binary: JSON lines in, events out, real keystrokes seen by
// an independent listener on the display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.h"

extern char** environ;

namespace quibbet::testing {
namespace {

using CommandLoop = EngineE2E;

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A line of /proc/PID/status in kB ("VmHWM": the peak resident memory so far).
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

// Whether a thread of `pid` other than its main thread sleeps in a write to a full pipe.
bool other_thread_blocked_writing(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream in(task.path() / "wchan");
    std::string wchan;
    in >> wchan;
    if (wchan.find("pipe_write") != std::string::npos) return true;
  }
  return false;
}

bool sent_combo(const std::vector<HeardKey>& keys, const std::string& letter) {
  // Control down, the letter down and up, Control up, in that order.
  const std::string seen = describe(keys);
  return seen.find("+Control_L +" + letter + " -" + letter + " -Control_L") != std::string::npos;
}

TEST_F(CommandLoop, AnswersCommandsAndReportsBadLines) {
  KeyListener heard;
  auto engine = start_engine();
  const size_t start = engine->lines().size();
  engine->write_raw("   \n\n\t\nnot json\n[1, 2]\n42\n{}\n{\"cmd\": \"bogus\"}\n");
  engine->write_line(R"({"cmd": "paste"})");
  engine->write_line(R"({"cmd": "paste", "id": 7})");
  engine->write_line(R"({"cmd": "paste", "id": "a1"})");
  size_t at = expect_event(*engine, "pasted", "", start);
  at = expect_event(*engine, "pasted", "", at + 1);
  at = expect_event(*engine, "pasted", "", at + 1);
  const auto lines = engine->lines();
  const std::vector<std::string> got(lines.begin() + static_cast<long>(start), lines.begin() + static_cast<long>(at) + 1);
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].rfind(R"({"type": "error", "message": "Bad command: )", 0), 0u) << got[i];
  EXPECT_EQ(got[3], R"({"type": "pasted", "id": null})");
  EXPECT_EQ(got[4], R"({"type": "pasted", "id": 7})");
  EXPECT_EQ(got[5], R"({"type": "pasted", "id": "a1"})");
  ASSERT_TRUE(heard.wait_for([](const auto& keys) {
    size_t n = 0;
    for (const auto& k : keys) n += k.keysym == "v" && k.down;
    return n == 3;
  })) << describe(heard.keys());
  EXPECT_TRUE(sent_combo(heard.keys(), "v")) << describe(heard.keys());

  heard.clear();
  engine->write_line(R"({"cmd": "copy"})");
  expect_event(*engine, "copied", "", at + 1);
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return sent_combo(keys, "c"); })) << describe(heard.keys());

  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(10), 0);
}

TEST_F(CommandLoop, CommandsSentDuringStartUpAreAnsweredAfterReadyInOrder) {
  ChildProcess engine({build_dir() + "/quibbet-engine", R"({"model": "tiny"})"}, engine_env());
  engine.write_line(R"({"cmd": "paste", "id": 1})");
  engine.write_line(R"({"cmd": "config", "language": "de"})");
  engine.write_line(R"({"cmd": "paste", "id": 2})");
  const auto early = engine.lines();
  ASSERT_TRUE(std::none_of(early.begin(), early.end(), [](const std::string& l) { return is_event(l, "status", "ready"); }))
      << "the engine was ready before the commands were sent";
  const auto last = engine.wait_line([](const std::string& l) { return l == R"({"type": "pasted", "id": 2})"; }, 120);
  ASSERT_TRUE(last) << ::testing::PrintToString(engine.lines()) << engine.err();
  const auto lines = engine.lines();
  const auto ready = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return is_event(l, "status", "ready"); });
  ASSERT_NE(ready, lines.end());
  std::vector<std::string> answers;
  for (auto it = ready + 1; it <= lines.begin() + static_cast<long>(*last); ++it) {
    answers.push_back(is_event(*it, "mics") ? "mics" : *it);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"type": "pasted", "id": 1})",
                         R"({"type": "config", "hotkey": "right ctrl", "language": "de", "chinese": "traditional", "ai": "off"})",
                         "mics", R"({"type": "pasted", "id": 2})"}));
  engine.write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine.wait_exit(10), 0);
}

TEST_F(CommandLoop, BadInputGivesOneErrorEachAndTheNextLineIsHandled) {
  auto engine = start_engine();
  const size_t start = engine->lines().size();
  engine->write_line(std::string(10 * 1024 * 1024, 'x'));
  engine->write_raw("{\"cmd\": \"paste\", \"id\": \"\xff\xfe\"}\n");  // repaired, then handled
  engine->write_raw("\xc3\x28\xa0\xa1 garbage\n");
  engine->write_line(std::string(100000, '[') + std::string(100000, ']'));
  engine->write_line(R"({"cmd": "paste", "id": "last"})");
  const size_t last = expect_event(*engine, "pasted", "", start + 2);
  const auto lines = engine->lines();
  const std::vector<std::string> got(lines.begin() + static_cast<long>(start), lines.begin() + static_cast<long>(last) + 1);
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_TRUE(is_event(got[0], "error"));
  EXPECT_LT(got[0].size(), 1000u);
  EXPECT_EQ(got[1], "{\"type\": \"pasted\", \"id\": \"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_TRUE(is_event(got[2], "error"));
  EXPECT_TRUE(is_event(got[3], "error"));
  EXPECT_EQ(got[4], R"({"type": "pasted", "id": "last"})");
  engine->close_stdin();
  EXPECT_EQ(engine->wait_exit(10), 0);
}

TEST_F(CommandLoop, DoesNotHearItsOwnKeystrokes) {
  // The talk key is Ctrl: the engine's own Ctrl+V must not start a recording. A pending key capture
  // must not capture the engine's own Ctrl+C. Keys typed by other programs (xdotool here, which
  // also goes through XTest) are still heard: F8 ends the capture.
  auto engine = start_engine(R"({"hotkey": "ctrl"})");
  const size_t start = engine->lines().size();
  engine->write_line(R"({"cmd": "paste", "id": 1})");
  size_t at = expect_event(*engine, "pasted", "", start);
  engine->write_line(R"({"cmd": "capture-key"})");
  engine->write_line(R"({"cmd": "config"})");  // its answer shows the capture is under way
  at = expect_event(*engine, "mics", "", at + 1);
  engine->write_line(R"({"cmd": "copy"})");
  at = expect_event(*engine, "copied", "", at + 1);
  tap("F8");
  const auto captured = engine->wait_line(
      [](const std::string& l) { return is_event(l, "config") && OJson::parse(l)["hotkey"] == "f8"; }, 30, at + 1);
  ASSERT_TRUE(captured) << ::testing::PrintToString(engine->lines());
  const auto lines = engine->lines();
  std::vector<std::string> types;
  for (size_t i = start; i <= *captured; ++i) types.push_back(OJson::parse(lines[i])["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"pasted", "config", "mics", "copied", "config"}))
      << ::testing::PrintToString(std::vector<std::string>(lines.begin() + static_cast<long>(start), lines.end()));
  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(10), 0);
}

TEST_F(CommandLoop, AnOverlongLineIsSkippedWithoutBeingHeld) {
  auto engine = start_engine();
  const size_t start = engine->lines().size();
  const long peak_before = status_kb(engine->pid(), "VmHWM");
  ASSERT_GT(peak_before, 0);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 128; ++i) engine->write_raw(chunk);  // one line of 128 MiB
  engine->write_raw("\n" R"({"cmd": "paste", "id": "after"})" "\n");
  const size_t at = expect_event(*engine, "pasted", "", start);
  const auto lines = engine->lines();
  ASSERT_EQ(at, start + 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[start], R"({"type": "error", "message": "Bad command: the line is longer than 16 MiB"})");
  EXPECT_EQ(lines[at], R"({"type": "pasted", "id": "after"})");
  // At most about the 16 MiB the engine reads before it gives up on a line, far below the line.
  const long grown_kb = status_kb(engine->pid(), "VmHWM") - peak_before;
  EXPECT_LT(grown_kb, 48 * 1024) << "peak grew by " << grown_kb << " kB";
}

TEST_F(CommandLoop, QuitEndsAtOnceWhileAnotherThreadIsStuckWriting) {
  auto engine = start_engine();
  tap("Control_R");  // a recording: the recorder's thread writes a level event every 32 ms
  expect_event(*engine, "status", "recording");
  // The shell stops reading. Its last read may still take a line; after that the pipe fills.
  engine->pause_reading(true);
  ASSERT_TRUE(wait_until([&] { return engine->unread_output() > 0; }));
  // Most of the rest is filled by the main thread in one answer, which it can still write whole;
  // then the level events fill the pipe and the recorder's thread blocks in the middle of a write.
  const size_t room = engine->output_capacity() - engine->unread_output() - 2048;
  const std::string head = R"({"cmd": "paste", "id": ")";
  engine->write_line(head + std::string(room - std::string(R"({"type": "pasted", "id": ""})").size() - 1, 'i') + "\"}");
  ASSERT_TRUE(wait_until([&] { return other_thread_blocked_writing(engine->pid()); }, std::chrono::seconds(30)))
      << "unread " << engine->unread_output() << " of " << engine->output_capacity();
  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(10), 0);
}

TEST_F(CommandLoop, AShellThatClosedOurOutputEndsTheEngineQuietly) {
  // Standard output is a pipe nobody reads any more before the first event; standard input stays
  // open, so only the failed write can end the engine.
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ::close(out[0]);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (const size_t eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : engine_env()) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = build_dir() + "/quibbet-engine", settings = R"({"model": "tiny"})";
  char* argv[] = {program.data(), settings.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The shell's own SIGPIPE disposition is not ours to rely on: the engine starts with the default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(in[0]);
  ASSERT_EQ(rc, 0);
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  ::close(in[1]);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the engine ran on writing to nobody";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST_F(CommandLoop, UndoWaitsForTheModifierToComeUp) {
  KeyListener heard;
  auto engine = start_engine(R"({"hotkey": "f9"})");  // Ctrl is not the talk key here
  const auto undone = [&] { return events_of(engine->lines(), "undone").size(); };
  // Nothing held: the keystroke goes at once.
  engine->write_line(R"({"cmd": "undo"})");
  size_t at = expect_event(*engine, "undone");
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return sent_combo(keys, "z"); })) << describe(heard.keys());

  // Ctrl held for a second: the keystroke comes after its release.
  heard.clear();
  key_down("Control_R");
  engine->write_line(R"({"cmd": "undo"})");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(undone(), 1u) << "undone before the release";
  key_up("Control_R");
  at = expect_event(*engine, "undone", "", at + 1);
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return sent_combo(keys, "z"); })) << describe(heard.keys());
  const std::string order = describe(heard.keys());
  EXPECT_LT(order.find("-Control_R"), order.find("+z")) << order;

  // Held throughout: the keystroke goes at the deadline with Ctrl still down.
  heard.clear();
  key_down("Control_R");
  engine->write_line(R"({"cmd": "undo"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(undone(), 2u) << "undone before the deadline";
  at = expect_event(*engine, "undone", "", at + 1, 10);
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return describe(keys).find("+z") != std::string::npos; }));
  EXPECT_EQ(describe(heard.keys()).find("-Control_R"), std::string::npos) << describe(heard.keys());
  key_up("Control_R");
}

TEST_F(CommandLoop, QuitAndEndOfInputEndAtOnceWhileARecordingRuns) {
  for (bool quit : {true, false}) {
    auto engine = start_engine();
    tap("Control_R");  // a recording: the recorder's threads are busy
    expect_event(*engine, "status", "recording");
    if (quit) engine->write_line(R"({"cmd": "quit"})"); else engine->close_stdin();
    EXPECT_EQ(engine->wait_exit(10), 0) << (quit ? "quit" : "end of input");
  }
}

TEST_F(CommandLoop, StartUpFailuresEndTheProcess) {
  for (const std::string& settings : {std::string("[1, 2]"), R"({"mic": )" + nested(50000) + "}"}) {
    ChildProcess engine({build_dir() + "/quibbet-engine", settings}, engine_env());
    EXPECT_EQ(engine.wait_exit(30), 2) << settings.substr(0, 20);
    EXPECT_NE(engine.err().find("usage"), std::string::npos) << engine.err();
    EXPECT_TRUE(engine.lines().empty());
  }
  {
    auto env = engine_env();
    env["DISPLAY"] = ":987";  // no such display
    ChildProcess engine({build_dir() + "/quibbet-engine", R"({"model": "tiny"})"}, env);
    const auto status = engine.wait_exit(120);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(engine.err().empty());
  }
  {
    ChildProcess engine({build_dir() + "/quibbet-engine", R"({"model": "/no/such/model.bin"})"}, engine_env());
    const auto status = engine.wait_exit(60);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(engine.err().find("model"), std::string::npos) << engine.err();
  }
}

// A model file cut short (a download stopped at 100 KB and copied by hand) is refused at start-up
// with what is wrong with it, instead of loading as a model that hears nothing.
TEST_F(CommandLoop, ACutModelFileIsRefusedAtStartUp) {
  std::filesystem::path tiny;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "hub"))
    if (e.path().filename() == "ggml-tiny-q8_0.bin") tiny = e.path();
  ASSERT_FALSE(tiny.empty());
  const std::filesystem::path cut = dir_ / "cut-100k.bin";
  {
    std::ifstream in(tiny, std::ios::binary);
    std::string bytes(100 * 1024, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(cut, std::ios::binary) << bytes;
  }
  ChildProcess engine({build_dir() + "/quibbet-engine", R"({"model": ")" + cut.string() + R"("})"}, engine_env());
  EXPECT_EQ(engine.wait_exit(60), 1);
  const std::string said = "quibbet-engine: could not start: the model file " + cut.string() + " is incomplete (102400 of ";
  EXPECT_NE(engine.err().find(said), std::string::npos) << engine.err();
  for (const auto& line : engine.lines()) EXPECT_FALSE(is_event(line, "status", "ready")) << line;
}

TEST_F(CommandLoop, AFailedStartUpEndsAtOnceWhileAModelLoaderWaits) {
  // The polish model's loader waits on the local AI server's tool, which hangs; then hooking the
  // keyboard fails. The engine must end there and then, not after the tool's time-out.
  start_lmstudio();
  const auto state = home_ / ".lmstudio" / "fake-lmstudio";
  std::ofstream(state / "lms.json.new") << R"({"server": [{"delay_ms": 600000}]})";
  std::filesystem::rename(state / "lms.json.new", state / "lms.json");
  auto env = engine_env();
  env["DISPLAY"] = ":987";  // no such display
  ChildProcess engine({build_dir() + "/quibbet-engine", R"({"model": "tiny", "ai": "light"})"}, env);
  const auto status = engine.wait_exit(60);
  ASSERT_TRUE(status.has_value()) << "still running after the failure; stderr: " << engine.err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(engine.err().find("could not start"), std::string::npos) << engine.err();
  for (const auto& line : engine.lines()) EXPECT_FALSE(is_event(line, "status", "ready")) << line;
  // The hanging tool outlives the engine: end it (it runs from this test's own home folder).
  const std::string tool = (home_ / ".lmstudio" / "bin" / "lms").string();
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(proc.path() / "cmdline");
    std::string argv0;
    std::getline(in, argv0, '\0');
    if (argv0 == tool) ::kill(std::stoi(proc.path().filename().string()), SIGKILL);
  }
}

TEST_F(CommandLoop, TheSoundLibrariesPrintNothing) {
  // ALSA and JACK report every device they fail to probe on standard error; the engine writes no
  // log, so a shell that shows our standard error must see nothing from a normal run.
  auto engine = start_engine();
  engine->write_line(R"({"cmd": "config", "mic": "no such mic"})");  // another device survey
  expect_event(*engine, "mics");
  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(10), 0);
  EXPECT_EQ(engine->err(), "");
}

}  // namespace
}  // namespace quibbet::testing
