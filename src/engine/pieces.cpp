#include "engine/pieces.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace quibbet {
namespace {

constexpr size_t WINDOW = 512;

// How often the follower reads the microphone: a cut comes at most this late, which the pause
// before it hides.
constexpr auto READ_EVERY = std::chrono::milliseconds(40);

float mean_square(std::span<const float> window) {
  double sum = 0.0;
  for (const float x : window) sum += static_cast<double>(x) * x;
  return static_cast<float>(sum / static_cast<double>(window.size()));
}

}  // namespace

std::optional<size_t> PieceCutter::next(float speech, float loudness, bool pause_cut, std::optional<size_t> cut_here) {
  speech_.push_back(speech);
  loudness_.push_back(loudness);
  if (speech >= rules_.speech_above) ++speech_windows_;
  silent_run_ = speech < rules_.silence_below ? silent_run_ + 1 : 0;
  const size_t end = cut_ + speech_.size();  // one past this window
  if (pause_cut && silent_run_ >= rules_.pause && speech_windows_ >= rules_.speech) {
    const size_t pause_from = end - silent_run_;
    if (cut_here && *cut_here >= pause_from && *cut_here <= end) return cut_at(*cut_here);
    return cut_at(pause_from + silent_run_ / 2);
  }
  if (speech_.size() >= rules_.longest) {
    size_t quietest = speech_.size() / 2;
    for (size_t i = quietest; i < loudness_.size(); ++i)
      if (loudness_[i] <= loudness_[quietest]) quietest = i;
    return cut_at(cut_ + quietest);
  }
  return std::nullopt;
}

size_t PieceCutter::cut_at(size_t window) {
  const auto drop = static_cast<std::ptrdiff_t>(window - cut_);
  speech_.erase(speech_.begin(), speech_.begin() + drop);
  loudness_.erase(loudness_.begin(), loudness_.begin() + drop);
  cut_ = window;
  speech_windows_ = static_cast<size_t>(
      std::count_if(speech_.begin(), speech_.end(), [&](float p) { return p >= rules_.speech_above; }));
  silent_run_ = static_cast<size_t>(
      std::find_if(speech_.rbegin(), speech_.rend(), [&](float p) { return p >= rules_.silence_below; }) -
      speech_.rbegin());
  return window;
}

RecordingFollower::RecordingFollower(MicPort& mic, SpeechPort::Follower& voice, std::function<bool()> worker_idle,
                                     std::function<void(PieceJob)> hand_piece,
                                     std::function<void(GuessJob)> hand_guess, CutRules rules)
    : mic_(mic),
      voice_(voice),
      worker_idle_(std::move(worker_idle)),
      hand_piece_(std::move(hand_piece)),
      hand_guess_(std::move(hand_guess)),
      rules_(rules) {}

RecordingFollower::~RecordingFollower() {
  stop().cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordingFollower::start() {
  stop().cancel();
  // The thread is parked: what it uses can be set up from here.
  voice_.restart();
  pieces_ = std::make_shared<Pieces>();
  tail_from_ = 0;
  cut_any_ = false;
  seen_ = 0;
  guess_.reset();
  running_.reset();
  // One thread for every recording, made at the first: a thread per recording would leave memory
  // behind in the allocator's per-thread pools.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  {
    std::lock_guard<std::mutex> lock(mu_);
    following_ = true;
  }
  wake_.notify_all();
}

void RecordingFollower::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return following_ || quit_; });
    if (quit_) return;
    busy_ = true;
    lock.unlock();
    follow();
    lock.lock();
    busy_ = false;
    wake_.notify_all();
    wake_.wait(lock, [&] { return !following_ || quit_; });  // a failed model: park until stop()
  }
}

RecordingFollower::Cuts RecordingFollower::stop(const std::vector<float>* recording) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!following_) return {};
    following_ = false;
    wake_.notify_all();
    wake_.wait(lock, [&] { return !busy_; });
  }
  // Speech in the last moments before the tap (not read yet, or still on its way from the
  // microphone) makes the guess stale.
  if (recording) {
    for (size_t at = seen_; guess_ && at < recording->size(); at += WINDOW) {
      const std::span<const float> window(recording->data() + at, std::min(WINDOW, recording->size() - at));
      float speech = 1.0f;  // a model that fails cannot vouch for silence
      try {
        speech = voice_.next(window);
      } catch (const std::exception&) {
      }
      if (speech >= rules_.speech_above) {
        guess_->cancelled.store(true);
        guess_.reset();
      }
    }
  }
  Cuts cuts;
  if (cut_any_) cuts.pieces = pieces_;
  cuts.tail_from = tail_from_;
  cuts.guess = std::move(guess_);
  cuts.latest = std::move(running_);
  pieces_.reset();
  return cuts;
}

void RecordingFollower::follow() {
  PieceCutter cutter(rules_);
  std::vector<float> fresh;  // read from the microphone, not yet a whole window
  std::vector<float> piece;  // the windows since the last cut
  size_t read = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (wake_.wait_for(lock, READ_EVERY, [&] { return !following_ || quit_; })) return;
    }
    read += mic_.copy_since(read, fresh);
    size_t used = 0;
    try {
      for (; fresh.size() - used >= WINDOW; used += WINDOW)
        take_window(std::span<const float>(fresh.data() + used, WINDOW), cutter, piece);
    } catch (const std::exception& e) {
      // Without the voice-activity model nothing more is cut or guessed: the rest of the recording
      // is transcribed at the tap, as a recording that was never cut would be.
      std::fprintf(stderr, "quibbet: no more pieces of this recording: %s\n", e.what());
      return;
    }
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

void RecordingFollower::take_window(std::span<const float> window, PieceCutter& cutter, std::vector<float>& piece) {
  const float speech = voice_.next(window);
  seen_ += WINDOW;
  piece.insert(piece.end(), window.begin(), window.end());
  if (guess_ && speech >= rules_.speech_above) {  // talking again: the guess was wrong
    guess_->cancelled.store(true);
    guess_.reset();
  }

  // A cut at this pause takes the guess as its piece when it can: the guess covers the stretch up to
  // a point inside the pause, and the worker already has (or is doing) its transcription.
  const size_t before = cutter.last_cut();
  const std::optional<size_t> cut =
      cutter.next(speech, mean_square(window), guess_ || worker_idle_(),
                  guess_ ? std::optional<size_t>(guess_->to / WINDOW) : std::nullopt);
  if (cut) {
    const auto length = static_cast<std::ptrdiff_t>((*cut - before) * WINDOW);
    PieceJob job{pieces_, std::vector<float>(piece.begin(), piece.begin() + length), nullptr};
    if (guess_) {
      if (*cut * WINDOW == guess_->to)
        job.adopted = guess_;
      else
        guess_->cancelled.store(true);
      guess_.reset();
    }
    piece.erase(piece.begin(), piece.begin() + length);
    tail_from_ = *cut * WINDOW;
    cut_any_ = true;
    hand_piece_(std::move(job));
    return;
  }

  // A guess at a pause after speech, once no other guess is under way and the worker is free.
  if (guess_ || cutter.speech_windows() == 0 || cutter.silent_run() < rules_.guess_after) return;
  if (running_) {
    std::lock_guard<std::mutex> lock(running_->mu);
    if (!running_->finished) return;
  }
  if (!worker_idle_()) return;
  guess_ = std::make_shared<Guess>();
  guess_->from = tail_from_;
  guess_->to = tail_from_ + piece.size();
  running_ = guess_;
  hand_guess_(GuessJob{pieces_, guess_, piece});
}

}  // namespace quibbet
