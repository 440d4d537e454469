// Where to cut a recording for a recogniser whose cost follows the audio's length (Parakeet TDT 0.6B,
// random f16 weights of the real shape: the real cost, nothing heard): at every pause after a second
// of speech (CutRules::at_every_pause, what the engine does for Parakeet) or after ten seconds of
// speech (the rules for Whisper, whose every piece pays a whole 30-s window).
//
// On a private X display and a PulseAudio null sink, with a voice-activity model that hears speech
// where the audio is loud, quibbet-engine-faulty runs the model as the engine does, and again told to
// cut by Whisper's rules (QUIBBET_TEST_WINDOW_CUTS); in each round one engine after the other, each
// given:
//   - a minute of dictation (minute_of_speech.h) tapped as its last sentence ends ("at once");
//   - the same tapped after a pause of 1 s ("after a pause");
//   - one sentence of a few seconds tapped at once (what a long dictation is weighed against).
// Reported, medians of the rounds: tap -> `text` of each, which is the work left at the tap; the
// engine's CPU seconds over each minute (the pieces' and the stopped guesses' work included).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "basics.h"
#include "dictation_run.h"
#include "engine/engine_process.h"
#include "engine_runs.h"
#include "minute_of_speech.h"
#include "pulse/pulse_server.h"
#include "whisper/fake_parakeet.h"
#include "x11/x11_harness.h"

using namespace quibbet::testing;
using namespace quibbet::bench;
namespace fs = std::filesystem;

namespace {

const char* const SHORT = "Please send the quarterly report to the whole team before Friday.";

struct Figures {
  std::vector<double> at_once, at_once_cpu, after_pause, after_pause_cpu, short_ms;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quibbet-bench-pauses MODELS_DIR [ROUNDS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  try {
    fs::create_directories(argv[1]);
    const fs::path model =
        made_once(fs::path(argv[1]) / "parakeet-tdt-0.6b-random-f16.bin", [](const std::string& part) {
          write_random_parakeet_model(part, ParakeetShape{}, "f16");
        });
    BenchRoom room("pauses");
    const fs::path& dir = room.dir;
    const std::vector<float> minute = minute_of_speech(dir.string());
    const std::vector<float> sentence = trimmed(speech_samples(SHORT, dir.string(), "short"));
    const std::string minute_wav = (dir / "minute.wav").string(), short_wav = (dir / "short.wav").string();
    write_wav(minute_wav, minute, 16000);
    write_wav(short_wav, sentence, 16000);
    run_or_die({build_dir() + "/quibbet-fake-model", "--vad", "loudness", "--cache", room.hub(), "--as", "vad",
                (dir / "vad.bin").string()});
    std::printf("minute: %.1f s of audio, sentence: %.1f s; %d rounds; %u hardware threads\n", minute.size() / 16000.0,
                sentence.size() / 16000.0, rounds, std::thread::hardware_concurrency());

    const std::string settings = "{\"model\": \"" + model.string() + "\", \"language\": \"en\"}";
    const char* const rules[] = {"every pause", "ten seconds"};
    std::map<std::string, Figures> figures;
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 2; ++i) {
        // One engine at a time: every engine on the display hears the talk key. The order alternates
        // from round to round, so that neither rule always meets the machine warmer.
        const std::string rule = rules[(i + round) % 2];
        std::map<std::string, std::string> env;
        if (rule == "ten seconds") env["QUIBBET_TEST_WINDOW_CUTS"] = "1";
        const auto engine = start_engine(build_dir() + "/quibbet-engine-faulty", settings, room.hub(), room.home(), env);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // its key hook settles after "ready"
        Figures& f = figures[rule];
        const Dictation once = dictate(*engine, room.pulse, minute_wav);
        f.at_once.push_back(once.latency * 1000);
        f.at_once_cpu.push_back(once.cpu);
        const Dictation paused = dictate(*engine, room.pulse, minute_wav, 1.0);
        f.after_pause.push_back(paused.latency * 1000);
        f.after_pause_cpu.push_back(paused.cpu);
        f.short_ms.push_back(dictate(*engine, room.pulse, short_wav).latency * 1000);
        engine->write_line("{\"cmd\": \"quit\"}");
        engine->wait_exit(30);
        std::printf("round %d, %s: at once %.0f ms (%.1f CPU-s), after a pause %.0f ms (%.1f CPU-s), sentence %.0f ms\n",
                    round + 1, rule.c_str(), f.at_once.back(), f.at_once_cpu.back(), f.after_pause.back(),
                    f.after_pause_cpu.back(), f.short_ms.back());
      }
    }
    std::printf("%-12s | %14s %8s | %14s %8s | %12s | %9s %9s\n", "cut", "at once (ms)", "CPU (s)",
                "after pause", "CPU (s)", "sentence", "once/sent", "paus/sent");
    for (const char* rule : rules) {
      const Figures& f = figures[rule];
      const double s = median(f.short_ms);
      std::printf("%-12s | %14.0f %8.1f | %14.0f %8.1f | %12.0f | %9.2f %9.2f\n", rule, median(f.at_once),
                  median(f.at_once_cpu), median(f.after_pause), median(f.after_pause_cpu), s, median(f.at_once) / s,
                  median(f.after_pause) / s);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-pauses: %s\n", e.what());
    return 1;
  }
  return 0;
}
