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

PieceStep PieceCutter::next(float speech, float loudness, bool worker_idle, bool guess_running) {
  PieceStep step;
  speech_.push_back(speech);
  loudness_.push_back(loudness);
  const bool talking = speech >= rules_.speech_above;
  if (talking) ++speech_windows_;
  silent_run_ = speech < rules_.silence_below ? silent_run_ + 1 : 0;
  if (guess_end_ && talking) {  // talking again: the guess was wrong
    step.drop_guess = true;
    guess_end_.reset();
    guess_wait_ = std::max(rules_.guess_after, std::min(guess_wait_ * 2, rules_.guess_after_most));
  }

  step.cut = cut_point(guess_end_.has_value() || worker_idle);
  if (step.cut) {
    if (guess_end_) {
      step.adopt_guess = *guess_end_ == *step.cut;
      step.drop_guess = !step.adopt_guess;
      guess_end_.reset();
    }
    return step;
  }

  if (!guess_end_ && speech_windows_ > 0 && silent_run_ >= guess_wait_ && !guess_running && worker_idle) {
    guess_end_ = cut_ + speech_.size();
    step.start_guess = true;
  }
  return step;
}

bool PieceCutter::drop_at_end(float speech) {
  if (!guess_end_ || speech < rules_.speech_above) return false;
  guess_end_.reset();
  return true;
}

std::optional<size_t> PieceCutter::cut_point(bool pause_cut) {
  const size_t end = cut_ + speech_.size();  // one past the newest window
  if (pause_cut && silent_run_ >= rules_.pause && speech_windows_ >= rules_.speech) {
    const size_t pause_from = end - silent_run_;
    if (guess_end_ && *guess_end_ >= pause_from && *guess_end_ <= end) return cut_at(*guess_end_);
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

void Pieces::add(const SpeechPort::Transcript& transcript) {
  MutexLock lock(mu_);
  segments_.insert(segments_.end(), transcript.segments.begin(), transcript.segments.end());
  if (!language_ && !transcript.segments.empty()) language_ = transcript.language;
}

void Pieces::fail(std::string failure) {
  MutexLock lock(mu_);
  if (!failure_) failure_ = std::move(failure);
}

bool Pieces::failed() const {
  MutexLock lock(mu_);
  return failure_.has_value();
}

std::optional<std::string> Pieces::language() const {
  MutexLock lock(mu_);
  return language_;
}

Pieces::Found Pieces::found() const {
  MutexLock lock(mu_);
  return {segments_, language_, failure_};
}

void Guess::finish(std::optional<SpeechPort::Transcript> transcript, std::vector<std::string> allowed,
                   std::string hotwords) {
  MutexLock lock(mu_);
  finished_ = true;
  if (transcript && !cancelled_.load()) {
    transcript_ = std::move(transcript);
    allowed_ = std::move(allowed);
    hotwords_ = std::move(hotwords);
  }
}

bool Guess::finished() const {
  MutexLock lock(mu_);
  return finished_;
}

std::optional<SpeechPort::Transcript> Guess::transcript_for(const std::vector<std::string>& allowed,
                                                             const std::string& hotwords) const {
  MutexLock lock(mu_);
  if (cancelled_.load() || !transcript_ || allowed_ != allowed || hotwords_ != hotwords) return std::nullopt;
  return transcript_;
}

RecordingFollower::RecordingFollower(MicPort& mic, SpeechPort::Follower& voice, std::function<bool()> worker_idle,
                                     std::function<void(PieceJob)> hand_piece,
                                     std::function<void(GuessJob)> hand_guess, CutRules rules)
    : mic_(mic),
      voice_(voice),
      worker_idle_(std::move(worker_idle)),
      hand_piece_(std::move(hand_piece)),
      hand_guess_(std::move(hand_guess)),
      rules_(rules),
      cutter_(rules) {}

RecordingFollower::~RecordingFollower() {
  cancel();
  {
    MutexLock lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordingFollower::start() {
  cancel();
  // The thread is parked: what it uses can be set up from here.
  voice_.restart();
  cutter_ = PieceCutter(rules_);
  pieces_ = std::make_shared<Pieces>();
  cut_any_ = false;
  seen_ = 0;
  guess_.reset();
  running_.reset();
  // One thread for every recording, made at the first: a thread per recording would leave memory
  // behind in the allocator's per-thread pools.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  {
    MutexLock lock(mu_);
    following_ = true;
  }
  wake_.notify_all();
}

void RecordingFollower::run() {
  mu_.lock();
  for (;;) {
    while (!following_ && !quit_) wake_.wait(mu_);
    if (quit_) break;
    busy_ = true;
    mu_.unlock();
    follow();
    mu_.lock();
    busy_ = false;
    wake_.notify_all();
    while (following_ && !quit_) wake_.wait(mu_);  // a failed model: park until stopped
  }
  mu_.unlock();
}

void RecordingFollower::park() {
  MutexLock lock(mu_);
  following_ = false;
  wake_.notify_all();
  while (busy_) wake_.wait(mu_);
}

FinalAudio RecordingFollower::finish(std::vector<float> recording) {
  park();
  // Speech in the last moments before the tap (not read yet, or still on its way from the
  // microphone) makes the guess stale.
  for (size_t at = seen_; guess_ && at < recording.size(); at += WINDOW) {
    const std::span<const float> window(recording.data() + at, std::min(WINDOW, recording.size() - at));
    float speech = 1.0f;  // a model that fails cannot vouch for silence
    try {
      speech = voice_.next(window);
    } catch (const std::exception&) {
    }
    if (cutter_.drop_at_end(speech)) drop_guess();
  }
  FinalAudio final;
  if (cut_any_) {
    // The pieces are in the queue ahead of the final job: only the rest of the recording is left.
    final.pieces = std::move(pieces_);
    const size_t tail_from = std::min(cutter_.last_cut() * WINDOW, recording.size());
    recording.erase(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(tail_from));
  }
  if (guess_ && (guess_->from() != cutter_.last_cut() * WINDOW || guess_->to() > guess_->from() + recording.size()))
    drop_guess();  // not a guess of this audio (cannot happen; never trust it then)
  final.tail = std::move(recording);
  final.guess = std::move(guess_);
  pieces_.reset();
  running_.reset();
  return final;
}

void RecordingFollower::cancel() {
  park();
  if (pieces_) pieces_->cancel();
  if (guess_) guess_->cancel();
  if (running_) running_->cancel();
  pieces_.reset();
  guess_.reset();
  running_.reset();
}

void RecordingFollower::drop_guess() {
  guess_->cancel();
  guess_.reset();
}

void RecordingFollower::follow() {
  std::vector<float> fresh;  // read from the microphone, not yet a whole window
  std::vector<float> piece;  // the windows since the last cut
  size_t read = 0;
  for (;;) {
    {
      const auto deadline = std::chrono::steady_clock::now() + READ_EVERY;
      MutexLock lock(mu_);
      while (following_ && !quit_ && wake_.wait_until(mu_, deadline)) {
      }
      if (!following_ || quit_) return;
    }
    read += mic_.copy_since(read, fresh);
    size_t used = 0;
    try {
      for (; fresh.size() - used >= WINDOW; used += WINDOW)
        take_window(std::span<const float>(fresh.data() + used, WINDOW), piece);
    } catch (const std::exception& e) {
      // Without the voice-activity model nothing more is cut or guessed: the rest of the recording
      // is transcribed at the tap, as a recording that was never cut would be.
      std::fprintf(stderr, "quibbet: no more pieces of this recording: %s\n", e.what());
      return;
    }
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

void RecordingFollower::take_window(std::span<const float> window, std::vector<float>& piece) {
  const float speech = voice_.next(window);
  seen_ += WINDOW;
  piece.insert(piece.end(), window.begin(), window.end());
  const size_t before = cutter_.last_cut();
  const PieceStep step =
      cutter_.next(speech, mean_square(window), worker_idle_(), running_ && !running_->finished());
  std::shared_ptr<Guess> adopted;
  if (step.adopt_guess) adopted = std::move(guess_);
  if (step.drop_guess) drop_guess();
  if (step.cut) {
    const auto length = static_cast<std::ptrdiff_t>((*step.cut - before) * WINDOW);
    PieceJob job{pieces_, std::vector<float>(piece.begin(), piece.begin() + length), std::move(adopted)};
    piece.erase(piece.begin(), piece.begin() + length);
    cut_any_ = true;
    hand_piece_(std::move(job));
  }
  if (step.start_guess) {
    guess_ = std::make_shared<Guess>(cutter_.last_cut() * WINDOW, cutter_.last_cut() * WINDOW + piece.size());
    running_ = guess_;
    hand_guess_(GuessJob{pieces_, guess_, piece});
  }
}

}  // namespace quibbet
