// Work done while the user still talks. The recording is followed by the voice-activity model:
// - Pieces: once enough speech has gathered and the speaker pauses, the stretch since the last cut is
//   handed to the job worker and transcribed in the background. At the ending tap only the speech
//   after the last cut is left, so a long dictation comes back about as fast as a short one. A
//   dictation shorter than the first cut is never cut and runs exactly as before.
// - Guesses: when the speaker falls silent for a moment, what was said since the last cut is
//   transcribed in the background as the tap would have it transcribed. Most dictations end that
//   way, and the tap then finds the words ready. If the speaker talks again, the guess is stopped;
//   if the pause turns out long enough for a cut, the guess becomes the piece.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ports.h"

namespace quibbet {

// When to cut, in windows of 512 samples (32 ms; the recorder's block and the voice-activity
// model's step).
//
// Why these figures: every piece costs whisper a whole encoder pass (it always encodes a 30-s
// window, however little audio there is), and a piece decoded without the words around it loses
// context at its edges. Ten seconds of speech is a few sentences: enough context that whisper
// punctuates and spells as it does for the whole recording, and it keeps the number of extra
// encoder passes at one per ten seconds. What is left at the tap is the speech after the last cut:
// on average about half a piece plus the time to the next pause. A pause of half a second is longer
// than the gaps between words (0.1-0.3 s), so cuts fall between phrases and sentences rather than
// inside them. Cuts at pauses are also made only while the job worker has nothing else to do: on a
// machine too slow to keep up, pieces grow towards the full window instead of queueing up work.
struct CutRules {
  size_t speech = 313;   // 10.0 s of speech gathered since the last cut
  size_t pause = 16;     // 0.51 s of silence ends a stretch
  size_t longest = 937;  // 29.98 s: a piece always fits whisper's 30-s window
  // 0.38 s of silence after speech starts a guess. Longer than the silences inside sentences (in
  // espeak-ng's speech and in ordinary talk those stay under about 0.3 s), so a guess rarely starts
  // only to be stopped by the next word; short enough that a guess of a few seconds of speech is
  // done before a person who has stopped talking reaches for the key (half a second or more).
  size_t guess_after = 12;
  float speech_above = 0.5f;   // a window at or above this probability is speech (whisper.cpp's threshold)
  float silence_below = 0.35f; // and below this one silence (its threshold for the end of speech)
};

// Decides the cuts of one recording from its windows, one after another. Pure: no threads or clock.
class PieceCutter {
 public:
  explicit PieceCutter(CutRules rules = {}) : rules_(rules) {}

  // Takes the next window's speech probability and loudness (mean square). `pause_cut`: whether a
  // cut at a pause is welcome now. Returns where to cut when a piece is complete: a window index
  // from the start of the recording; the piece is every window from the previous cut up to it.
  // At a pause the cut falls in the middle of the silence heard so far; when a piece reaches the
  // longest length without one, at the quietest window of its second half.
  // `cut_here`, when given and inside the pause, is where a cut at a pause falls instead.
  std::optional<size_t> next(float speech, float loudness, bool pause_cut,
                             std::optional<size_t> cut_here = std::nullopt);

  // The first window after the last cut (0 before any).
  size_t last_cut() const { return cut_; }
  // Since the last cut: windows of speech, and silent windows at the end.
  size_t speech_windows() const { return speech_windows_; }
  size_t silent_run() const { return silent_run_; }

 private:
  size_t cut_at(size_t window);  // returns `window` after dropping what lies before it

  CutRules rules_;
  size_t cut_ = 0;
  std::vector<float> speech_, loudness_;  // the windows since the last cut
  size_t speech_windows_ = 0;             // of those, how many are speech
  size_t silent_run_ = 0;                 // silent windows at their end
};

// What a recording's pieces found, shared by the pieces and the recording's final job.
struct Pieces {
  // The recording was thrown away: pieces not run yet are skipped and one under way stops.
  std::atomic<bool> cancelled{false};

  std::mutex mu;
  std::vector<std::string> segments;    // every piece's segments, in order
  bool language_known = false;          // the first piece with words decided the language
  std::optional<std::string> language;  // the language the later pieces are transcribed in
  std::optional<std::string> failure;   // the first piece's failure: the dictation fails with it
};

// A guess that the dictation is over: the recording since the last cut, transcribed as the tap would.
struct Guess {
  size_t from = 0, to = 0;  // the samples of the recording it covers
  // Speech came back, or the recording ended without a tap: the guess is stopped or skipped.
  std::atomic<bool> cancelled{false};

  std::mutex mu;
  bool finished = false;  // the worker is done with it
  std::optional<SpeechPort::Transcript> transcript;  // none when it failed or was stopped
  std::vector<std::string> allowed;  // the allowed languages and the hot words it ran with
  std::string hotwords;
};

// A stretch of a recording still under way, to transcribe in the background. `adopted`: a guess
// that covers exactly this stretch and ran before it; its transcript, when it has one, is the
// piece's.
struct PieceJob {
  std::shared_ptr<Pieces> pieces;
  std::vector<float> audio;
  std::shared_ptr<Guess> adopted;
};

// The recording since the last cut, transcribed in case the tap comes next.
struct GuessJob {
  std::shared_ptr<Pieces> pieces;  // for the language the pieces before it chose
  std::shared_ptr<Guess> guess;
  std::vector<float> audio;
};

// Follows one recording at a time on a thread of its own (one thread for the engine's life, which
// waits without waking while nothing records): reads the microphone's new samples every few tens of
// milliseconds, runs the voice-activity model over each new window, and hands every
// piece and every guess to the job worker (`hand_piece`, `hand_guess`) as soon as it decides on it.
// A cut at a pause and a guess wait until the worker has nothing else to do (`worker_idle`), so they
// never delay earlier jobs, and at most one guess is under way at a time. Never takes the engine's
// state lock.
class RecordingFollower {
 public:
  RecordingFollower(MicPort& mic, SpeechPort::Follower& voice, std::function<bool()> worker_idle,
                    std::function<void(PieceJob)> hand_piece, std::function<void(GuessJob)> hand_guess,
                    CutRules rules = {});
  ~RecordingFollower();
  RecordingFollower(const RecordingFollower&) = delete;
  RecordingFollower& operator=(const RecordingFollower&) = delete;

  // A recording has started (the microphone is open).
  void start();

  // Stops following. `recording`: the whole recording, once the microphone has stopped; the windows
  // the follower had not seen yet are checked for speech that makes the guess stale. Gives the pieces
  // handed over (none when the recording was never cut), the first sample after the last cut (the
  // rest of the recording is the tail), and the guess of the tail when it is still good (it covers
  // the tail from its start and no speech came after it).
  struct Cuts {
    std::shared_ptr<Pieces> pieces;
    size_t tail_from = 0;
    std::shared_ptr<Guess> guess;
    std::shared_ptr<Guess> latest;  // the last guess handed over, which a piece may have taken
    // The recording is thrown away: what was handed over is skipped, and what runs stops.
    void cancel() const {
      if (pieces) pieces->cancelled.store(true);
      if (guess) guess->cancelled.store(true);
      if (latest) latest->cancelled.store(true);
    }
  };
  Cuts stop(const std::vector<float>* recording = nullptr);

 private:
  void run();
  void follow();
  void take_window(std::span<const float> window, PieceCutter& cutter, std::vector<float>& piece);

  MicPort& mic_;
  SpeechPort::Follower& voice_;
  std::function<bool()> worker_idle_;
  std::function<void(PieceJob)> hand_piece_;
  std::function<void(GuessJob)> hand_guess_;
  CutRules rules_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool following_ = false;  // a recording is to be followed; guarded by mu_
  bool busy_ = false;       // the thread is following one; guarded by mu_
  bool quit_ = false;       // guarded by mu_

  // The follower thread's, read by stop() after joining it.
  std::shared_ptr<Pieces> pieces_;
  size_t tail_from_ = 0;
  bool cut_any_ = false;
  size_t seen_ = 0;                 // samples run through the voice-activity model
  std::shared_ptr<Guess> guess_;    // the guess of the stretch since the last cut, while it stands
  std::shared_ptr<Guess> running_;  // the latest guess handed over, which may still be running
  std::thread thread_;
};

}  // namespace quibbet
