// The Windows engine (quibbet-engine.exe, cross-built by `make windows`) under wine, driven over its
// standard streams as a Windows desktop shell drives it: a private wine prefix, the suite's own X
// display and PulseAudio, a synthetic Whisper model in folders whose names are not ASCII, and the
// Linux engine beside it for the bytes that both must write.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/engine_process.h"
#include "pulse/pulse_server.h"
#include "x11/x11_harness.h"

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;

std::string find_program(std::initializer_list<const char*> names) {
  for (const char* name : names)
    for (const char* dir : {"/usr/bin/", "/usr/lib/wine/"})
      if (const std::string p = std::string(dir) + name; ::access(p.c_str(), X_OK) == 0) return p;
  throw std::runtime_error(std::string("not installed: ") + *names.begin());
}

// Wine's drive Z: is the root of the Linux file system.
std::string windows_path(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

void run_or_fail(const std::vector<std::string>& argv, double seconds = 120) {
  ChildProcess p(argv);
  const auto status = p.wait_exit(seconds);
  if (status != 0) throw std::runtime_error(argv[0] + " failed: " + p.err());
}

// Wine's tools leave servers behind (wineserver, services.exe, ...) that would hold our pipes open:
// they run with their standard streams elsewhere.
void run_detached_or_fail(std::vector<std::string> argv, double seconds = 300) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" </dev/null >/dev/null 2>&1", "sh"});
  run_or_fail(argv, seconds);
}

std::vector<std::string> without(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& drop) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (!drop(l)) out.push_back(l);
  return out;
}

bool gpu_notice(const std::string& line) {
  return is_event(line, "error") && line.find("GPU unavailable, using CPU (") != std::string::npos;
}

// What the synthetic Parakeet model hears: German, which only its words tell (Parakeet reports no
// language).
const char* const PARAKEET_HEARS = " Erinnere mich bitte morgen früh an den Zahnarzt.";

// The suite runs the engine of the Windows build in a prefix of its own in the build folder. The
// installer's test runs a case against what it installed instead: QUIBBET_WINE_ENGINE names the
// installed engine and QUIBBET_WINE_PREFIX the (booted) prefix it was installed into.
class WineEngine : public ::testing::Test {
 protected:
  // A suite set-up that throws fails every test (gtest alone would report them as skipped).
  static void SetUpTestSuite() {
    const char* installed = std::getenv("QUIBBET_WINE_ENGINE");
    exe_ = installed && *installed ? fs::path(installed) : fs::path(QUIBBET_WINDOWS_BUILD) / "quibbet-engine.exe";
    if (!fs::exists(exe_)) return;  // every test skips, saying why
    try {
      set_up_suite();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }

  static void set_up_suite() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("quibbet-wine-" + std::to_string(rd()));
    models_ = dir_ / u8"Zoë 北京";
    fs::create_directories(models_);
    pulse_ = std::make_unique<PulseServer>();
    pulse_->apply_env();
    display_ = std::make_unique<XDisplayServer>();

    const char* given_prefix = std::getenv("QUIBBET_WINE_PREFIX");
    const bool own_prefix = !given_prefix || !*given_prefix;
    prefix_ = own_prefix ? fs::path(build_dir()) / "wine-prefix" : fs::path(given_prefix);
    // Wine reads the program's arguments and environment in the locale's encoding.
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"WINEPREFIX", prefix_.string()}, {"WINEARCH", "win64"}, {"WINEDEBUG", "-all"},
             {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"}, {"LANG", "C.UTF-8"},
             {"LC_ALL", "C.UTF-8"}})
      setenv(k.c_str(), v.c_str(), 1);
    wine_ = find_program({"wine", "wine64"});
    wineserver_ = find_program({"wineserver", "wineserver64"});
    // One wine server for the whole suite (stopped in TearDownTestSuite); the prefix is made once.
    fs::create_directories(prefix_);  // wineserver needs the folder
    run_detached_or_fail({wineserver_, "-p"});
    const fs::path ready = prefix_ / ".quibbet-ready";
    if (own_prefix && !fs::exists(ready)) {
      run_detached_or_fail({find_program({"wineboot"}), "-i"});
      std::ofstream(ready) << "booted\n";
    }
    // The first program of a wine server starts its services, which keep that program's standard
    // error: this one's goes nowhere.
    run_detached_or_fail({wine_, "cmd", "/c", "exit"});

    const std::string fake = build_dir() + "/quibbet-fake-model";
    const std::string hub = (models_ / "hub").string();
    run_or_fail({fake, "--size", "tiny", "--text", " The meeting is at four.", "--language", "en", "--cache", hub,
                 "--as", "tiny", (models_ / "tiny.bin").string()});
    run_or_fail({fake, "--vad", "speech", "--cache", hub, "--as", "vad", (models_ / "vad.bin").string()});
    run_or_fail({fake, "--parakeet", "--text", PARAKEET_HEARS, "--cache", hub, "--as", "parakeet-tdt-0.6b-v3",
                 (models_ / "parakeet.bin").string()});
    speech_wav_ = pulse_->speak("the meeting is at four", "speech");
  }

  static void TearDownTestSuite() {
    if (!wineserver_.empty()) {
      ChildProcess stop({wineserver_, "-k"});
      stop.wait_exit(30);
    }
    display_.reset();
    pulse_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (!fs::exists(exe_)) GTEST_SKIP() << "no " << exe_ << ": `make windows` builds it (`make test` does)";
    if (!setup_error_.empty()) FAIL() << "setting up wine failed: " << setup_error_;
  }

  // The engine's environment: the model cache in the non-ASCII folder (as a Windows path for the
  // Windows engine), nothing downloaded, no AI server.
  static std::map<std::string, std::string> env(bool windows) {
    const fs::path hub = models_ / "hub";
    return {{"HF_HUB_CACHE", windows ? windows_path(hub) : hub.string()},
            {"HF_HOME", ""},
            {"XDG_CACHE_HOME", ""},
            {"HF_ENDPOINT", "http://127.0.0.1:9"},
            {"QUIBBET_AI_API", "http://127.0.0.1:9"},
            {"HOME", (dir_ / "home").string()}};
  }

  // The Windows engine is exe_ unless `exe` names a copy.
  static std::unique_ptr<ChildProcess> start(bool windows, const std::string& settings,
                                             const std::map<std::string, std::string>& environment,
                                             const fs::path& exe = {}) {
    std::vector<std::string> argv = windows ? std::vector<std::string>{wine_, (exe.empty() ? exe_ : exe).string(), settings}
                                            : std::vector<std::string>{build_dir() + "/quibbet-engine", settings};
    auto engine = std::make_unique<ChildProcess>(argv, environment);
    if (!engine->wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 300))
      ADD_FAILURE() << "no ready; stderr: " << engine->err() << "\nstdout: " << ::testing::PrintToString(engine->lines());
    return engine;
  }

  // One dictation from the talk key with the speech clip (the events from `from` on), whose text must
  // be `expected`, then "quit". Returns the text event (null when there was none).
  static OJson dictate_then_quit(ChildProcess& engine, size_t from,
                                 const std::string& expected = "The meeting is at four.") {
    tap("Control_R");
    const size_t rec = expect_state(engine, "recording", from);
    pulse_->play_file(speech_wav_);
    tap("Control_R");
    const size_t at = expect_event(engine, "text", rec);
    OJson text;
    if (at < engine.lines().size()) {
      text = OJson::parse(engine.lines()[at]);
      EXPECT_EQ(text["text"], expected);
      expect_state(engine, "ready", at);
    }
    engine.write_line(R"({"cmd": "quit"})");
    EXPECT_EQ(engine.wait_exit(30), 0) << engine.err();
    return text;
  }

  // Standard error is read by a thread of its own and may trail the events: waits for `text` there.
  static bool err_shows(ChildProcess& engine, const std::string& text, double seconds = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (engine.err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static size_t expect_event(ChildProcess& engine, const std::string& type, size_t from = 0) {
    auto at = engine.wait_line([&](const std::string& l) { return is_event(l, type); }, 60, from);
    if (!at) {
      ADD_FAILURE() << "no " << type << " event; lines: " << ::testing::PrintToString(engine.lines())
                    << "\nstderr: " << engine.err();
      return engine.lines().size();
    }
    return *at;
  }

  // A Windows window under wine that has the foreground and the keyboard focus; its output lines are
  // the key messages it got ("+11" Ctrl down, "-56" V up).
  static std::unique_ptr<ChildProcess> start_window(const std::string& title) {
#ifdef QUIBBET_WINE_TEST_WINDOW
    auto window = std::make_unique<ChildProcess>(std::vector<std::string>{wine_, QUIBBET_WINE_TEST_WINDOW, title});
    if (!window->wait_line([](const std::string& l) { return l == "focused"; }, 120))
      ADD_FAILURE() << "the test window did not get the focus: " << window->err();
    return window;
#else
    (void)title;
    throw std::runtime_error("the Windows test window was not built (no mingw-w64)");
#endif
  }

  // Whether the window got these key messages in this order, each adjacent to the next, after line `from`.
  static bool window_got(ChildProcess& window, const std::vector<std::string>& keys, size_t from) {
    return window
        .wait_line(
            [&, seen = size_t{0}](const std::string& l) mutable {
              seen = l == keys[seen] ? seen + 1 : (l == keys[0] ? 1 : 0);
              return seen == keys.size();
            },
            30, from)
        .has_value();
  }

  static void tap(const std::string& keysym) {
    xdotool({"keydown", xdotool_key(keycode(keysym))});
    xdotool({"keyup", xdotool_key(keycode(keysym))});
  }

  static size_t expect_state(ChildProcess& engine, const std::string& state, size_t from) {
    auto at = engine.wait_line([&](const std::string& l) { return is_event(l, "status", state); }, 60, from);
    if (!at) {
      ADD_FAILURE() << "no status " << state << "; lines: " << ::testing::PrintToString(engine.lines())
                    << "\nstderr: " << engine.err();
      return engine.lines().size();
    }
    return *at;
  }

  static fs::path exe_, prefix_, dir_, models_;
  static std::string wine_, wineserver_, speech_wav_, setup_error_;
  static std::unique_ptr<PulseServer> pulse_;
  static std::unique_ptr<XDisplayServer> display_;
};

fs::path WineEngine::exe_, WineEngine::prefix_, WineEngine::dir_, WineEngine::models_;
std::string WineEngine::wine_, WineEngine::wineserver_, WineEngine::speech_wav_, WineEngine::setup_error_;
std::unique_ptr<PulseServer> WineEngine::pulse_;
std::unique_ptr<XDisplayServer> WineEngine::display_;

TEST_F(WineEngine, StartsOnTheCpuFromAWindowsPathAndReadsEveryLineAsData) {
  // A model by a Windows path through folders outside the ANSI code page, and a setting in Latin and
  // Han script: both reach the engine whole only through the UTF-16 command line.
  const std::string model = OJson(windows_path(models_ / "tiny.bin")).dump();
  auto engine = start(true, R"({"model": )" + model + R"(, "hotkey": "Zoë 北京"})", env(true));
  const auto started = engine->lines();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front(), R"({"type": "error", "message": "There is no key called 'Zoë 北京'"})");
  const size_t gpu = expect_event(*engine, "error", 1);
  EXPECT_TRUE(gpu_notice(engine->lines()[gpu])) << engine->lines()[gpu];
  const size_t mics = expect_event(*engine, "mics", gpu);
  const size_t ready = engine->wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }).value();
  EXPECT_LT(gpu, ready);
  EXPECT_LT(mics, ready);
  EXPECT_EQ(events_of(engine->lines(), "status").back()["detail"], "cpu");

  // 0x1A ends a text-mode stream on Windows; here it is one more byte of a bad line.
  engine->write_raw("\x1a\n");
  engine->write_raw("not json\n");
  engine->write_line(R"({"cmd": "paste", "id": "Zoë"})");
  const size_t pasted = expect_event(*engine, "pasted", ready);
  const auto lines = engine->lines();
  ASSERT_EQ(pasted, ready + 3) << ::testing::PrintToString(lines);
  for (size_t i = ready + 1; i < pasted; ++i)
    EXPECT_EQ(lines[i].rfind(R"({"type": "error", "message": "Bad command: )", 0), 0u) << lines[i];
  EXPECT_EQ(lines[pasted], R"({"type": "pasted", "id": "Zoë"})");

  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(30), 0) << engine->err();
  for (const auto& l : engine->lines()) EXPECT_EQ(l.find('\r'), std::string::npos) << l;
}

TEST_F(WineEngine, WritesTheSameBytesAsTheLinuxEngine) {
  const std::string script = std::string("\n   \nnot json\n[1, 2]\n{\"cmd\": \"bogus\"}\n\x1a\n") +
                             "{\"cmd\": \"paste\", \"id\": 7}\n{\"cmd\": \"paste\", \"id\": \"a\\u00eb\"}\n" +
                             "{\"cmd\": \"copy\"}\n{\"cmd\": \"paste\", \"id\": \"last\"}\n";
  std::vector<std::string> out[2];
  for (bool windows : {false, true}) {
    auto engine = start(windows, R"({"model": "tiny", "words": ["Zoë", "北京"]})", env(windows));
    engine->write_raw(script);
    engine->wait_line([](const std::string& l) { return l.find("\"last\"") != std::string::npos; }, 60);
    engine->close_stdin();
    EXPECT_EQ(engine->wait_exit(30), 0) << engine->err();
    // The microphones are the platform's own, and whether a GPU starts is the machine's.
    out[windows] = without(engine->lines(), [](const std::string& l) { return is_event(l, "mics") || gpu_notice(l); });
  }
  // loading, ready, three bad lines, four answers (an unknown command gets none)
  ASSERT_GE(out[0].size(), 9u) << ::testing::PrintToString(out[0]);
  EXPECT_EQ(out[1], out[0]);
}

TEST_F(WineEngine, DictatesFromTheTalkKeyIntoAWindowsWindow) {
  // The talk key comes from XTest on the X display, reaches wine through the focused window and the
  // engine through its low-level hook; the speech goes through PulseAudio into wine's audio driver.
  auto window = start_window("Notes");
  auto engine = start(true, R"({"model": "tiny"})", env(true));
  const size_t begin = engine->lines().size();
  tap("Control_R");
  const size_t rec = expect_state(*engine, "recording", begin);
  pulse_->play_file(speech_wav_);
  tap("Control_R");
  const size_t text_at = expect_event(*engine, "text", rec);
  const size_t ready_at = expect_state(*engine, "ready", text_at);
  const OJson text = OJson::parse(engine->lines()[text_at]);
  EXPECT_EQ(text["text"], "The meeting is at four.");
  EXPECT_EQ(text["app"], "quibbet-test-window.exe");
  EXPECT_GT(text["seconds"].get<double>(), 1.0);
  size_t levels = 0;
  for (size_t i = rec; i < text_at; ++i) levels += is_event(engine->lines()[i], "level");
  EXPECT_GT(levels, 20u);

  const size_t before = window->lines().size();
  engine->write_line(R"({"cmd": "paste", "id": 1})");
  expect_event(*engine, "pasted", ready_at);
  EXPECT_TRUE(window_got(*window, {"+11", "+56", "-56", "-11"}, before)) << ::testing::PrintToString(window->lines());
  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(30), 0) << engine->err();
}

// Parakeet through libparakeet.dll: the dictation's language is told from its words among the allowed
// ones (CLD2, built into the engine), not taken as the first allowed.
TEST_F(WineEngine, DictatesWithParakeetAndTellsTheLanguageFromTheWords) {
  auto window = start_window("Parakeet");  // the talk key reaches wine through a focused window
  auto engine = start(true, R"({"model": "parakeet-tdt-0.6b-v3", "language": "en,de"})", env(true));
  const std::string heard = std::string(PARAKEET_HEARS).substr(1);
  const OJson text = dictate_then_quit(*engine, engine->lines().size(), heard);
  EXPECT_EQ(text["raw"], heard);
  EXPECT_EQ(text["language"], "de");
}

TEST_F(WineEngine, SaysWhyTheVulkanModuleIsNotUsedAndDictatesOnTheCpu) {
  // ggml-vulkan.dll beside the engine, under wine's Vulkan (winevulkan on the host's loader, whose
  // only device is Mesa's software one). Without wine's vulkan-1.dll the engine stands for a Windows
  // machine without a GPU driver. With GGML_VK_VISIBLE_DEVICES the engine skips its own check and
  // loads the module, whose imports must then resolve against vulkan-1.dll. (No case runs the model
  // on the software device: wine 8.0's process dies with a segmentation fault while Mesa's driver
  // compiles ggml's compute pipelines.)
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;   // the start of the one error before "ready"
    std::string logged;  // what ggml must have written on standard error, if anything
  };
  const char* set = std::getenv("WINEDLLOVERRIDES");
  const std::string no_loader = std::string(set ? set : "") + ";vulkan-1=";
  const Case cases[] = {
      {"only the software Vulkan device", {}, "GPU unavailable, using CPU (Vulkan found no GPU device)", ""},
      {"no Vulkan driver", {{"VK_ICD_FILENAMES", "/nonexistent"}}, "GPU unavailable, using CPU (no Vulkan driver)", ""},
      {"no Vulkan loader", {{"WINEDLLOVERRIDES", no_loader}}, "GPU unavailable, using CPU (no Vulkan loader (vulkan-1.dll: ", ""},
      {"the module loaded, no Vulkan driver", {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"VK_ICD_FILENAMES", "/nonexistent"}},
       "GPU unavailable, using CPU (no Vulkan driver)", "ggml-vulkan.dll: ggml_backend_init returned NULL"},
      {"the module without the loader", {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"WINEDLLOVERRIDES", no_loader}},
       "GPU unavailable, using CPU (Vulkan module failed to load)", ""},
  };
  auto window = start_window("Vulkan");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env(true);
    for (const auto& [k, v] : c.env) e[k] = v;
    auto engine = start(true, R"({"model": "tiny"})", e);
    const auto lines = engine->lines();
    std::vector<std::string> errors;
    std::string device;
    for (const auto& line : lines) {
      const OJson event = OJson::parse(line);
      if (event["type"] == "error") errors.push_back(event["message"]);
      if (is_event(line, "status", "ready")) {
        device = event.value("detail", "");
        break;
      }
    }
    EXPECT_EQ(device, "cpu") << engine->err();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
    EXPECT_TRUE(err_shows(*engine, c.logged)) << engine->err();

    dictate_then_quit(*engine, lines.size());
  }
}

TEST_F(WineEngine, StartsAndDictatesFromAFolderWithLettersOutsideAscii) {
  // The download unpacked where a user keeps it ("C:\Users\Zoë\..."): ggml's modules beside the
  // program must load from there, the CPU module always and the Vulkan module when it is let through.
  const fs::path folder = dir_ / u8"Quibbet Zoë 北京";
  fs::create_directories(folder);
  fs::copy(exe_.parent_path(), folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;   // the one error before "ready"
    std::string logged;  // what ggml must have written on standard error, if anything
  };
  const Case cases[] = {
      {"the CPU module", {}, "GPU unavailable, using CPU (Vulkan found no GPU device)", ""},
      {"the Vulkan module too", {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"VK_ICD_FILENAMES", "/nonexistent"}},
       "GPU unavailable, using CPU (no Vulkan driver)", "ggml-vulkan.dll: ggml_backend_init returned NULL"},
  };
  auto window = start_window("Zoë");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env(true);
    for (const auto& [k, v] : c.env) e[k] = v;
    auto engine = start(true, R"({"model": "tiny"})", e, folder / "quibbet-engine.exe");
    const auto lines = engine->lines();
    ASSERT_FALSE(events_of(lines, "status").empty()) << engine->err();
    EXPECT_EQ(events_of(lines, "status").back()["detail"], "cpu");
    std::vector<std::string> errors;
    for (const auto& line : lines)
      if (is_event(line, "error")) errors.push_back(OJson::parse(line)["message"]);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(err_shows(*engine, c.logged)) << engine->err();

    dictate_then_quit(*engine, lines.size());
  }
}

TEST_F(WineEngine, TriesACudaModuleCopiedBesideTheProgram) {
  // ggml-cuda.dll is built elsewhere (with Microsoft's compiler) and copied into the folder: the
  // engine must try it. This one is no DLL at all, so the engine says so and runs on the CPU.
  const fs::path copy = dir_ / "with-cuda";
  fs::create_directories(copy);
  for (const auto& entry : fs::directory_iterator(exe_.parent_path())) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".exe" || ext == ".dll")) fs::copy_file(entry.path(), copy / entry.path().filename());
  }
  fs::copy(exe_.parent_path() / "opencc", copy / "opencc", fs::copy_options::recursive);
  std::ofstream(copy / "ggml-cuda.dll") << "not a library";

  ChildProcess engine({wine_, (copy / "quibbet-engine.exe").string(), R"({"model": "tiny"})"}, env(true));
  ASSERT_TRUE(engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 300)) << engine.err();
  std::vector<std::string> errors;
  for (const auto& line : engine.lines())
    if (is_event(line, "error")) errors.push_back(OJson::parse(line)["message"]);
  EXPECT_EQ(errors, std::vector<std::string>{"GPU unavailable, using CPU (CUDA module failed to load; Vulkan found no GPU device)"});
  EXPECT_EQ(events_of(engine.lines(), "status").back()["detail"], "cpu");
  engine.write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine.wait_exit(30), 0) << engine.err();
}

TEST_F(WineEngine, CommandModeCopiesAndRewritesThroughTheLocalAi) {
  // The LM Studio stand-in on the loopback interface, with the polish model already loaded (its
  // `lms` tool is a Linux program, which the Windows engine could not start).
  const fs::path home = dir_ / "lmstudio-home";
  const fs::path state = home / ".lmstudio" / "fake-lmstudio";
  fs::create_directories(state);
  std::ofstream(state / "state.json") << R"({"server": true, "loaded": {"quibbet-polish": "polish"}})";
  std::ofstream(state / "chat.json") << R"([{"content": "Hello, dear world."}])";
  ChildProcess lmstudio({build_dir() + "/quibbet-fake-lmstudio", "--home", home.string(), "--no-lms"});
  const auto first = lmstudio.wait_line([](const std::string& l) { return l.rfind("http://", 0) == 0; }, 30);
  ASSERT_TRUE(first) << lmstudio.err();
  auto e = env(true);
  e["QUIBBET_AI_API"] = lmstudio.lines()[*first];

  auto window = start_window("Doc");
  auto engine = start(true, R"({"model": "tiny", "ai": "light"})", e);
  const auto ai_ready =
      engine->wait_line([](const std::string& l) { return l == R"({"type": "ai", "ready": true})"; }, 120);
  ASSERT_TRUE(ai_ready) << ::testing::PrintToString(engine->lines()) << engine->err();

  xdotool({"keydown", xdotool_key(keycode("Shift_L"))});
  tap("Control_R");
  xdotool({"keyup", xdotool_key(keycode("Shift_L"))});
  size_t at = expect_state(*engine, "recording", *ai_ready);
  EXPECT_EQ(OJson::parse(engine->lines()[at])["detail"], "command");
  pulse_->play_file(speech_wav_);
  tap("Control_R");
  at = expect_event(*engine, "command", at);
  const OJson command = OJson::parse(engine->lines()[at]);
  EXPECT_EQ(command["instruction"], "The meeting is at four.");

  const size_t before = window->lines().size();
  engine->write_line(R"({"cmd": "copy"})");
  at = expect_event(*engine, "copied", at);
  EXPECT_TRUE(window_got(*window, {"+11", "+43", "-43", "-11"}, before)) << ::testing::PrintToString(window->lines());
  engine->write_line(OJson{{"cmd", "rewrite"}, {"instruction", command["instruction"]}, {"selection", "hello"},
                           {"language", "en"}}.dump());
  at = expect_event(*engine, "text", at);
  const OJson text = OJson::parse(engine->lines()[at]);
  EXPECT_EQ(text["mode"], "command");
  EXPECT_EQ(text["text"], "Hello, dear world.");
  expect_state(*engine, "ready", at);
  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(30), 0) << engine->err();
}

TEST_F(WineEngine, FindsModelsInTheUserProfileByDefault) {
  // With no cache variables the hub cache is %USERPROFILE%\.cache\huggingface\hub (HOME is ignored).
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const fs::path hub = prefix_ / "drive_c" / "users" / user->pw_name / ".cache" /
                       "huggingface" / "hub";
  run_or_fail({build_dir() + "/quibbet-fake-model", "--size", "tiny", "--language", "en", "--cache", hub.string(),
               "--as", "tiny", (dir_ / "profile-tiny.bin").string()});
  run_or_fail({build_dir() + "/quibbet-fake-model", "--vad", "speech", "--cache", hub.string(), "--as", "vad",
               (dir_ / "profile-vad.bin").string()});
  auto e = env(true);
  e["HF_HUB_CACHE"] = "";
  auto engine = start(true, R"({"model": "tiny"})", e);
  EXPECT_EQ(events_of(engine->lines(), "status").back()["detail"], "cpu");
  engine->write_line(R"({"cmd": "quit"})");
  EXPECT_EQ(engine->wait_exit(30), 0) << engine->err();
}

// The Windows shell (quibbet.exe), driven only through what a person does: its settings file, the talk
// key, a Windows edit window that pastes as Windows' own controls do, the clipboard, its icon in the
// notification area (read back there: the tooltip, the balloons; its menu opened with a click and
// chosen from with the keyboard), a second start.
TEST_F(WineEngine, TheShellDictatesIntoAnEditGivesTheClipboardBackFollowsItsSettingsAndItsIconAndRunsOnce) {
#ifndef QUIBBET_WINE_TEST_WINDOW
  GTEST_SKIP() << "the Windows test window was not built (no mingw-w64)";
#else
  const fs::path shell = fs::path(QUIBBET_WINDOWS_BUILD) / "quibbet.exe";
  ASSERT_TRUE(fs::exists(shell)) << shell << " is missing: `make windows` builds it beside the engine";
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const fs::path settings = prefix_ / "drive_c" / "users" / user->pw_name / "AppData" /
                            "Roaming" / "Quibbet" / "settings.json";
  fs::create_directories(settings.parent_path());
  // Words with quotes, spaces and trailing backslashes: the settings reach the engine through its
  // command line, which must be quoted by CommandLineToArgvW's rules or the engine cannot read them.
  OJson written = {{"model", windows_path(models_ / "tiny.bin")},
                   {"hotkey", "right ctrl"},
                   {"words", OJson::array({"C:\\Zoë dir\\", "say \"hi\" \\", "\\\"\\"})}};
  std::ofstream(settings) << written.dump(2) << "\n";
  const fs::path log = dir_ / "shell.log", second_log = dir_ / "second.log";
  const auto log_shows = [](const fs::path& file, const std::string& text, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      std::ifstream in(file);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  const auto log_text = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto clipboard = [&] {
    ChildProcess print({wine_, QUIBBET_WINE_TEST_WINDOW, "--print-clipboard"});
    EXPECT_EQ(print.wait_exit(60), 0) << print.err();
    return print.lines();
  };

  // What the notification area shows: "tip: T" for each icon's tooltip, "balloon: T" for each balloon.
  const auto tray = [&] {
    ChildProcess tips({wine_, QUIBBET_WINE_TEST_WINDOW, "--tray-tips"});
    EXPECT_EQ(tips.wait_exit(60), 0) << tips.err();
    return tips.lines();
  };
  const auto tray_shows = [&](const std::string& line, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const std::vector<std::string> lines = tray();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "the notification area shows " << ::testing::PrintToString(lines);
        return false;
      }
    }
  };
  const auto login_value = [&] {
    ChildProcess value({wine_, QUIBBET_WINE_TEST_WINDOW, "--login-value"});
    EXPECT_EQ(value.wait_exit(60), 0) << value.err();
    return value.lines().empty() ? std::string() : value.lines().front();
  };
  // An earlier run may have left Quibbet starting at login in this prefix.
  ChildProcess({wine_, "reg", "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                "Quibbet", "/f"})
      .wait_exit(60);

  ChildProcess quibbet({wine_, shell.string(), "--log", windows_path(log), "--trace"}, env(true));
  ASSERT_TRUE(log_shows(log, "Ready: tap Right Ctrl", 300)) << log_text(log) << quibbet.err();
  // The icon says so too.
  EXPECT_TRUE(tray_shows(
      "tip: Quibbet\\nReady: tap Right Ctrl to dictate, tap it again to stop; Shift+Right Ctrl for a "
      "command",
      60));

  // What the clipboard held before: text and a bitmap, from a program that still runs.
  ChildProcess owner({wine_, QUIBBET_WINE_TEST_WINDOW, "--set-clipboard", "Before Zoë"});
  ASSERT_TRUE(owner.wait_line([](const std::string& l) { return l == "set"; }, 60)) << owner.err();
  const std::vector<std::string> before = clipboard();
  ASSERT_EQ(before.size(), 2u) << ::testing::PrintToString(before);
  EXPECT_EQ(before[0], "text: Before Zoë");

  auto window = std::make_unique<ChildProcess>(std::vector<std::string>{wine_, QUIBBET_WINE_TEST_WINDOW, "--edit", "Notes"});
  ASSERT_TRUE(window->wait_line([](const std::string& l) { return l == "focused"; }, 120)) << window->err();
  tap("Control_R");
  ASSERT_TRUE(log_shows(log, "Recording", 60)) << log_text(log);
  pulse_->play_file(speech_wav_);
  tap("Control_R");
  // The edit control asks for the text on Ctrl+V (GetClipboardData): the shell renders it then.
  EXPECT_TRUE(window->wait_line([](const std::string& l) { return l == "text: The meeting is at four."; }, 180))
      << ::testing::PrintToString(window->lines()) << log_text(log);
  // Then the clipboard holds again what it held: the text and the bitmap, byte for byte.
  std::vector<std::string> after;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    after = clipboard();
    if (after == before) break;
  }
  EXPECT_EQ(after, before) << log_text(log);

  // A change of the settings file reaches the engine: it answers with the settings it applied.
  written["hotkey"] = "right alt";
  std::ofstream(settings) << written.dump(2) << "\n";
  EXPECT_TRUE(log_shows(log, "Settings applied: talk key Right Alt", 30)) << log_text(log);

  // The icon's menu, opened with a right click and chosen from with the keyboard. Its third entry,
  // "Start at login", writes the Run value as the installer does; the next menu shows it checked,
  // and the same entry takes it away.
  const auto choose = [&](std::vector<std::string> keys) {
    keys.insert(keys.begin(), {wine_, QUIBBET_WINE_TEST_WINDOW, "--tray-menu", "Quibbet"});
    ChildProcess menu(keys);
    EXPECT_EQ(menu.wait_exit(60), 0) << menu.err() << log_text(log);
  };
  EXPECT_EQ(login_value(), "run: none");
  choose({"down", "down", "down", "return"});
  EXPECT_TRUE(log_shows(log, "Quibbet starts at login.", 30)) << log_text(log);
  EXPECT_EQ(login_value(), "run: \"" + windows_path(shell) + "\"");
  choose({"down", "down", "down", "return"});
  EXPECT_TRUE(log_shows(log, "Quibbet no longer starts at login.", 30)) << log_text(log);
  EXPECT_EQ(login_value(), "run: none");

  // Its second entry opens the AI tiers, the second of them "Light": the settings file takes it as a
  // person's edit would, and the engine gets it.
  const size_t before_ai = log_text(log).size();
  choose({"down", "down", "right", "down", "return"});
  EXPECT_TRUE(log_shows(log, "Settings applied: talk key Right Alt, language auto, AI light", 30))
      << log_text(log);
  written["ai"] = "light";
  EXPECT_EQ(OJson::parse(log_text(settings)), written);
  // Without LM Studio the engine answers with an error: a balloon says it, and the icon shows it.
  std::string error;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       error.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const std::string since = log_text(log).substr(before_ai);
    const size_t at = since.find("\nError: ");
    const size_t end = at == std::string::npos ? at : since.find('\n', at + 1);
    if (end != std::string::npos) error = since.substr(at + 8, end - at - 8);
  }
  ASSERT_FALSE(error.empty()) << log_text(log);
  EXPECT_TRUE(tray_shows("balloon: " + error, 60));
  EXPECT_TRUE(tray_shows("tip: Quibbet\\nError: " + error, 10));

  // A second start refuses while the first runs.
  ChildProcess second({wine_, shell.string(), "--log", windows_path(second_log)}, env(true));
  EXPECT_EQ(second.wait_exit(60), 3);
  EXPECT_EQ(log_text(second_log), "Quibbet is already running.\n");

  // Asked to close (as Windows asks at logout, or taskkill), it stops its engine and ends.
  run_or_fail({wine_, "taskkill", "/im", "quibbet.exe"});
  EXPECT_EQ(quibbet.wait_exit(30), 0) << log_text(log);
  EXPECT_TRUE(log_shows(log, "Stopped.", 1)) << log_text(log);
  window->close_stdin();
  owner.close_stdin();
#endif
}

}  // namespace
}  // namespace quibbet::testing
