// Transcription through our recogniser (load_whisper + Recogniser::transcribe with a dictation's
// options) against a bare whisper_full call with the same parameters, in the same run, on the same
// audio and the same synthetic models. Rounds alternate which path goes first and the median counts,
// so the ratio holds on a busy machine even when the absolute times do not. The voice-activity filter
// is compared on its own (ours runs it on one thread, whisper_full's built-in one on several).
//
// usage: bench_recogniser WORKDIR AUDIO.f32...   (16 kHz mono 32-bit float, raw)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <whisper.h>

#include "audio/whisper_recogniser.h"
#include "basics.h"
#include "dictation_params.h"
#include "whisper/fake_model.h"

namespace {

using namespace quibbet;
using quibbet::bench::median;
using quibbet::bench::read_audio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_recogniser WORKDIR AUDIO.f32...\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  whisper_log_set(quiet, nullptr);
  ggml_log_set(quiet, nullptr);
  load_ggml_backends();
  const fs::path work = argv[1];
  std::vector<std::pair<std::string, std::vector<float>>> audios;
  for (int i = 2; i < argc; ++i) audios.emplace_back(fs::path(argv[i]).stem().string(), read_audio(argv[i]));

  const fs::path vad = work / "speech.vad";
  testing::write_fake_vad_model(vad, true);
  const int reps = 5;
  std::printf("recogniser: our transcribe vs bare whisper_full, same parameters (beam 5, language en), median and fastest of %d, seconds\n", reps);
  std::printf("%-5s %-6s %9s %9s %7s %9s %9s %7s\n", "model", "audio", "ours med", "bare med", "ratio", "ours min",
              "bare min", "ratio");

  // The voice-activity filter alone on the first second of the first recording: whisper.cpp's own
  // thread count for it (what whisper_full's built-in filter uses) against the one thread ours uses.
  {
    const std::vector<float> second(audios.front().second.begin(),
                                    audios.front().second.begin() + std::min<size_t>(16000, audios.front().second.size()));
    const auto time_vad = [&](int threads) {
      whisper_vad_context_params vp = whisper_vad_default_context_params();
      if (threads > 0) vp.n_threads = threads;
      vp.use_gpu = false;
      whisper_vad_context* v = whisper_vad_init_from_file_with_params(vad.string().c_str(), vp);
      if (!v) throw std::runtime_error("VAD load failed");
      std::vector<double> times;
      for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        whisper_vad_free_segments(whisper_vad_segments_from_samples(v, whisper_vad_default_params(), second.data(),
                                                                    static_cast<int>(second.size())));
        times.push_back(seconds_since(t0));
      }
      whisper_vad_free(v);
      return median(times);
    };
    const double one = time_vad(1);
    const double library = time_vad(0);
    std::printf("vad 1 s of audio: ours (1 thread) %.4f s, whisper.cpp default (%d threads) %.4f s, ratio %.3f\n", one,
                whisper_vad_default_context_params().n_threads, library, one / library);
  }

  // QUIBBET_BENCH_SIZES=tiny,base,small measures other model sizes (the first settings file's choice).
  std::vector<std::string> sizes = {"tiny", "base"};
  if (const char* wanted = std::getenv("QUIBBET_BENCH_SIZES")) {
    sizes.clear();
    std::string list = wanted;
    for (size_t at = 0; at <= list.size();) {
      size_t comma = std::min(list.find(',', at), list.size());
      if (comma > at) sizes.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  for (const std::string& size_name : sizes) {
    const char* size = size_name.c_str();
    testing::FakeWhisperModel m;
    m.size = size;
    m.tokens = testing::split_text(" Please send the quarterly report to the whole team before Friday.");
    const fs::path model = work / (std::string(size) + ".bin");
    testing::write_fake_whisper_model(model, m);

    auto t = Clock::now();
    LoadedModel ours = load_whisper(model, vad);
    const double load_ours = seconds_since(t);
    whisper_log_set(quiet, nullptr);  // loading set the recogniser's own, which names the bare call's stops
    ggml_log_set(quiet, nullptr);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    t = Clock::now();
    whisper_context* bare = whisper_init_from_file_with_params(model.string().c_str(), cp);
    const double load_bare = seconds_since(t);
    if (!bare) throw std::runtime_error("bare load failed");

    for (const auto& [name, audio] : audios) {
      TranscribeOptions o;
      o.language = "en";
      o.condition_on_previous_text = false;
      o.beam_size = 5;
      const whisper_full_params p = bench::dictation_params();

      std::vector<double> ours_s, bare_s;
      std::string ours_text, bare_text;
      for (int r = 0; r <= reps; ++r) {  // round 0 warms both paths up and is not counted
        double a = 0, b = 0;
        Transcription tr;
        const auto run_ours = [&] {
          const auto t0 = Clock::now();
          tr = ours.model->transcribe(audio, o);
          a = seconds_since(t0);
        };
        const auto run_bare = [&] {
          const auto t0 = Clock::now();
          if (whisper_full(bare, p, audio.data(), static_cast<int>(audio.size())) != 0) throw std::runtime_error("bare failed");
          b = seconds_since(t0);
        };
        if (r % 2) {  // alternate which path goes first
          run_bare();
          run_ours();
        } else {
          run_ours();
          run_bare();
        }
        if (r == 0) {
          for (const auto& seg : tr.segments) ours_text += seg.text;
          for (int i = 0; i < whisper_full_n_segments(bare); ++i) bare_text += whisper_full_get_segment_text(bare, i);
          continue;
        }
        ours_s.push_back(a);
        bare_s.push_back(b);
      }
      // The fastest run is the one least disturbed by other programs: its ratio is the steadier one.
      const double mo = median(ours_s), mb = median(bare_s);
      const double fo = *std::min_element(ours_s.begin(), ours_s.end()), fb = *std::min_element(bare_s.begin(), bare_s.end());
      std::printf("%-5s %-6s %9.3f %9.3f %7.3f %9.3f %9.3f %7.3f%s\n", size, name.c_str(), mo, mb, mo / mb, fo, fb, fo / fb,
                  ours_text == bare_text ? "" : "  (texts differ!)");
    }

    // Encoder cost of one 30-s window, from whisper's own timings of a single-window run.
    whisper_reset_timings(bare);
    whisper_full_params p = bench::dictation_params();
    whisper_full(bare, p, audios.back().second.data(), static_cast<int>(audios.back().second.size()));
    const double encode_s = whisper_get_timings(bare)->encode_ms / 1000.0;
    std::printf("%-5s load: ours %.3f s (with warm-up pass), bare %.3f s; encoder per 30-s window %.3f s\n", size,
                load_ours, load_bare, encode_s);

    // A stop asked for while the encoder runs: the time from setting the flag to the call's return.
    // Ours lets ggml see the flag between graph nodes; the bare call has whisper.cpp's own checks
    // only (between the encoder's stages and the decoder's steps).
    for (const double into : {0.25, 0.6}) {
      const std::vector<float>& audio = audios.front().second;
      std::vector<double> ours_s, bare_s;
      const auto stopped_after = [&](const std::function<void(const std::atomic<bool>&)>& run) {
        std::atomic<bool> stop{false};
        Clock::time_point asked;
        std::thread stopper([&] {
          std::this_thread::sleep_for(std::chrono::duration<double>(into * encode_s));
          asked = Clock::now();
          stop = true;
        });
        run(stop);
        const Clock::time_point returned = Clock::now();
        stopper.join();
        return std::max(0.0, std::chrono::duration<double>(returned - asked).count());
      };
      for (int r = 0; r < reps; ++r) {
        ours_s.push_back(stopped_after([&](const std::atomic<bool>& stop) {
          TranscribeOptions o;
          o.language = "en";
          o.condition_on_previous_text = false;
          o.beam_size = 5;
          o.abort = &stop;
          try {
            ours.model->transcribe(audio, o);
          } catch (const std::exception&) {
          }
        }));
        bare_s.push_back(stopped_after([&](const std::atomic<bool>& stop) {
          whisper_full_params sp = bench::dictation_params();
          sp.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
          sp.abort_callback_user_data = const_cast<std::atomic<bool>*>(&stop);
          whisper_full(bare, sp, audio.data(), static_cast<int>(audio.size()));
        }));
      }
      std::printf("%-5s stop %.0f%% into the encoder: flag to return, median of %d: ours %.3f s, bare %.3f s, ratio %.3f\n",
                  size, into * 100, reps, median(ours_s), median(bare_s), median(ours_s) / std::max(1e-6, median(bare_s)));
    }
    whisper_free(bare);
    std::fflush(stdout);
  }
  return 0;
}
