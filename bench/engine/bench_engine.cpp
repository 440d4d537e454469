// The engine end to end against a bare whisper.cpp call, measured side by side in one run.
//
// For each synthetic model (tiny, base): the engine binary runs on a private X display and a
// PulseAudio null sink; a dictation of the same speech is tapped in and out with xdotool, and the
// time from the ending tap to the `text` event is set against whisper_full on the same audio with the
// same parameters (beam 5, English, no context, Silero VAD), in this process. Also: time to "ready",
// the engine's CPU use over 10 idle seconds, and its resident memory against the model's size.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "engine/engine_process.h"
#include "pulse/pulse_server.h"
#include "whisper.h"
#include "x11/x11_harness.h"

using namespace quibbet::testing;
namespace fs = std::filesystem;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run_or_die(const std::vector<std::string>& argv) {
  ChildProcess p(argv);
  if (p.wait_exit(300) != 0) throw std::runtime_error(argv[0] + " failed: " + p.err());
}

// 16 kHz mono float samples of a 16-bit PCM WAV (resampled with sox first).
std::vector<float> load_16k(const std::string& wav, const fs::path& dir) {
  const std::string out = (dir / "speech16k.raw").string();
  run_or_die({"/usr/bin/sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", out});
  std::ifstream in(out, std::ios::binary);
  std::vector<float> samples;
  int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s / 32768.0f);
  return samples;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void tap(const std::string& keysym) {
  xdotool({"keydown", xdotool_key(keycode(keysym))});
  xdotool({"keyup", xdotool_key(keycode(keysym))});
}

double bare_whisper(const std::string& model, const std::string& vad, const std::vector<float>& audio, int runs) {
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cp);
  if (!ctx) throw std::runtime_error("whisper could not load " + model);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.n_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    p.language = "en";
    p.beam_search.beam_size = 5;
    p.no_context = true;
    p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
    p.vad = true;
    p.vad_model_path = vad.c_str();
    p.vad_params = whisper_vad_default_params();
    const double t0 = now_s();
    if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0) throw std::runtime_error("whisper_full failed");
    std::string text;
    for (int s = 0; s < whisper_full_n_segments(ctx); ++s) text += whisper_full_get_segment_text(ctx, s);
    times.push_back(now_s() - t0);
  }
  whisper_free(ctx);
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("quibbet-bench-" + std::to_string(rd()));
  fs::create_directories(dir / "hub");
  fs::create_directories(dir / "home");
  try {
    PulseServer pulse;
    pulse.apply_env();
    XDisplayServer display;
    const std::string wav = pulse.speak(
        "The quarterly planning meeting moves to Thursday at four, please bring the budget notes.", "speech");
    const std::vector<float> audio = load_16k(wav, dir);
    const std::string fake = build_dir() + "/quibbet-fake-model";
    run_or_die({fake, "--vad", "speech", "--cache", (dir / "hub").string(), "--as", "vad", (dir / "vad.bin").string()});
    std::printf("speech: %.2f s of audio, %d dictations per model\n", audio.size() / 16000.0, runs);
    std::printf("%-6s %12s %14s %14s %8s %10s %12s %12s\n", "model", "ready (s)", "engine (ms)", "bare (ms)",
                "ratio", "idle CPU", "RSS (MB)", "model (MB)");
    for (const std::string size : {"tiny", "base"}) {
      const fs::path model = dir / (size + ".bin");
      run_or_die({fake, "--size", size, "--text", " The meeting moves to Thursday at four.", "--cache",
                  (dir / "hub").string(), "--as", size, model.string()});
      const double bare = bare_whisper(model.string(), (dir / "vad.bin").string(), audio, runs);

      const double t_start = now_s();
      ChildProcess engine({build_dir() + "/quibbet-engine", "{\"model\": \"" + size + "\"}"},
                          {{"HF_HUB_CACHE", (dir / "hub").string()},
                           {"HF_ENDPOINT", "http://127.0.0.1:9"},
                           {"HOME", (dir / "home").string()},
                           {"QUIBBET_AI_API", "http://127.0.0.1:9"}});
      auto ready = engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 300);
      if (!ready) throw std::runtime_error("the engine did not get ready: " + engine.err());
      const double to_ready = now_s() - t_start;

      // Idle: no polling loops, so no CPU while nothing happens.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double cpu0 = cpu_seconds(engine.pid());
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const double idle_cpu = (cpu_seconds(engine.pid()) - cpu0) / 10.0 * 100.0;

      std::vector<double> latencies;
      size_t at = engine.lines().size();
      for (int i = 0; i < runs; ++i) {
        tap("Control_R");
        auto rec = engine.wait_line([](const std::string& l) { return is_event(l, "status", "recording"); }, 30, at);
        if (!rec) throw std::runtime_error("no recording");
        pulse.play_file(wav);
        const double t0 = now_s();
        tap("Control_R");
        auto text = engine.wait_line([](const std::string& l) { return is_event(l, "text"); }, 120, *rec);
        if (!text) throw std::runtime_error("no text: " + engine.err());
        latencies.push_back(now_s() - t0);
        auto done = engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 60, *text);
        at = done ? *done + 1 : engine.lines().size();
      }
      const double rss = rss_kb(engine.pid()) / 1024.0;
      const double model_mb = static_cast<double>(fs::file_size(model)) / (1024.0 * 1024.0);
      const double lat = median(latencies);
      std::printf("%-6s %12.2f %14.1f %14.1f %8.3f %9.2f%% %12.1f %12.1f\n", size.c_str(), to_ready, lat * 1000,
                  bare * 1000, lat / bare, idle_cpu, rss, model_mb);
      engine.write_line("{\"cmd\": \"quit\"}");
      engine.wait_exit(10);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-engine: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
