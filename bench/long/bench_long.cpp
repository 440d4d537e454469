// A minute of dictation comes back about as fast as a few seconds of it.
//
// For each synthetic model (tiny, base) and a voice-activity model that hears speech where the audio
// is loud, the engine binary runs on a private X display and a PulseAudio null sink. It gets:
//   - about 60 s of espeak-ng speech, sentences of 4-8 s each followed by a pause of about a second,
//     tapped in and out with xdotool, the ending tap right after the last sentence;
//   - one sentence of about 4 s, the same way.
// Reported: tap -> `text` of the long dictation against a bare whisper_full call on the whole clip
// (same decoding parameters, in this process, one after each dictation so both see the same load) and
// against the short dictation's tap -> `text`; the short one against whisper_full on its clip; the
// `level` events per second of recording (31.25 when every block kept its level) and any blocks
// lost; the engine's CPU time over the long dictation (the pieces' work included); and the long
// dictation through the same engine told not to follow recordings (quibbet-engine-faulty with
// QUIBBET_TEST_NO_FOLLOWER), which transcribes everything after the tap: its latency and its CPU
// time, against which the pieces' and guesses' work is weighed.
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bare_whisper.h"
#include "dictation_run.h"
#include "engine/engine_process.h"
#include "engine_runs.h"
#include "minute_of_speech.h"
#include "pulse/pulse_server.h"
#include "x11/x11_harness.h"

using namespace quibbet::testing;
using namespace quibbet::bench;
namespace fs = std::filesystem;

namespace {

const char* const SHORT = "Please bring the budget notes and the hiring list to the meeting on Thursday.";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  quiet_bare_whisper();
  try {
    BenchRoom room("long");
    const fs::path& dir = room.dir;
    const PulseServer& pulse = room.pulse;
    // The tap comes as the speech ends: a pause there would let the engine's guess answer the tap.
    const std::vector<float> long_clip = minute_of_speech(dir.string());
    const std::vector<float> short_clip = trimmed(speech_samples(SHORT, dir.string(), "short"));
    const std::string long_wav = (dir / "long.wav").string(), short_wav = (dir / "short.wav").string();
    write_wav(long_wav, long_clip, 16000);
    write_wav(short_wav, short_clip, 16000);
    const std::string fake = build_dir() + "/quibbet-fake-model";
    run_or_die({fake, "--vad", "loudness", "--cache", (dir / "hub").string(), "--as", "vad", (dir / "vad.bin").string()});
    std::printf("long: %.1f s of audio, short: %.1f s; %d dictations of each per model\n", long_clip.size() / 16000.0,
                short_clip.size() / 16000.0, runs);
    std::printf("%-6s %11s %10s %7s | %11s %9s %10s %7s | %9s %5s %8s | %10s %7s | %9s %7s\n", "model", "long (ms)",
                "bare (ms)", "ratio", "short (ms)", "long/sh", "bare (ms)", "ratio", "levels/s", "lost", "CPU (s)",
                "whole (ms)", "ratio", "whole CPU", "ratio");
    for (const std::string size : {"tiny", "base"}) {
      const fs::path model = dir / (size + ".bin");
      run_or_die({fake, "--size", size, "--text", " The meeting moves to Thursday at four.", "--cache",
                  (dir / "hub").string(), "--as", size, model.string()});
      whisper_context* bare_ctx = load_bare(model.string());
      bare_whisper(bare_ctx, short_clip);  // warm-up, as the engine's own at start-up
      const std::string settings = "{\"model\": \"" + size + "\", \"language\": \"en\"}";
      // One engine at a time: every engine on the display hears the talk key.
      std::vector<double> long_ms, bare_long, short_ms, bare_short, rate, cpu, whole_ms, whole_cpu;
      bool lost = false;
      {
        const auto engine = start_engine(build_dir() + "/quibbet-engine", settings, room.hub(), room.home());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int i = 0; i < runs; ++i) {
          const Dictation l = dictate(*engine, pulse, long_wav);
          long_ms.push_back(l.latency * 1000);
          rate.push_back(static_cast<double>(l.levels) / l.seconds);
          cpu.push_back(l.cpu);
          lost = lost || l.lost;
          bare_long.push_back(bare_whisper(bare_ctx, long_clip) * 1000);
          const Dictation s = dictate(*engine, pulse, short_wav);
          short_ms.push_back(s.latency * 1000);
          lost = lost || s.lost;
          bare_short.push_back(bare_whisper(bare_ctx, short_clip) * 1000);
        }
        engine->write_line("{\"cmd\": \"quit\"}");
        engine->wait_exit(10);
      }
      {
        // The same engine without following the recording: everything is transcribed after the tap.
        const auto whole = start_engine(build_dir() + "/quibbet-engine-faulty", settings, room.hub(), room.home(),
                                        {{"QUIBBET_TEST_NO_FOLLOWER", "1"}});
        for (int i = 0; i < runs; ++i) {
          const Dictation w = dictate(*whole, pulse, long_wav);
          whole_ms.push_back(w.latency * 1000);
          whole_cpu.push_back(w.cpu);
        }
        whole->write_line("{\"cmd\": \"quit\"}");
        whole->wait_exit(10);
      }
      whisper_free(bare_ctx);
      const double lm = median(long_ms), lb = median(bare_long), sm = median(short_ms), sb = median(bare_short),
                   wm = median(whole_ms);
      const double cm = median(cpu), cw = median(whole_cpu);
      std::printf("%-6s %11.1f %10.1f %7.3f | %11.1f %9.3f %10.1f %7.3f | %9.2f %5s %8.1f | %10.1f %7.3f | %9.1f %7.3f\n",
                  size.c_str(), lm, lb, lm / lb, sm, lm / sm, sb, sm / sb, median(rate), lost ? "yes" : "no", cm, wm,
                  lm / wm, cw, cm / cw);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-long: %s\n", e.what());
    return 1;
  }
  return 0;
}
