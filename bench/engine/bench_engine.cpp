// The engine end to end against a bare whisper.cpp call, measured side by side in one run.
//
// For each synthetic model (tiny, base): the engine binary runs on a private X display and a
// PulseAudio null sink; a dictation of the same speech is tapped in and out with xdotool, and the
// time from the ending tap to the `text` event is set against whisper_full on the same speech with
// the same decoding parameters (beam 5, no context, every core; English, or with the setting "auto"
// the language detected first), in this process, one bare call after each dictation so that both
// see the same load. The bare call gets the spoken clip alone,
// as a caller that cut the speech out itself would; the engine's figure includes everything it does
// after the tap: stopping the recorder, finding the speech, transcribing, finishing and writing.
// Also: time to "ready", the engine's CPU use over 10 idle seconds, and its resident memory against
// the model's size and against a bare process that loads the model and transcribes the same clip.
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

#include "bare_whisper.h"
#include "dictation_run.h"
#include "engine/engine_process.h"
#include "engine_runs.h"
#include "pulse/pulse_server.h"
#include "ggml-backend.h"
#include "whisper.h"
#include "x11/x11_harness.h"

using namespace quibbet::testing;
using quibbet::bench::bare_whisper;
using quibbet::bench::BenchRoom;
using quibbet::bench::quiet_bare_whisper;
using quibbet::bench::cpu_seconds;
using quibbet::bench::load_bare;
using quibbet::bench::median;
using quibbet::bench::now_s;
using quibbet::bench::run_or_die;
using quibbet::bench::tap;
namespace fs = std::filesystem;

namespace {

// 16 kHz mono float samples of a 16-bit PCM WAV (resampled with sox first).
std::vector<float> load_16k(const std::string& wav, const fs::path& dir) {
  const std::string out = (dir / "speech16k.raw").string();
  run_or_die(
      {"/usr/bin/sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", out});
  std::ifstream in(out, std::ios::binary);
  std::vector<float> samples;
  int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s / 32768.0f);
  return samples;
}

std::vector<float> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

// `--bare-rss MODEL AUDIO.f32`: a process that does nothing but load the model and transcribe the clip
// twice, printing its resident memory in kB: the floor that whisper.cpp itself sets.
int bare_rss(const std::string& model, const std::string& audio_path) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  const std::vector<float> audio = read_raw(audio_path);
  whisper_context* ctx = load_bare(model);
  bare_whisper(ctx, audio);
  bare_whisper(ctx, audio);
  std::printf("%ld\n", resident_kb(getpid()));
  whisper_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quiet_bare_whisper();
  if (argc == 4 && std::string(argv[1]) == "--bare-rss") return bare_rss(argv[2], argv[3]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  try {
    BenchRoom room("engine");
    const fs::path& dir = room.dir;
    const PulseServer& pulse = room.pulse;
    const std::string wav = pulse.speak(
        "The quarterly planning meeting moves to Thursday at four, please bring the budget notes.", "speech");
    const std::vector<float> audio = load_16k(wav, dir);
    const std::string audio_f32 = (dir / "speech.f32").string();
    std::ofstream(audio_f32, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()),
               static_cast<std::streamsize>(audio.size() * sizeof(float)));
    const std::string fake = build_dir() + "/quibbet-fake-model";
    run_or_die({fake, "--vad", "speech", "--cache", (dir / "hub").string(), "--as", "vad",
                (dir / "vad.bin").string()});
    std::printf("speech: %.2f s of audio, %d dictations per model\n", audio.size() / 16000.0, runs);
    std::printf("%-11s %10s %12s %10s %7s %9s %9s %9s %9s %7s\n", "model", "ready (s)", "engine (ms)",
                "bare (ms)", "ratio", "idle CPU", "RSS (MB)", "bare RSS", "model", "over");
    for (const std::string size : {"tiny", "base"})
      for (const std::string language : {"en", "auto"}) {
        const fs::path model = dir / (size + ".bin");
        if (!fs::exists(model))
          run_or_die({fake, "--size", size, "--text", " The meeting moves to Thursday at four.", "--cache",
                      (dir / "hub").string(), "--as", size, model.string()});
        whisper_context* bare_ctx = load_bare(model.string());
        bare_whisper(bare_ctx, audio, language.c_str());  // warm-up, as the engine's own at start-up
        std::vector<double> bare_times;

        const double t_start = now_s();
        ChildProcess engine({build_dir() + "/quibbet-engine",
                             "{\"model\": \"" + size + "\", \"language\": \"" + language + "\"}"},
                            {{"HF_HUB_CACHE", (dir / "hub").string()},
                             {"HF_ENDPOINT", "http://127.0.0.1:9"},
                             {"HOME", (dir / "home").string()},
                             {"QUIBBET_AI_API", "http://127.0.0.1:9"}});
        auto ready =
            engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 300);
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
          auto rec = engine.wait_line([](const std::string& l) { return is_event(l, "status", "recording"); },
                                      30, at);
          if (!rec) throw std::runtime_error("no recording");
          pulse.play_file(wav);
          const double t0 = now_s();
          tap("Control_R");
          auto text = engine.wait_line([](const std::string& l) { return is_event(l, "text"); }, 120, *rec);
          if (!text) throw std::runtime_error("no text: " + engine.err());
          latencies.push_back(now_s() - t0);
          auto done = engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); },
                                       60, *text);
          at = done ? *done + 1 : engine.lines().size();
          bare_times.push_back(bare_whisper(bare_ctx, audio, language.c_str()));
        }
        whisper_free(bare_ctx);
        const double bare = median(bare_times);
        const double rss = resident_kb(engine.pid()) / 1024.0;
        ChildProcess floor(
            {fs::read_symlink("/proc/self/exe").string(), "--bare-rss", model.string(), audio_f32});
        const auto printed = floor.wait_line([](const std::string&) { return true; }, 300);
        if (!printed || floor.wait_exit(30) != 0)
          throw std::runtime_error("bare RSS run failed: " + floor.err());
        const double bare_rss_mb = std::stod(floor.lines()[*printed]) / 1024.0;
        const double model_mb = static_cast<double>(fs::file_size(model)) / (1024.0 * 1024.0);
        const double lat = median(latencies);
        // "over": the engine's memory above the model's size, in MB.
        std::printf("%-11s %10.2f %12.1f %10.1f %7.3f %8.2f%% %9.1f %9.1f %9.1f %7.1f\n",
                    (size + " " + language).c_str(), to_ready, lat * 1000, bare * 1000, lat / bare, idle_cpu,
                    rss, bare_rss_mb, model_mb, rss - model_mb);
        engine.write_line("{\"cmd\": \"quit\"}");
        engine.wait_exit(10);
      }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-engine: %s\n", e.what());
    return 1;
  }
  return 0;
}
