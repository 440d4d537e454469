// The words ready at the tap, and what the guesses behind them cost: dictations whose speaker stops
// talking a moment before tapping, and dictations tapped at once.
//
// On a private X display and a PulseAudio null sink, with a voice-activity model that hears speech
// where the audio is loud, for each synthetic model (tiny, base):
//   - tap -> `text` of one sentence of about 4.5 s, the ending tap 0.1 s after the speech ends (no
//     time for a guess) and 1.5 s after it (the guess made in the pause is the transcript);
//   - a sentence, a pause of 1 s, a second sentence, the tap 0.1 s after: the guess made in the pause
//     is stopped when the speaker goes on; its cost shows in the engine's CPU time, set against the
//     same engine told not to follow recordings (QUIBBET_TEST_NO_FOLLOWER);
//   - the cost table, for that sentence and for about a minute of dictation (sentences with pauses of
//     0.8-1.2 s, minute_of_speech.h): the engine's CPU seconds over the whole dictation (first tap to
//     `text`, /proc/PID/stat) tapped at once and 1.5 s late, against the engine that waits for the tap
//     (no follower) tapped at once, as ratios; tap -> `text` late against at once; and the recogniser
//     calls per dictation, how many were stopped and the CPU seconds the stopped ones cost (from the
//     engine's standard error, QUIBBET_TEST_LOG_CALLS).
//   - language "auto" against "en" on the sentence, whisper.cpp called directly: encoder passes (as
//     whisper.cpp's own timings count them), wall and CPU seconds of one whisper_full call.
// Every engine here is quibbet-engine-faulty with nothing injected but the call log (and, for the
// baseline, no follower): the shipped engine plus a line on standard error per call.
// "same": every dictation of the sentence gave the same text, tapped soon or late. (The scripted
// models hear the same words whatever the samples; that a guess sees the very samples the tap's
// transcription would is shown with a random-weights model in the recogniser's tests.)
// Also reported: the longest silence the voice-activity model hears inside each benchmark sentence,
// the measurement behind the pause that starts a guess; and the load average before and after.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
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

// The recogniser calls one stretch of an engine's standard error logged (QUIBBET_TEST_LOG_CALLS).
struct Calls {
  double all = 0, stopped = 0;
  double stopped_cpu = 0;  // CPU seconds the stopped calls cost, together
};

Calls calls_in(const std::string& log) {
  Calls c;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    int n = 0;
    char how[16] = {};
    double cpu = 0;
    // Another library's message without a line end may share the line.
    const size_t at = line.find("faulty recogniser: call ");
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at, "faulty recogniser: call %d %15s after %lf CPU-s", &n, how, &cpu) != 3)
      continue;
    ++c.all;
    if (std::string(how) == "stopped") {
      ++c.stopped;
      c.stopped_cpu += cpu;
    }
  }
  return c;
}

struct Weighed {
  Dictation d;
  Calls calls;
};

Weighed weighed(ChildProcess& engine, const PulseServer& pulse, const std::string& wav, double pause) {
  const size_t from = engine.err().size();
  Weighed w{dictate(engine, pulse, wav, pause), {}};
  w.calls = calls_in(engine.err().substr(from));
  return w;
}

// One clip's figures over the rounds, for the cost table.
struct Costs {
  std::vector<double> once_ms, late_ms, once_cpu, late_cpu, waiting_cpu;
  std::vector<double> calls_once, calls_late, stopped_once, stopped_late, stopped_cpu_once, stopped_cpu_late;

  void add_followed(const Weighed& once, const Weighed& late) {
    once_ms.push_back(once.d.latency * 1000);
    late_ms.push_back(late.d.latency * 1000);
    once_cpu.push_back(once.d.cpu);
    late_cpu.push_back(late.d.cpu);
    calls_once.push_back(once.calls.all);
    calls_late.push_back(late.calls.all);
    stopped_once.push_back(once.calls.stopped);
    stopped_late.push_back(late.calls.stopped);
    stopped_cpu_once.push_back(once.calls.stopped_cpu);
    stopped_cpu_late.push_back(late.calls.stopped_cpu);
  }

  void print(const std::string& model, const std::string& clip) const {
    std::printf("%-6s %-8s %9.1f %9.1f %9.3f | %8.2f %8.2f %8.2f %9.3f %9.3f | %5.0f/%-3.0f %5.0f/%-3.0f %6.2f/%-5.2f\n",
                model.c_str(), clip.c_str(), median(once_ms), median(late_ms), median(late_ms) / median(once_ms),
                median(once_cpu), median(late_cpu), median(waiting_cpu), median(once_cpu) / median(waiting_cpu),
                median(late_cpu) / median(waiting_cpu), median(calls_once), median(calls_late),
                median(stopped_once), median(stopped_late), median(stopped_cpu_once), median(stopped_cpu_late));
  }
};

// whisper.cpp's own count of encoder passes, read from the timings it logs.
thread_local std::string whisper_log;

int encoder_passes(whisper_context* ctx) {
  whisper_log.clear();
  whisper_log_set([](ggml_log_level, const char* text, void*) { whisper_log += text ? text : ""; }, nullptr);
  whisper_print_timings(ctx);
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  const size_t at = whisper_log.find("encode time =");
  const size_t slash = at == std::string::npos ? at : whisper_log.find('/', at);
  return slash == std::string::npos ? -1 : std::atoi(whisper_log.c_str() + slash + 1);
}

std::string settings_for(const std::string& model) { return "{\"model\": \"" + model + "\", \"language\": \"en\"}"; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured: a run takes half an hour
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  // The models to weigh, "tiny,base" unless given.
  const std::string models = argc > 2 ? argv[2] : "tiny,base";
  quiet_bare_whisper();
  try {
    BenchRoom room("guess");
    const fs::path& dir = room.dir;
    const PulseServer& pulse = room.pulse;
    const std::string fake = build_dir() + "/quibbet-fake-model";
    const std::string engine_program = build_dir() + "/quibbet-engine-faulty";
    const std::string vad = (dir / "vad.bin").string();
    run_or_die({fake, "--vad", "loudness", "--cache", (dir / "hub").string(), "--as", "vad", vad});

    const std::vector<float> first = trimmed(speech_samples(FIRST, dir.string(), "first"));
    const std::vector<float> second = trimmed(speech_samples(SECOND, dir.string(), "second"));
    std::vector<float> resumed = first;
    resumed.resize(resumed.size() + 16000, 0.0f);
    resumed.insert(resumed.end(), second.begin(), second.end());
    const std::vector<float> minute = minute_of_speech(dir.string());
    const std::string one = (dir / "one.wav").string(), two = (dir / "two.wav").string();
    const std::string long_wav = (dir / "minute.wav").string();
    write_wav(one, first, 16000);
    write_wav(two, resumed, 16000);
    write_wav(long_wav, minute, 16000);

    std::printf("load average at start %s; %d dictations of each per model\n", load_average().c_str(), runs);
    std::printf("silence inside sentences (loudness model, longest run per sentence):");
    std::vector<std::vector<float>> clips = {first, second};
    for (size_t i = 0; i < std::size(OTHERS); ++i) clips.push_back(speech_samples(OTHERS[i], dir.string(), "o" + std::to_string(i)));
    for (const auto& clip : clips) std::printf(" %.0f", longest_inner_silence(vad, clip));
    std::printf(" ms; a guess starts after 384 ms\n");
    std::printf("sentence: %.2f s; speech, 1 s pause, speech: %.2f s; minute: %.1f s\n", first.size() / 16000.0,
                resumed.size() / 16000.0, minute.size() / 16000.0);
    const std::map<std::string, std::string> log_calls = {{"QUIBBET_TEST_LOG_CALLS", "1"}};
    std::map<std::string, std::string> waiting_env = log_calls;
    waiting_env["QUIBBET_TEST_NO_FOLLOWER"] = "1";
    std::printf("cost: tap -> text (ms) at once and 1.5 s late; CPU-s of the whole dictation, followed (at once, late)\n"
                "and waiting for the tap (at once); recogniser calls per dictation, stopped ones and their CPU-s (at\n"
                "once/late); goals: CPU ratio <= 1.3, late/once <= 0.3\n");
    std::printf("%-6s %-8s %9s %9s %9s | %8s %8s %8s %9s %9s | %9s %9s %12s\n", "model", "clip", "once", "late",
                "late/once", "CPU once", "CPU late", "waiting", "once/wait", "late/wait", "calls o/l", "stopped",
                "stopped CPU");
    std::vector<std::string> rows, auto_rows;
    for (const std::string size : {"tiny", "base"}) {
      if (models.find(size) == std::string::npos) continue;
      const std::string model = (dir / (size + ".bin")).string();
      run_or_die({fake, "--size", size, "--text", " The meeting moves to Thursday at four.", "--cache",
                  (dir / "hub").string(), "--as", size, model});
      // One engine at a time: every engine on the display hears the talk key.
      std::vector<double> soon, late, res, res_cpu, res_whole, res_whole_cpu;
      Costs sentence, long_one;
      std::set<std::string> texts;
      {
        const auto engine = start_engine(engine_program, settings_for(size), room.hub(), room.home(), log_calls);
        for (int i = 0; i < runs; ++i) {
          const Weighed a = weighed(*engine, pulse, one, 0.1), b = weighed(*engine, pulse, one, 1.5);
          soon.push_back(a.d.latency * 1000);
          late.push_back(b.d.latency * 1000);
          texts.insert(a.d.text);
          texts.insert(b.d.text);
          sentence.add_followed(a, b);
          const Dictation r = dictate(*engine, pulse, two, 0.1);
          res.push_back(r.latency * 1000);
          res_cpu.push_back(r.cpu);
          long_one.add_followed(weighed(*engine, pulse, long_wav, 0.1), weighed(*engine, pulse, long_wav, 1.5));
        }
        engine->write_line("{\"cmd\": \"quit\"}");
        engine->wait_exit(10);
      }
      {
        const auto whole = start_engine(engine_program, settings_for(size), room.hub(), room.home(), waiting_env);
        for (int i = 0; i < runs; ++i) {
          const Dictation w = dictate(*whole, pulse, two, 0.1);
          res_whole.push_back(w.latency * 1000);
          res_whole_cpu.push_back(w.cpu);
          sentence.waiting_cpu.push_back(dictate(*whole, pulse, one, 0.1).cpu);
          long_one.waiting_cpu.push_back(dictate(*whole, pulse, long_wav, 0.1).cpu);
        }
        whole->write_line("{\"cmd\": \"quit\"}");
        whole->wait_exit(10);
      }
      char row[256];
      std::snprintf(row, sizeof row, "%-6s %13.1f %13.1f %7.3f %6s | %13.1f %11.2f %11.1f %11.2f", size.c_str(),
                    median(soon), median(late), median(late) / median(soon), texts.size() == 1 ? "yes" : "NO",
                    median(res), median(res_cpu), median(res_whole), median(res_whole_cpu));
      rows.push_back(row);
      sentence.print(size, "sentence");
      long_one.print(size, "minute");

      // "auto" against "en", whisper.cpp called directly on the sentence, in turns.
      whisper_context* ctx = load_bare(model);
      std::vector<double> wall[2], cpu[2];
      int passes[2] = {0, 0};
      const char* const languages[2] = {"en", "auto"};
      for (int i = 0; i < runs; ++i)
        for (int l = 0; l < 2; ++l) {
          whisper_reset_timings(ctx);
          const double cpu0 = cpu_seconds(getpid());
          wall[l].push_back(bare_whisper(ctx, first, languages[l]));
          cpu[l].push_back(cpu_seconds(getpid()) - cpu0);
          passes[l] = encoder_passes(ctx);
        }
      whisper_free(ctx);
      std::snprintf(row, sizeof row, "%-6s %9d %9d | %9.3f %9.3f %7.3f | %9.2f %9.2f %7.3f", size.c_str(), passes[0],
                    passes[1], median(wall[0]), median(wall[1]), median(wall[1]) / median(wall[0]), median(cpu[0]),
                    median(cpu[1]), median(cpu[1]) / median(cpu[0]));
      auto_rows.push_back(row);
    }
    std::printf("%-6s %13s %13s %7s %6s | %13s %11s %11s %11s\n", "model", "tap +0.1 (ms)", "tap +1.5 (ms)", "ratio",
                "same", "resumed (ms)", "CPU (s)", "whole (ms)", "CPU (s)");
    for (const auto& r : rows) std::printf("%s\n", r.c_str());
    std::printf("%-6s %9s %9s | %9s %9s %7s | %9s %9s %7s\n", "bare", "enc en", "enc auto", "wall en", "wall auto",
                "ratio", "CPU en", "CPU auto", "ratio");
    for (const auto& r : auto_rows) std::printf("%s\n", r.c_str());
    std::printf("load average at end %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-guess: %s\n", e.what());
    return 1;
  }
  return 0;
}
