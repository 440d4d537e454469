// One dictation through an engine process, as a person makes it: the talk key tapped, a clip played
// into the test microphone, some silence, the talk key tapped again; and what it cost.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_process.h"
#include "engine_runs.h"
#include "pulse/pulse_server.h"
#include "x11/x11_harness.h"

namespace quibbet::bench {

// The clip up to 50 ms after its last clearly sounding sample: espeak-ng ends its speech with a
// silence of its own, and the benchmark times the tap from the end of the speech.
inline std::vector<float> trimmed(std::vector<float> clip) {
  size_t end = clip.size();
  while (end > 0 && std::fabs(clip[end - 1]) < 0.01f) --end;
  clip.resize(std::min(clip.size(), end + 800));
  return clip;
}

// What a benchmark that dictates works in: a folder of its own with a Hugging Face cache (hub()) and
// a home (home()), removed at the end; a PulseAudio server that is this process's sound (its null
// sink is the engines' microphone); a private X display for the talk key.
class BenchRoom {
 public:
  explicit BenchRoom(const std::string& name) : dir(made(name)) { pulse.apply_env(); }
  ~BenchRoom() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchRoom(const BenchRoom&) = delete;
  BenchRoom& operator=(const BenchRoom&) = delete;

  std::string hub() const { return (dir / "hub").string(); }
  std::string home() const { return (dir / "home").string(); }

  const std::filesystem::path dir;
  testing::PulseServer pulse;
  testing::XDisplayServer display;

 private:
  static std::filesystem::path made(const std::string& name) {
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() / ("quibbet-bench-" + name + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir / "hub");
    std::filesystem::create_directories(dir / "home");
    return dir;
  }
};

struct Dictation {
  double latency = 0;  // seconds from the ending tap to the text event
  double seconds = 0;  // the recording's length as the text event gives it
  size_t levels = 0;   // level events between the recording's start and its text
  bool lost = false;   // an "Audio was lost" error
  double cpu = 0;      // the engine's CPU seconds from the first tap to the text
  std::string text;    // the text event's finished text
};

// `pause`: seconds of silence played after the clip, before the ending tap.
inline Dictation dictate(testing::ChildProcess& engine, const testing::PulseServer& pulse, const std::string& wav,
                         double pause = 0.0) {
  using testing::is_event;
  Dictation d;
  const size_t from = engine.lines().size();
  const double cpu0 = cpu_seconds(engine.pid());
  tap("Control_R");
  auto rec = engine.wait_line([](const std::string& l) { return is_event(l, "status", "recording"); }, 30, from);
  if (!rec) throw std::runtime_error("no recording");
  pulse.play_file(wav);
  if (pause > 0) pulse.play_silence(pause);
  const double t0 = now_s();
  tap("Control_R");
  auto text = engine.wait_line([](const std::string& l) { return is_event(l, "text"); }, 300, *rec);
  if (!text) throw std::runtime_error("no text: " + engine.err());
  d.latency = now_s() - t0;
  d.cpu = cpu_seconds(engine.pid()) - cpu0;
  const auto lines = engine.lines();
  for (size_t i = *rec; i < *text; ++i) {
    d.levels += is_event(lines[i], "level");
    d.lost = d.lost || lines[i].find("Audio was lost") != std::string::npos;
  }
  const testing::OJson event = testing::OJson::parse(lines[*text]);
  d.seconds = event["seconds"].get<double>();
  d.text = event["text"].get<std::string>();
  if (!engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 60, *text))
    throw std::runtime_error("no ready after the text");
  return d;
}

// The engine with a model from the benchmark's own Hugging Face cache folder, and no local AI.
inline std::unique_ptr<testing::ChildProcess> start_engine(const std::string& program, const std::string& settings,
                                                           const std::string& hub, const std::string& home,
                                                           std::map<std::string, std::string> env = {}) {
  env["HF_HUB_CACHE"] = hub;
  env["HF_ENDPOINT"] = "http://127.0.0.1:9";
  env["HOME"] = home;
  env["QUIBBET_AI_API"] = "http://127.0.0.1:9";
  auto engine = std::make_unique<testing::ChildProcess>(std::vector<std::string>{program, settings}, env);
  if (!engine->wait_line([](const std::string& l) { return testing::is_event(l, "status", "ready"); }, 300))
    throw std::runtime_error("the engine did not get ready: " + engine->err());
  return engine;
}

}  // namespace quibbet::bench
