// Fakes of the engine's ports: a microphone that returns what the test scripts, a recogniser that
// "hears" a scripted text, a local AI that records calls and answers as told.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace quibbet::testing {

class FakeMic : public MicPort {
 public:
  Status start(const std::string& mic) override {
    std::lock_guard<std::mutex> lock(mu);
    starts.push_back(mic);
    if (fail) return Status::failed(*fail);
    open = true;
    return Status::ok();
  }
  Result stop() override {
    std::lock_guard<std::mutex> lock(mu);
    open = false;
    ++stops;
    if (!recorded.empty()) return {std::move(recorded), peak, dropped};
    return {std::vector<float>(static_cast<size_t>(blocks) * 512, 0.1f), peak, dropped};
  }
  std::string mic_name() override { return "Test Mic"; }
  size_t copy_since(size_t from, std::vector<float>& out) override {
    std::lock_guard<std::mutex> lock(mu);
    if (from >= recorded.size()) return 0;
    out.insert(out.end(), recorded.begin() + static_cast<std::ptrdiff_t>(from), recorded.end());
    return recorded.size() - from;
  }
  // Audio "arriving" during the recording: what the follower reads and what stop() then returns.
  void hear(const std::vector<float>& samples) {
    std::lock_guard<std::mutex> lock(mu);
    recorded.insert(recorded.end(), samples.begin(), samples.end());
  }

  std::mutex mu;
  std::vector<std::string> starts;
  int stops = 0;
  bool open = false;
  std::optional<std::string> fail;
  std::vector<float> recorded;  // when not empty, the recording so far (see hear)
  int blocks = 100;   // otherwise the next recording's length in blocks of 512 samples
  double peak = 0.5;  // and its loudest block
  size_t dropped = 0; // and the blocks it lost
};

// Hears speech in every window louder than `loud` (mean absolute sample).
class FakeFollower : public SpeechPort::Follower {
 public:
  void restart() override { ++restarts; }
  float next(std::span<const float> window) override {
    if (fail) throw std::runtime_error("the voice-activity model failed");
    double sum = 0.0;
    for (float x : window) sum += std::fabs(x);
    return sum / static_cast<double>(window.size()) > loud ? 0.99f : 0.01f;
  }
  std::atomic<int> restarts{0};
  std::atomic<bool> fail{false};
  double loud = 0.02;
};

class FakeSpeech : public SpeechPort {
 public:
  std::optional<std::string> pick_language(const std::vector<float>&, const std::vector<std::string>& allowed) override {
    std::lock_guard<std::mutex> lock(mu);
    picked_from.push_back(allowed);
    return allowed.empty() ? std::nullopt : std::optional<std::string>(allowed.front());
  }
  Transcript transcribe(const std::vector<float>& audio, const std::optional<std::string>& language,
                        const std::vector<std::string>&, const std::string& hotwords,
                        const std::atomic<bool>* abort) override {
    std::unique_lock<std::mutex> lock(mu);
    const size_t call = calls.size();
    calls.push_back({audio.size(), language.value_or(""), hotwords});
    steps.push_back("transcribe");
    cv.notify_all();
    // An abort is only a flag (nobody notifies): look at it now and then while held.
    while (hold && !(abort && abort->load())) cv.wait_for(lock, std::chrono::milliseconds(2));
    if (abort && abort->load()) {
      ++aborted;
      throw std::runtime_error("transcription stopped");
    }
    if (fail && (!fail_call || *fail_call == call)) throw std::runtime_error(*fail);
    if (call < answers.size()) return {answers[call], language.value_or(detected)};
    return {segments, language.value_or(detected)};
  }
  bool cost_follows_length() const override { return length_cost; }
  std::unique_ptr<Follower> follow_voice() override {
    auto f = std::make_unique<FakeFollower>();
    follower = f.get();
    return f;
  }
  void rest() override {
    std::lock_guard<std::mutex> lock(mu);
    steps.push_back("rest");
  }
  // What was asked of it so far, in order: "transcribe" and "rest".
  std::vector<std::string> get_steps() {
    std::lock_guard<std::mutex> lock(mu);
    return steps;
  }
  // Waits until `n` transcriptions have begun; false after ten seconds.
  bool wait_calls(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::string> get_calls() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.language + "|" + c.hotwords);
    return out;
  }
  struct Call {
    size_t samples;
    std::string language, hotwords;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // block transcriptions until release()
  std::optional<std::string> fail;
  std::optional<size_t> fail_call;  // when set, only this call (counted from 0) fails
  std::vector<std::string> segments = {" Hello", " world. "};
  std::vector<std::vector<std::string>> answers;  // call i answers answers[i] when there is one
  int aborted = 0;
  FakeFollower* follower = nullptr;  // owned by the engine once loaded
  bool length_cost = false;          // what cost_follows_length() says
  std::string detected = "en";
  std::vector<Call> calls;
  std::vector<std::string> steps;
  std::vector<std::vector<std::string>> picked_from;
};

class FakeAi : public AiPort {
 public:
  Status ensure_model(const ModelRequest& request, const Progress& progress) override {
    const auto& [model, ident, gpu, source] = request;
    std::unique_lock<std::mutex> lock(mu);
    loads.push_back(model + "|" + ident + "|" + gpu + "|" + source);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold_loads; });
    if (throw_loads) throw std::runtime_error("out of memory");
    auto it = load_failures.find(ident);
    std::optional<std::string> failure;
    if (it != load_failures.end()) failure = it->second;
    if (!failure) {
      if (!progress_text.empty()) {
        lock.unlock();
        progress(progress_text);
        lock.lock();
      }
      loaded_idents.insert(ident);
    }
    return failure ? Status::failed(*failure) : Status::ok();
  }
  bool loaded(const std::string& ident) override {
    std::lock_guard<std::mutex> lock(mu);
    return loaded_idents.count(ident) > 0;
  }
  void unload(const std::string& ident) override {
    std::lock_guard<std::mutex> lock(mu);
    unloads.push_back(ident);
    loaded_idents.erase(ident);
  }
  std::optional<std::string> polish(const std::string& text, const std::string& exe, const std::string& title,
                                    const std::vector<std::string>& keep) override {
    std::lock_guard<std::mutex> lock(mu);
    polishes.push_back(text + "|" + exe + "|" + title + "|" + std::to_string(keep.size()));
    return polish_answer;
  }
  std::optional<std::string> fix(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu);
    fixes.push_back(text);
    return fix_answer;
  }
  std::optional<std::string> rewrite(const std::string& instruction, const std::string& selection) override {
    std::lock_guard<std::mutex> lock(mu);
    rewrites.push_back(instruction + "|" + selection);
    return rewrite_answer;
  }

  void release_loads() {
    std::lock_guard<std::mutex> lock(mu);
    hold_loads = false;
    cv.notify_all();
  }
  bool wait_loads(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return loads.size() >= n; });
  }
  template <class T>
  T get(T FakeAi::*field) {
    std::lock_guard<std::mutex> lock(mu);
    return this->*field;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold_loads = false;
  bool throw_loads = false;  // ensure_model throws instead of answering
  std::map<std::string, std::string> load_failures;  // ident -> failure text
  std::string progress_text;
  std::set<std::string> loaded_idents;
  std::vector<std::string> loads, unloads, polishes, fixes, rewrites;
  std::optional<std::string> polish_answer = "Polished.";
  std::optional<std::string> fix_answer = "Fixed.";
  std::optional<std::string> rewrite_answer = "Rewritten.";
};

// The recogniser's language codes, as far as the tests need them.
inline bool test_language(const std::string& code) {
  static const std::set<std::string> codes = {"en", "zh", "yue", "ja", "ko", "de", "fr"};
  return codes.count(code) > 0;
}

}  // namespace quibbet::testing
