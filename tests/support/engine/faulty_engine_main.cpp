// quibbet-engine-faulty: the engine program as shipped, but its recogniser can be told, through the
// environment, to misbehave (or to behave as an engine that waits for the tap):
//   QUIBBET_TEST_FAIL_FROM=N   the Nth transcription (from 1) and every later one fail with "injected failure"
//   QUIBBET_TEST_HOLD_MS=M     every transcription waits M ms first (it can still be stopped then)
//   QUIBBET_TEST_NUMBER=1      every transcription's text starts with its number, " [N]"
//   QUIBBET_TEST_NO_FOLLOWER=1 recordings are not followed while they run (no pieces, no guesses):
//                              every recording is transcribed whole after the tap
//   QUIBBET_TEST_WINDOW_CUTS=1 recordings are cut as for a recogniser that pays a whole window per
//                              piece, whatever the model's cost (to weigh the two rules on one model)
//   QUIBBET_TEST_LOG_CALLS=1   every transcription that reaches the recogniser ends with a line on
//                              standard error: "faulty recogniser: call N finished|stopped|failed
//                              after C CPU-s" (C: the process's processor time over the call)
// When a transcription is stopped while it waits, the program says so on standard error.
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/wiring.h"

namespace quibbet {
namespace {

int env_int(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

class FaultySpeech final : public SpeechPort {
 public:
  explicit FaultySpeech(std::unique_ptr<SpeechPort> inner) : inner_(std::move(inner)) {}

  std::optional<std::string> pick_language(const std::vector<float>& audio,
                                           const std::vector<std::string>& allowed) override {
    return inner_->pick_language(audio, allowed);
  }
  Transcript transcribe(const std::vector<float>& audio, const std::optional<std::string>& language,
                        const std::vector<std::string>& allowed, const std::string& hotwords,
                        const std::atomic<bool>* abort) override {
    const int call = ++calls_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(env_int("QUIBBET_TEST_HOLD_MS"));
    while (std::chrono::steady_clock::now() < until) {
      if (abort && abort->load()) {
        std::fprintf(stderr, "faulty recogniser: transcription %d stopped\n", call);
        throw std::runtime_error("transcription stopped");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (const int from = env_int("QUIBBET_TEST_FAIL_FROM"); from > 0 && call >= from)
      throw std::runtime_error("injected failure");
    Transcript t = logged(call, abort, [&] { return inner_->transcribe(audio, language, allowed, hotwords, abort); });
    if (env_int("QUIBBET_TEST_NUMBER") && !t.segments.empty())
      t.segments.front() = " [" + std::to_string(call) + "]" + t.segments.front();
    return t;
  }
  std::unique_ptr<Follower> follow_voice() override {
    return env_int("QUIBBET_TEST_NO_FOLLOWER") ? nullptr : inner_->follow_voice();
  }
  bool cost_follows_length() const override {
    return !env_int("QUIBBET_TEST_WINDOW_CUTS") && inner_->cost_follows_length();
  }

 private:
  // A call that ends with its stop flag set counts as stopped, whether it threw or not: its words are
  // thrown away either way.
  template <typename Call>
  static Transcript logged(int call, const std::atomic<bool>* abort, Call&& run) {
    if (!env_int("QUIBBET_TEST_LOG_CALLS")) return run();
    const std::clock_t cpu0 = std::clock();
    const auto note = [&](const char* how) {
      std::fprintf(stderr, "faulty recogniser: call %d %s after %.3f CPU-s\n", call, how,
                   static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC);
    };
    try {
      Transcript t = run();
      note(abort && abort->load() ? "stopped" : "finished");
      return t;
    } catch (...) {
      note(abort && abort->load() ? "stopped" : "failed");
      throw;
    }
  }

  std::unique_ptr<SpeechPort> inner_;
  int calls_ = 0;  // the job worker's alone
};

}  // namespace
}  // namespace quibbet

int main(int argc, char** argv) {
  return quibbet::run_engine_program(argc, argv, [](quibbet::EngineParts& parts) {
    parts.load_speech = [load = parts.load_speech](const std::string& name, const auto& progress, const auto& warn) {
      quibbet::LoadedSpeech speech = load(name, progress, warn);
      speech.model = std::make_unique<quibbet::FaultySpeech>(std::move(speech.model));
      return speech;
    };
  });
}
