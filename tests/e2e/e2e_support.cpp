#include "e2e_support.h"

#include <cstdlib>
#include <fstream>
#include <random>

namespace quibbet::testing {

std::filesystem::path EngineE2E::dir_;
std::unique_ptr<XDisplayServer> EngineE2E::display_;
std::unique_ptr<PulseServer> EngineE2E::pulse_;
std::string EngineE2E::speech_wav_;

namespace {

// Runs a helper to the end, waiting up to 120 s, and throws with its stderr on any exit status
// other than 0.
void run_or_fail(const std::vector<std::string>& argv) {
  ChildProcess p(argv);
  const auto status = p.wait_exit(120);
  if (status != 0) throw std::runtime_error(argv[0] + " failed: " + p.err());
}

}  // namespace

void EngineE2E::set_up_parts(bool x_display, const char* heard) {
  std::random_device rd;
  // A random number names the folder, so separate runs rarely collide.
  dir_ = std::filesystem::temp_directory_path() / ("quibbet-e2e-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_ / "hub");
  pulse_ = std::make_unique<PulseServer>();
  pulse_->apply_env();
  if (x_display) display_ = std::make_unique<XDisplayServer>();
  const std::string fake = build_dir() + "/quibbet-fake-model";
  // Both models are filed under dir_/hub, the cache that engine_env gives each engine; the Whisper
  // one always hears `heard`.
  run_or_fail({fake, "--size", "tiny", "--text", heard, "--language", "en", "--cache", (dir_ / "hub").string(),
               "--as", "tiny", (dir_ / "tiny.bin").string()});
  run_or_fail({fake, "--vad", "speech", "--cache", (dir_ / "hub").string(), "--as", "vad",
               (dir_ / "vad.bin").string()});
  speech_wav_ = pulse_->speak("the meeting is at four", "speech");
}

void EngineE2E::TearDownTestSuite() {
  // The servers stop before their folder is removed; the error_code keeps a failed removal from
  // throwing.
  display_.reset();
  pulse_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::map<std::string, std::string> EngineE2E::engine_env() {
  // Made once per test, named after the test; later calls reuse it.
  if (home_.empty()) {
    home_ = dir_ / ("home-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(home_);
  }
  std::map<std::string, std::string> env = {
      {"HF_HUB_CACHE", (dir_ / "hub").string()},
      {"HF_ENDPOINT", "http://127.0.0.1:9"},  // nothing is downloaded in these tests
      {"HOME", home_.string()},
      {"QUIBBET_AI_API", api_.empty() ? "http://127.0.0.1:9" : api_},
  };
  return env;
}

std::string EngineE2E::start_lmstudio() {
  if (!lmstudio_) {
    engine_env();  // makes the home folder
    lmstudio_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{build_dir() + "/quibbet-fake-lmstudio", "--home", home_.string()});
    auto first = lmstudio_->wait_line([](const std::string& l) { return l.rfind("http://", 0) == 0; }, 30);
    if (!first) throw std::runtime_error("the LM Studio stand-in did not start: " + lmstudio_->err());
    api_ = lmstudio_->lines()[*first];
  }
  return api_;
}

void EngineE2E::script_chat(const std::string& answer) {
  engine_env();  // makes the home folder
  const auto state = home_ / ".lmstudio" / "fake-lmstudio";
  std::filesystem::create_directories(state);
  std::ofstream(state / "chat.json.new") << OJson::array({{{"content", answer}}}).dump();
  std::filesystem::rename(state / "chat.json.new", state / "chat.json");
}

std::unique_ptr<ChildProcess> EngineE2E::start_engine(const std::string& settings,
                                                      std::map<std::string, std::string> env,
                                                      const std::string& program, double ready_seconds) {
  auto merged = engine_env();
  // The caller's values win, as the Parakeet suite does when it replaces HF_HUB_CACHE.
  for (auto& [k, v] : env) merged[k] = v;
  std::string json = settings;
  // A model is added unless the settings name one: "{}" becomes {"model": "tiny"}, and {"ai":
  // "light"} becomes {"model": "tiny", "ai": "light"}.
  if (json.find("\"model\"") == std::string::npos) {
    json = json == "{}" ? R"({"model": "tiny"})" : R"({"model": "tiny", )" + json.substr(1);
  }
  auto engine = std::make_unique<ChildProcess>(
      std::vector<std::string>{program.empty() ? build_dir() + "/quibbet-engine" : program, json}, merged);
  auto ready = engine->wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, ready_seconds);
  if (!ready) {
    // The failure is recorded rather than thrown, so the engine is still returned and its later
    // output can be checked.
    ADD_FAILURE() << "no ready; stderr: " << engine->err() << "\nstdout: " << ::testing::PrintToString(engine->lines());
  }
  return engine;
}

void EngineE2E::key_down(const std::string& keysym) { xdotool({"keydown", xdotool_key(keycode(keysym))}); }
void EngineE2E::key_up(const std::string& keysym) { xdotool({"keyup", xdotool_key(keycode(keysym))}); }
void EngineE2E::tap(const std::string& keysym) {
  key_down(keysym);
  key_up(keysym);
}

size_t EngineE2E::expect_event(ChildProcess& engine, const std::string& type, const std::string& state, size_t from,
                               double seconds) {
  auto at = engine.wait_line([&](const std::string& l) { return is_event(l, type, state); }, seconds, from);
  if (!at) {
    ADD_FAILURE() << "no " << type << " " << state << " event; lines: " << ::testing::PrintToString(engine.lines())
                  << "\nstderr: " << engine.err();
    // With no match, the current line count is returned, so a later wait from this index only
    // looks at lines that come afterwards.
    return engine.lines().size();
  }
  return *at;
}

std::unique_ptr<ChildProcess> EngineE2E::open_text_window(const std::string& text, bool select_all) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(QUIBBET_TEXT_WINDOW), "--title", "Notes"};
  if (!text.empty()) argv.insert(argv.end(), {"--text", text});
  if (select_all) argv.push_back("--select-all");
  auto window = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{{"NO_AT_BRIDGE", "1"},
                                                                                        {"GDK_BACKEND", "x11"}});
  auto shown = window->wait_line([](const std::string& l) { return l.rfind("WINDOW ", 0) == 0; }, 30);
  if (!shown) throw std::runtime_error("the text window did not open: " + window->err());
  // The id is the decimal number after the 7-character "WINDOW " prefix.
  const unsigned long id = std::stoul(window->lines()[*shown].substr(7));
  if (!wait_until([&] { return active_window() == id; })) throw std::runtime_error("the text window is not in front");
  return window;
}

std::string EngineE2E::window_text(ChildProcess& window) {
  std::string text;
  for (const auto& line : window.lines()) {
    // Each TEXT line overwrites the last, so the latest report wins; its payload is a JSON string.
    if (line.rfind("TEXT ", 0) == 0) text = OJson::parse(line.substr(5)).get<std::string>();
  }
  return text;
}

}  // namespace quibbet::testing
