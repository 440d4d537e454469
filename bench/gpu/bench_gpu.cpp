// Loading ggml's back-ends as modules at run time against linking them in, in one run:
//
// 1. Three engine binaries on the CPU, each started BENCH_RUNS times in turn (so that all see the
//    same load), each start timed to "ready" and then given one dictation, timed from the ending tap
//    to the `text` event; resident memory after the dictation:
//      static   the static, CPU-only build (the baseline, argv[1]);
//      modules  this build, with the Vulkan module beside it and no GPU device (Mesa's software
//               device is no GPU to ggml unless GGML_VK_VISIBLE_DEVICES names it, so the engine's
//               probe of the Vulkan loader leaves the module unloaded);
//      cpu-only this build's engine copied beside the CPU module alone.
// 2. The encoder's time for one 30-s window on the software Vulkan device against the CPU, from
//    whisper.cpp's own timings (a real GPU would be the other way round).
//
// usage: quibbet-bench-gpu STATIC-ENGINE [RUNS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <ggml-backend.h>
#include <whisper.h>

#include "audio/whisper_recogniser.h"
#include "engine/engine_process.h"
#include "engine_runs.h"
#include "pulse/pulse_server.h"
#include "whisper/fake_model.h"
#include "x11/x11_harness.h"

using namespace quibbet::testing;
using quibbet::bench::median;
using quibbet::bench::now_s;
using quibbet::bench::run_or_die;
using quibbet::bench::tap;
namespace fs = std::filesystem;

namespace {

struct Variant {
  std::string name;
  std::string program;
  std::vector<double> ready, latency, rss_mb;
  std::string device;
};

void one_run(Variant& v, const fs::path& dir, const PulseServer& pulse, const std::string& wav) {
  const double t0 = now_s();
  ChildProcess engine({v.program, R"({"model": "tiny", "language": "en"})"},
                      {{"HF_HUB_CACHE", (dir / "hub").string()},
                       {"HF_ENDPOINT", "http://127.0.0.1:9"},
                       {"HOME", (dir / "home").string()},
                       {"QUIBBET_AI_API", "http://127.0.0.1:9"}});
  const auto ready = engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 300);
  if (!ready) throw std::runtime_error(v.name + ": the engine did not get ready: " + engine.err());
  v.ready.push_back(now_s() - t0);
  v.device = OJson::parse(engine.lines()[*ready]).value("detail", "?");

  tap("Control_R");
  const auto rec = engine.wait_line([](const std::string& l) { return is_event(l, "status", "recording"); }, 30, *ready);
  if (!rec) throw std::runtime_error(v.name + ": no recording");
  pulse.play_file(wav);
  const double t1 = now_s();
  tap("Control_R");
  const auto text = engine.wait_line([](const std::string& l) { return is_event(l, "text"); }, 120, *rec);
  if (!text) throw std::runtime_error(v.name + ": no text: " + engine.err());
  v.latency.push_back(now_s() - t1);
  engine.wait_line([](const std::string& l) { return is_event(l, "status", "ready"); }, 60, *text);
  v.rss_mb.push_back(resident_kb(engine.pid()) / 1024.0);
  engine.write_line(R"({"cmd": "quit"})");
  engine.wait_exit(10);
}

// whisper.cpp's encoder time for one window (median of `reps` after one untimed run).
double encoder_seconds(whisper_context* ctx, const std::vector<float>& audio, int reps) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.language = "en";
  p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.max_tokens = 1;  // the encoder is what is timed; keep the decoder short
  p.single_segment = true;
  p.temperature_inc = 0;
  std::vector<double> times;
  for (int r = 0; r <= reps; ++r) {
    whisper_reset_timings(ctx);
    if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0)
      throw std::runtime_error("whisper_full failed");
    if (r > 0) times.push_back(whisper_get_timings(ctx)->encode_ms / 1000.0);
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quibbet-bench-gpu STATIC-ENGINE [RUNS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("quibbet-bench-gpu-" + std::to_string(rd()));
  fs::create_directories(dir / "hub");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "cpu-only");
  try {
    const std::string fake = build_dir() + "/quibbet-fake-model";
    run_or_die({fake, "--size", "tiny", "--text", " The meeting moves to Thursday at four.", "--cache",
                (dir / "hub").string(), "--as", "tiny", (dir / "tiny.bin").string()});
    run_or_die({fake, "--vad", "speech", "--cache", (dir / "hub").string(), "--as", "vad", (dir / "vad.bin").string()});
    for (const char* file : {"quibbet-engine", "libggml-cpu.so"})
      fs::copy_file(fs::path(build_dir()) / file, dir / "cpu-only" / file);

    std::vector<Variant> variants(3);
    variants[0].name = "static", variants[0].program = argv[1];
    variants[1].name = "modules", variants[1].program = build_dir() + "/quibbet-engine";
    variants[2].name = "cpu-only", variants[2].program = (dir / "cpu-only" / "quibbet-engine").string();
    {
      PulseServer pulse;
      pulse.apply_env();
      XDisplayServer display;
      const std::string wav = pulse.speak("The meeting moves to Thursday at four, bring the notes.", "speech");
      for (int r = 0; r < runs; ++r)
        for (size_t i = 0; i < variants.size(); ++i) {
          // Rotate who goes first, so that no variant always follows the same one.
          one_run(variants[(i + static_cast<size_t>(r)) % variants.size()], dir, pulse, wav);
        }
    }
    const Variant& base = variants[0];
    std::printf("engine on the CPU, tiny model, %d starts and dictations each, medians\n", runs);
    std::printf("%-9s %-7s %10s %7s %11s %7s %9s %9s\n", "engine", "device", "ready (s)", "ratio", "tap->text", "ratio",
                "RSS (MB)", "over");
    for (const Variant& v : variants)
      std::printf("%-9s %-7s %10.3f %7.3f %9.1fms %7.3f %9.1f %+9.1f\n", v.name.c_str(), v.device.c_str(),
                  median(v.ready), median(v.ready) / median(base.ready), median(v.latency) * 1000,
                  median(v.latency) / median(base.latency), median(v.rss_mb), median(v.rss_mb) - median(base.rss_mb));
    std::printf("Vulkan module beside the engine and no GPU device, over the CPU-only engine: %+.1f MB\n",
                median(variants[1].rss_mb) - median(variants[2].rss_mb));

    // 2. The encoder, in this process: the software Vulkan device made visible to ggml.
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    quibbet::load_ggml_backends();
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) && !ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU))
      throw std::runtime_error("no Vulkan device for the encoder comparison (is mesa-vulkan-drivers installed?)");
    FakeWhisperModel m;
    m.scripted = false;
    write_fake_whisper_model((dir / "random.bin").string(), m);
    std::vector<float> audio(16000 * 30);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (auto& x : audio) x = u(rng);
    double seconds[2] = {0, 0};
    for (int gpu = 0; gpu < 2; ++gpu) {
      whisper_context_params cp = whisper_context_default_params();
      cp.use_gpu = gpu == 1;
      whisper_context* ctx = whisper_init_from_file_with_params((dir / "random.bin").string().c_str(), cp);
      if (!ctx) throw std::runtime_error("could not load the model");
      seconds[gpu] = encoder_seconds(ctx, audio, gpu ? 2 : 3);
      whisper_free(ctx);
    }
    std::printf("encoder, tiny, one 30-s window: CPU %.3f s, software Vulkan device %.3f s, ratio %.1f\n", seconds[0],
                seconds[1], seconds[1] / seconds[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-gpu: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
