// Tap to `text` for the same speech and the same tiny synthetic model: the Windows engine
// (build-windows/quibbet-engine.exe) under wine against the Linux engine, both on one private X
// display and PulseAudio server, in one run. Each engine runs in two rounds, taking turns, so that
// both see the same load; the first dictation of each round warms up and is not counted. The talk key
// reaches wine through a focused Windows window, as on a desktop.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/engine_process.h"
#include "engine_runs.h"
#include "pulse/pulse_server.h"
#include "x11/x11_harness.h"

using namespace quibbet::testing;
using quibbet::bench::median;
using quibbet::bench::now_s;
using quibbet::bench::run_or_die;
using quibbet::bench::tap;
namespace fs = std::filesystem;

namespace {

std::string windows_path(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// `count` dictations of `wav`, each from the ending tap to the `text` event, in seconds.
std::vector<double> dictate(ChildProcess& engine, const PulseServer& pulse, const std::string& wav, int count) {
  std::vector<double> out;
  size_t at = engine.lines().size();
  for (int i = 0; i < count; ++i) {
    tap("Control_R");
    auto rec = engine.wait_line([](const std::string& l) { return is_event(l, "status", "recording"); }, 30, at);
    if (!rec) throw std::runtime_error("no recording: " + engine.err());
    pulse.play_file(wav);
    const double t0 = now_s();
    tap("Control_R");
    auto text = engine.wait_line([](const std::string& l) { return is_event(l, "text"); }, 120, *rec);
    if (!text) throw std::runtime_error("no text: " + engine.err());
    out.push_back(now_s() - t0);
    auto done = engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 60, *text);
    at = done ? *done + 1 : engine.lines().size();
  }
  return out;
}

// A train of beeps, `seconds` long: 0.5 s of tone, then 0.55 s of silence, again and again. To the
// voice-activity model every beep is speech and every gap a pause, so guesses run at every gap and a
// piece is cut about every 20 s: the background work of a long dictation, as steady as it gets.
std::string beep_train(const fs::path& dir, double seconds) {
  constexpr int RATE = 16000;
  std::vector<float> samples(static_cast<size_t>(seconds * RATE), 0.0f);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i % static_cast<size_t>(1.05 * RATE)) / RATE;
    if (t < 0.5) samples[i] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 440.0 * t));
  }
  const std::string wav = (dir / "beeps.wav").string();
  write_wav(wav, samples, RATE);
  return wav;
}

// One dictation of the beep train: how much of the time between the taps the recording holds, and
// what the engine said about lost audio.
void beeps(ChildProcess& engine, const PulseServer& pulse, const std::string& wav, const char* name) {
  const size_t at = engine.lines().size();
  tap("Control_R");
  auto rec = engine.wait_line([](const std::string& l) { return is_event(l, "status", "recording"); }, 30, at);
  if (!rec) throw std::runtime_error("no recording: " + engine.err());
  const double t0 = now_s();
  pulse.play_file(wav);
  tap("Control_R");
  const double ran = now_s() - t0;
  auto text = engine.wait_line([](const std::string& l) { return is_event(l, "text"); }, 300, *rec);
  if (!text) throw std::runtime_error("no text: " + engine.err());
  const double recorded = OJson::parse(engine.lines()[*text])["seconds"].get<double>();
  std::string lost = "none";
  for (size_t i = *rec; i < *text; ++i)
    if (is_event(engine.lines()[i], "error")) lost = OJson::parse(engine.lines()[i])["message"].get<std::string>();
  std::printf("%-22s %10.2f %12.2f %12.2f   %s\n", name, ran, recorded, ran - recorded, lost.c_str());
  engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 120, *text);
}

}  // namespace

int main(int argc, char** argv) {
  // `beeps [SECONDS]`: the beep train instead of tap-to-text timings.
  const bool beep_mode = argc > 1 && std::string(argv[1]) == "beeps";
  const double beep_seconds = beep_mode && argc > 2 ? std::max(5.0, std::atof(argv[2])) : 60.0;
  const int runs = !beep_mode && argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path exe = fs::path(QUIBBET_WINDOWS_BUILD) / "quibbet-engine.exe";
  if (!fs::exists(exe)) {
    std::printf("no %s: `make windows` builds it\n", exe.c_str());
    return 0;
  }
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("quibbet-bench-wine-" + std::to_string(rd()));
  fs::create_directories(dir / "hub");
  fs::create_directories(dir / "home");
  std::string wineserver = "/usr/bin/wineserver";
  if (access(wineserver.c_str(), X_OK) != 0) wineserver = "/usr/lib/wine/wineserver";
  bool server_up = false;
  int status = 0;
  try {
    PulseServer pulse;
    pulse.apply_env();
    XDisplayServer display;
    setenv("WINEPREFIX", (build_dir() + "/wine-prefix").c_str(), 1);
    setenv("WINEARCH", "win64", 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
    // Wine's servers stay in the background: they must not hold our pipes open.
    const std::vector<std::string> detached = {"/bin/sh", "-c", "exec \"$@\" </dev/null >/dev/null 2>&1", "sh"};
    auto run_detached = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), detached.begin(), detached.end());
      run_or_die(argv);
    };
    run_detached({wineserver, "-p"});
    server_up = true;
    const fs::path ready = fs::path(build_dir()) / "wine-prefix" / ".quibbet-ready";
    if (!fs::exists(ready)) {
      run_detached({"/usr/bin/wineboot", "-i"});
      std::ofstream(ready) << "booted\n";
    }
    run_detached({"/usr/bin/wine", "cmd", "/c", "exit"});  // starts the services, with no pipe of ours
    const std::string wav = pulse.speak(
        "The quarterly planning meeting moves to Thursday at four, please bring the budget notes.", "speech");
    const std::string fake = build_dir() + "/quibbet-fake-model";
    run_or_die({fake, "--vad", "speech", "--cache", (dir / "hub").string(), "--as", "vad", (dir / "vad.bin").string()});
    run_or_die({fake, "--size", "tiny", "--text", " The meeting moves to Thursday at four.", "--cache",
                (dir / "hub").string(), "--as", "tiny", (dir / "tiny.bin").string()});

    ChildProcess window({"/usr/bin/wine", QUIBBET_WINE_TEST_WINDOW, "Bench"});
    if (!window.wait_line([](const std::string& l) { return l == "focused"; }, 120))
      throw std::runtime_error("the Windows test window got no focus: " + window.err());

    const std::string train = beep_mode ? beep_train(dir, beep_seconds) : "";
    if (beep_mode)
      std::printf("%-22s %10s %12s %12s   %s\n", "engine", "taps (s)", "recorded (s)", "missing (s)", "error");
    std::vector<double> times[2];
    double to_ready[2] = {0, 0};
    for (int round = 0; round < 2; ++round)
      for (bool windows : {false, true}) {
        const fs::path hub = dir / "hub";
        std::vector<std::string> args = windows ? std::vector<std::string>{"/usr/bin/wine", exe.string()}
                                                : std::vector<std::string>{build_dir() + "/quibbet-engine"};
        args.push_back(R"({"model": "tiny", "language": "en"})");
        const double t0 = now_s();
        ChildProcess engine(args, {{"HF_HUB_CACHE", windows ? windows_path(hub) : hub.string()},
                                   {"HF_HOME", ""},
                                   {"HF_ENDPOINT", "http://127.0.0.1:9"},
                                   {"QUIBBET_AI_API", "http://127.0.0.1:9"},
                                   {"HOME", (dir / "home").string()}});
        if (!engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 300))
          throw std::runtime_error("the engine did not get ready: " + engine.err());
        to_ready[windows] = std::max(to_ready[windows], now_s() - t0);
        if (beep_mode) {
          beeps(engine, pulse, train, windows ? "Windows under wine" : "Linux");
          engine.write_line(R"({"cmd": "quit"})");
          engine.wait_exit(30);
          continue;
        }
        dictate(engine, pulse, wav, 1);  // warm-up
        const auto got = dictate(engine, pulse, wav, runs);
        times[windows].insert(times[windows].end(), got.begin(), got.end());
        engine.write_line(R"({"cmd": "quit"})");
        engine.wait_exit(30);
      }
    window.close_stdin();
    window.wait_exit(10);
    if (!beep_mode) {
      const double linux_ms = median(times[0]) * 1000, windows_ms = median(times[1]) * 1000;
      std::printf("tap to text, tiny model, %zu dictations per engine (median)\n", times[0].size());
      std::printf("%-22s %12s %12s\n", "engine", "latency (ms)", "ready (s)");
      std::printf("%-22s %12.1f %12.2f\n", "Linux", linux_ms, to_ready[0]);
      std::printf("%-22s %12.1f %12.2f\n", "Windows under wine", windows_ms, to_ready[1]);
      std::printf("ratio Windows/Linux: %.3f\n", windows_ms / linux_ms);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-wine: %s\n", e.what());
    status = 1;
  }
  if (server_up) {
    ChildProcess stop({wineserver, "-k"});
    stop.wait_exit(30);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
