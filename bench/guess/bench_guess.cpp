// The words ready at the tap: a dictation whose speaker stops talking a moment before tapping.
//
// On a private X display and a PulseAudio null sink, with a voice-activity model that hears speech
// where the audio is loud, for each synthetic model (tiny, base):
//   - tap -> `text` of one sentence of about 4.5 s, the ending tap 0.1 s after the speech ends (no
//     time for a guess) and 1.5 s after it (the guess made in the pause is the transcript);
//   - a sentence, a pause of 1 s, a second sentence, the tap 0.1 s after: the guess made in the pause
//     is stopped when the speaker goes on; its cost shows in the engine's CPU time, set against the
//     same engine told not to follow recordings (quibbet-engine-faulty, QUIBBET_TEST_NO_FOLLOWER).
// "same": every dictation of the sentence gave the same text, tapped soon or late. (The scripted
// models hear the same words whatever the samples; that a guess sees the very samples the tap's
// transcription would is shown with a random-weights model in the recogniser's tests.)
// Also reported: the longest silence the voice-activity model hears inside each benchmark sentence,
// the measurement behind the pause that starts a guess.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "bare_whisper.h"
#include "dictation_run.h"
#include "engine/engine_process.h"
#include "engine_runs.h"
#include "pulse/pulse_server.h"
#include "x11/x11_harness.h"

using namespace quibbet::testing;
using namespace quibbet::bench;
namespace fs = std::filesystem;

namespace {

const char* const FIRST = "The quarterly planning meeting moves to Thursday at four, bring the notes.";
const char* const SECOND = "Maria will present the new design after lunch.";
const char* const OTHERS[] = {
    "Please bring the budget notes and the list of open hiring requests.",
    "We also need the numbers from the sales team before the end of the week.",
    "After that we talk about the office move and the parking spaces.",
    "If anything changes I will let you know as soon as I can.",
};

// The longest run of windows (32 ms) below the silence threshold between the first and the last
// window of speech, in ms, as whisper.cpp's voice-activity model with these weights hears the clip.
double longest_inner_silence(const std::string& vad_model, const std::vector<float>& clip) {
  whisper_vad_context_params cp = whisper_vad_default_context_params();
  cp.n_threads = 1;
  cp.use_gpu = false;
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(vad_model.c_str(), cp);
  if (!vad || !whisper_vad_detect_speech(vad, clip.data(), static_cast<int>(clip.size())))
    throw std::runtime_error("voice-activity detection failed");
  const float* p = whisper_vad_probs(vad);
  const int n = whisper_vad_n_probs(vad);
  int first = n, last = -1;
  for (int i = 0; i < n; ++i)
    if (p[i] >= 0.5f) {
      first = std::min(first, i);
      last = i;
    }
  int longest = 0, run = 0;
  for (int i = first; i <= last; ++i) {
    run = p[i] < 0.35f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  whisper_vad_free(vad);
  return longest * 32.0;
}

std::string settings_for(const std::string& model) { return "{\"model\": \"" + model + "\", \"language\": \"en\"}"; }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  quiet_bare_whisper();
  try {
    BenchRoom room("guess");
    const fs::path& dir = room.dir;
    const PulseServer& pulse = room.pulse;
    const std::string fake = build_dir() + "/quibbet-fake-model";
    const std::string vad = (dir / "vad.bin").string();
    run_or_die({fake, "--vad", "loudness", "--cache", (dir / "hub").string(), "--as", "vad", vad});

    const std::vector<float> first = trimmed(speech_samples(FIRST, dir.string(), "first"));
    const std::vector<float> second = trimmed(speech_samples(SECOND, dir.string(), "second"));
    std::vector<float> resumed = first;
    resumed.resize(resumed.size() + 16000, 0.0f);
    resumed.insert(resumed.end(), second.begin(), second.end());
    const std::string one = (dir / "one.wav").string(), two = (dir / "two.wav").string();
    write_wav(one, first, 16000);
    write_wav(two, resumed, 16000);

    std::printf("silence inside sentences (loudness model, longest run per sentence):");
    std::vector<std::vector<float>> clips = {first, second};
    for (size_t i = 0; i < std::size(OTHERS); ++i) clips.push_back(speech_samples(OTHERS[i], dir.string(), "o" + std::to_string(i)));
    for (const auto& clip : clips) std::printf(" %.0f", longest_inner_silence(vad, clip));
    std::printf(" ms; a guess starts after 384 ms\n");
    std::printf("sentence: %.2f s; speech, 1 s pause, speech: %.2f s; %d dictations of each per model\n",
                first.size() / 16000.0, resumed.size() / 16000.0, runs);
    std::printf("%-6s %13s %13s %7s %6s | %13s %11s %11s %11s\n", "model", "tap +0.1 (ms)", "tap +1.5 (ms)", "ratio",
                "same", "resumed (ms)", "CPU (s)", "whole (ms)", "CPU (s)");
    for (const std::string size : {"tiny", "base"}) {
      run_or_die({fake, "--size", size, "--text", " The meeting moves to Thursday at four.", "--cache",
                  (dir / "hub").string(), "--as", size, (dir / (size + ".bin")).string()});
      // One engine at a time: every engine on the display hears the talk key.
      std::vector<double> soon, late, res, res_cpu, res_whole, res_whole_cpu;
      std::set<std::string> texts;
      {
        const auto engine = start_engine(build_dir() + "/quibbet-engine", settings_for(size), room.hub(), room.home());
        for (int i = 0; i < runs; ++i) {
          const Dictation a = dictate(*engine, pulse, one, 0.1), b = dictate(*engine, pulse, one, 1.5);
          soon.push_back(a.latency * 1000);
          late.push_back(b.latency * 1000);
          texts.insert(a.text);
          texts.insert(b.text);
          const Dictation r = dictate(*engine, pulse, two, 0.1);
          res.push_back(r.latency * 1000);
          res_cpu.push_back(r.cpu);
        }
        engine->write_line("{\"cmd\": \"quit\"}");
        engine->wait_exit(10);
      }
      {
        const auto whole = start_engine(build_dir() + "/quibbet-engine-faulty", settings_for(size), room.hub(),
                                        room.home(), {{"QUIBBET_TEST_NO_FOLLOWER", "1"}});
        for (int i = 0; i < runs; ++i) {
          const Dictation w = dictate(*whole, pulse, two, 0.1);
          res_whole.push_back(w.latency * 1000);
          res_whole_cpu.push_back(w.cpu);
        }
        whole->write_line("{\"cmd\": \"quit\"}");
        whole->wait_exit(10);
      }
      std::printf("%-6s %13.1f %13.1f %7.3f %6s | %13.1f %11.2f %11.1f %11.2f\n", size.c_str(), median(soon),
                  median(late), median(late) / median(soon), texts.size() == 1 ? "yes" : "NO", median(res),
                  median(res_cpu), median(res_whole), median(res_whole_cpu));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-guess: %s\n", e.what());
    return 1;
  }
  return 0;
}
