// Bringing LM Studio up and models into it, asking what is loaded, unloading: against the stand-in,
// with the product's waits shortened.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

// Used by posix_spawn below, which hands the test's own environment to the spawned program.
extern char** environ;

#include <gtest/gtest.h>

#include "ai/lm_studio.h"
#include "fake_lmstudio.h"
#include "net/http.h"

namespace quibbet {
namespace {

using namespace std::chrono_literals;
using testing::FakeLmStudio;
using testing::LmsStep;
using Args = std::vector<std::string>;
constexpr auto IDENT = LmStudio::IDENT;
constexpr auto FIX_IDENT = LmStudio::FIX_IDENT;

// The failure texts expected below contain this name.
const std::string MODEL = "qwen/qwen3-4b-2507";

// Points LmStudio at this FakeLmStudio's API, home folder and tool. `own` shares its prefix with
// the PATH entry that the path-filtering test expects to be removed.
LmStudioSettings settings_for(const FakeLmStudio& lm) {
  LmStudioSettings s;
  s.api = lm.api();
  s.home = lm.home();
  s.lms = lm.lms();
  s.own = "/nonexistent/quibbet";
  // Long enough for a loaded machine to start a child, short enough for the tests that wait them out.
  s.list_timeout = 2s;
  // The other waits are long, so only a test that shortens one of them on purpose runs into a
  // timeout.
  s.unload_timeout = s.server_timeout = s.load_timeout = s.download_timeout = 30s;
  return s;
}

// The exact argument list expected for a load; only the model, identifier and GPU setting vary,
// and the context length is fixed at 4096.
Args load_args(const std::string& model, const std::string& ident, const std::string& gpu) {
  return {"load", model, "--gpu", gpu, "--context-length", "4096", "--identifier", ident, "-y"};
}

// Each recorded lms call as one space-joined line, so whole call sequences compare as lists of
// strings.
Args args_of(const FakeLmStudio& lm) {
  Args out;
  for (const auto& c : lm.lms_calls()) {
    std::string line;
    for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

std::string joined(const Args& args) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

// The outcome of ensure_model: nothing when the identifier is ready, else the failure text.
std::optional<std::string> ensure(LmStudio& ai, const std::string& model, const LmStudio::Progress& say = {},
                                  const std::string& ident = IDENT, const std::string& gpu = "max",
                                  const std::string& source = "") {
  const Status status = ai.ensure_model({model, ident, gpu, source}, say);
  if (status.is_ok()) return std::nullopt;
  return status.message();
}

// Collects every progress text; the callback captures `this`, so the Said must outlive the ensure
// call.
struct Said {
  std::vector<std::string> texts;
  LmStudio::Progress say() {
    return [this](const std::string& t) { texts.push_back(t); };
  }
};

// An identifier that is already loaded is accepted whatever model is behind it, with no lms call
// and no progress text.
TEST(EnsureModel, AnythingLoadedUnderTheIdentifierServesAtOnce) {
  FakeLmStudio lm;
  lm.set_server_up(true);
  lm.mark_loaded(IDENT, "some/other-model");
  LmStudio ai(settings_for(lm));
  Said said;
  EXPECT_EQ(ensure(ai, MODEL, said.say()), std::nullopt);
  EXPECT_TRUE(lm.lms_calls().empty());
  EXPECT_TRUE(said.texts.empty());
}

// Without the lms tool the failure text is returned and no process is started.
TEST(EnsureModel, WithoutTheToolAsksForLmStudioAndRunsNothing) {
  FakeLmStudio lm(/*install_lms=*/false);
  LmStudio ai(settings_for(lm));
  EXPECT_EQ(ensure(ai, MODEL), "AI polish needs LM Studio (https://lmstudio.ai); using plain cleanup");
  EXPECT_TRUE(lm.lms_calls().empty());
}

// Starts the server and loads once. There is no get and no progress text, because the model is
// already downloaded.
TEST(EnsureModel, DownloadedModelLoadsWithoutDownload) {
  FakeLmStudio lm;
  lm.add_downloaded(MODEL);
  LmStudio ai(settings_for(lm));
  Said said;
  EXPECT_EQ(ensure(ai, MODEL, said.say()), std::nullopt);
  EXPECT_EQ(args_of(lm), (Args{"server start", joined(load_args(MODEL, IDENT, "max"))}));
  EXPECT_TRUE(said.texts.empty());
  EXPECT_EQ(lm.loaded().at(IDENT), MODEL);
  EXPECT_TRUE(ai.loaded(IDENT));
}

// The first load fails, and exactly one get follows: for the source when one is given, else for
// the model name. It is announced once and followed by a second load with the same arguments.
TEST(EnsureModel, FailedLoadDownloadsOnceAndLoadsAgain) {
  struct Row {
    const char* name;
    std::string source;    // as the caller passes it
    std::string fetched;   // what `get` must be asked for
  };
  const Row rows[] = {
      {"no source: the model name", "", MODEL},
      {"a web address", "https://example.invalid/fix-model-GGUF", "https://example.invalid/fix-model-GGUF"},
  };
  for (const auto& row : rows) {
    FakeLmStudio lm;
    lm.set_source(row.fetched, MODEL);
    LmStudio ai(settings_for(lm));
    Said said;
    EXPECT_EQ(ensure(ai, MODEL, said.say(), FIX_IDENT, "off", row.source), std::nullopt) << row.name;
    const std::string load = joined(load_args(MODEL, FIX_IDENT, "off"));
    EXPECT_EQ(args_of(lm), (Args{"server start", load, "get " + row.fetched + " --gguf -y", load})) << row.name;
    EXPECT_EQ(said.texts, std::vector<std::string>{"downloading " + MODEL + "\u2026"}) << row.name;
    EXPECT_EQ(lm.loaded().at(FIX_IDENT), MODEL) << row.name;
  }
}

// Every load is scripted to fail, so the calls are start, load, get, load, with one download
// message and nothing loaded at the end.
TEST(EnsureModel, BothLoadsFailing) {
  FakeLmStudio lm;
  lm.script_lms("load", {LmsStep{1, 0}});
  LmStudio ai(settings_for(lm));
  Said said;
  EXPECT_EQ(ensure(ai, MODEL, said.say()),
            "LM Studio could not load 'qwen/qwen3-4b-2507'; using plain cleanup");
  EXPECT_EQ(args_of(lm).size(), 4u);
  EXPECT_EQ(said.texts.size(), 1u);
  EXPECT_TRUE(lm.loaded().empty());
}

TEST(EnsureModel, ServerStartTimingOutStopsEverythingAndFreesTheLock) {
  FakeLmStudio lm;
  // The scripted server start outlasts the shortened server_timeout of 300 ms.
  lm.script_lms("server", {LmsStep{std::nullopt, 600'000}});
  auto settings = settings_for(lm);
  settings.server_timeout = 300ms;
  LmStudio ai(settings);
  EXPECT_EQ(ensure(ai, MODEL), "LM Studio did not start (timeout); using plain cleanup");
  EXPECT_EQ(args_of(lm), Args{"server start"});  // no load was tried

  // The lock is free again: an unload gets to run.
  auto unload = std::async(std::launch::async, [&] { ai.unload(IDENT); });
  ASSERT_EQ(unload.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(args_of(lm), (Args{"server start", "unload quibbet-polish"}));
}

// A load that times out is reported as a timeout and, unlike a failed load, is not followed by a
// get.
TEST(EnsureModel, LoadTimingOutDoesNotDownload) {
  FakeLmStudio lm;
  lm.add_downloaded(MODEL);
  lm.script_lms("load", {LmsStep{std::nullopt, 600'000}});
  auto settings = settings_for(lm);
  settings.load_timeout = 300ms;
  LmStudio ai(settings);
  Said said;
  EXPECT_EQ(ensure(ai, MODEL, said.say()), "LM Studio did not start (timeout); using plain cleanup");
  EXPECT_EQ(args_of(lm), (Args{"server start", joined(load_args(MODEL, IDENT, "max"))}));
  EXPECT_TRUE(said.texts.empty());
}

// A tool file that exists but cannot be executed makes the start fail, and the message gives the
// reason as denied.
TEST(EnsureModel, ToolThatCannotBeRunIsNamed) {
  FakeLmStudio lm(/*install_lms=*/false);
  std::filesystem::create_directories(lm.home() + "/.lmstudio/bin");
  std::ofstream(lm.lms()) << "not a program";
  ::chmod(lm.lms().c_str(), 0644);
  LmStudio ai(settings_for(lm));
  EXPECT_EQ(ensure(ai, MODEL), "LM Studio did not start (denied); using plain cleanup");
}

// The unload is requested while the slow server start runs. The event log must show each call
// ending before the next starts, with the unload last, so start and load run under one lock.
TEST(EnsureModel, LoadsAndUnloadsNeverOverlap) {
  FakeLmStudio lm;
  lm.add_downloaded(MODEL);
  lm.script_lms("server", {LmsStep{std::nullopt, 300}});
  LmStudio ai(settings_for(lm));
  auto load = std::async(std::launch::async, [&] { return ensure(ai, MODEL); });
  // Ask for the unload while the server start is under way.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lm.lms_calls().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(lm.lms_calls().empty());
  ai.unload(IDENT);
  EXPECT_EQ(load.get(), std::nullopt);
  const std::string load_line = joined(load_args(MODEL, IDENT, "max"));
  EXPECT_EQ(lm.lms_events(), (std::vector<std::string>{"start server start", "end server start", "start " + load_line,
                                                        "end " + load_line, "start unload quibbet-polish",
                                                        "end unload quibbet-polish"}));
  EXPECT_FALSE(ai.loaded(IDENT));
}

// LmStudio reads PATH when it is constructed, so PATH is set just before and restored just after.
// The children must see only two of the four entries.
TEST(EnsureModel, ChildrenRunQuietlyInTheHomeFolderWithAFilteredPath) {
  FakeLmStudio lm;
  lm.add_downloaded(MODEL);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/usr/bin:/nonexistent/quibbet/lib:/x/nvidia/cudnn/bin:/bin", 1);
  LmStudio ai(settings_for(lm));  // takes its environment now
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(ai.child_options().cwd, lm.home());
  EXPECT_EQ(ensure(ai, MODEL), std::nullopt);
  for (const auto& call : lm.lms_calls()) {
    EXPECT_EQ(call.path, "/usr/bin:/bin");
    EXPECT_EQ(call.cwd, std::filesystem::canonical(lm.home()).string());
    // All three standard streams of each child go to /dev/null, and no other descriptor is passed
    // on.
    EXPECT_EQ(call.stdio, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_EQ(call.extra_fds, std::vector<int>{});
  }
}

// A loopback port that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Loaded, NoServerListeningIsFalse) {
  FakeLmStudio lm;
  auto settings = settings_for(lm);
  settings.api = "http://127.0.0.1:" + std::to_string(closed_port());
  EXPECT_FALSE(LmStudio(settings).loaded(IDENT));
}

TEST(Loaded, ServerNotAnsweringInTimeIsFalse) {
  FakeLmStudio lm;
  lm.set_server_up(true);
  lm.mark_loaded(IDENT, MODEL);
  // The model list answers only after 600 s, far beyond the 300 ms list_timeout.
  lm.script_models({{"delay_ms", 600'000}});
  auto settings = settings_for(lm);
  settings.list_timeout = 300ms;
  EXPECT_FALSE(LmStudio(settings).loaded(IDENT));
}

// An empty script keeps the fake's own list, which has the identifier loaded. Otherwise only an
// entry with the exact-case id and state "loaded", inside a "data" list, counts, and entries of
// other shapes are skipped.
TEST(Loaded, ReadsTheModelList) {
  using nlohmann::json;
  struct Row {
    const char* name;
    json models;  // script of the model list
    bool loaded;
  };
  const Row rows[] = {
      {"loaded under the identifier", json::object(), true},
      {"state other than loaded",
       {{"body", R"({"data": [{"id": "quibbet-polish", "state": "loading"}]})"}}, false},
      {"identifier in other letter case",
       {{"body", R"({"data": [{"id": "Quibbet-Polish", "state": "loaded"}]})"}}, false},
      {"found after other entries",
       {{"body", R"({"data": [{"id": 7}, "x", {"id": "quibbet-polish", "state": "loaded"}]})"}}, true},
      {"HTTP error", {{"status", 500}}, false},
      {"not JSON", {{"body", "<html>busy</html>"}}, false},
      {"no data", {{"body", R"({"models": []})"}}, false},
      {"data not a list", {{"body", R"({"data": {"id": "quibbet-polish", "state": "loaded"}})"}}, false},
      // An answer past the size cap is not read to its end, so not believed.
      {"answer larger than the cap",
       {{"body", R"({"data": [{"id": "quibbet-polish", "state": "loaded"}], "pad": ")" +
                     std::string(HTTP_MAX_BODY, 'x') + "\"}"}},
       false},
  };
  for (const auto& row : rows) {
    FakeLmStudio lm;
    lm.set_server_up(true);
    lm.mark_loaded(IDENT, MODEL);
    lm.script_models(row.models);
    EXPECT_EQ(LmStudio(settings_for(lm)).loaded(IDENT), row.loaded) << row.name;
  }
}

// Only plain http addresses are fetched: file addresses fail for GET and POST although the file
// exists, while the server's address still works.
TEST(Http, FetchesPlainHttpOnly) {
  FakeLmStudio lm;
  const std::string file = lm.home() + "/answer.json";
  std::ofstream(file) << R"({"data": []})";
  EXPECT_FALSE(http_get("file://" + file, 2s));
  EXPECT_FALSE(http_post_json("file://" + file, "{}", 2s));
  lm.set_server_up(true);
  const auto answer = http_get(lm.api() + "/api/v0/models", 2s);  // the same client still reaches the server
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// Unload removes only the named identifier. A failing tool is not reported or retried, and without
// a tool nothing runs.
TEST(Unload, UnloadsAndIgnoresFailures) {
  FakeLmStudio lm;
  lm.set_server_up(true);
  lm.mark_loaded(FIX_IDENT, "small");
  lm.mark_loaded(IDENT, MODEL);
  LmStudio ai(settings_for(lm));
  ai.unload(FIX_IDENT);
  EXPECT_EQ(args_of(lm), Args{"unload quibbet-fix"});
  EXPECT_EQ(lm.loaded(), (std::map<std::string, std::string>{{IDENT, MODEL}}));

  // Scripted to fail, so the identifier stays loaded.
  lm.script_lms("unload", {LmsStep{3, 0}});
  ai.unload(IDENT);  // a failing tool: nothing to report
  EXPECT_EQ(args_of(lm), (Args{"unload quibbet-fix", "unload quibbet-polish"}));
  EXPECT_EQ(lm.loaded().count(IDENT), 1u);
  FakeLmStudio missing(/*install_lms=*/false);
  LmStudio(settings_for(missing)).unload(IDENT);  // no tool at all
  EXPECT_TRUE(missing.lms_calls().empty());
}

// The stand-in as a separate program, as the engine's own end-to-end tests use it.
TEST(FakeLmStudioProgram, ServesTheEngineSide) {
  // Runs the FakeLmStudio program as a child with a home of its own; its stdout goes to a file,
  // whose first line is read as the API address.
  FakeLmStudio scratch(false);
  const std::string home = scratch.home() + "/other-home";
  std::filesystem::create_directories(home);
  const std::string out = scratch.home() + "/address";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = QUIBBET_FAKE_LMSTUDIO, flag = "--home";
  char* argv[] = {program.data(), flag.data(), const_cast<char*>(home.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::string api;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls that file until the address has been written, for at most 60 s.
  while (api.empty() && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(out);
    std::getline(in, api);
    if (api.empty()) std::this_thread::sleep_for(10ms);
  }
  LmStudioSettings s;
  s.api = api;
  s.home = home;
  s.lms = home + "/.lmstudio/bin/lms";
  LmStudio ai(s);
  Said said;
  // Results are saved and checked only after the child is stopped, so a failed assertion cannot
  // leave the process running.
  const auto failure = ensure(ai, MODEL, said.say());
  const bool loaded = ai.loaded(IDENT);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(api.empty());
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(said.texts.size(), 1u);
  EXPECT_TRUE(loaded);
  // SIGTERM must end the program with exit status 0, not by the signal itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quibbet
