// Work done while the user still talks. The recording is followed by the voice-activity model:
// - Pieces: once enough speech has gathered and the speaker pauses, the stretch since the last cut is
//   handed to the job worker and transcribed in the background. At the ending tap only the speech
//   after the last cut is left, so a long dictation comes back about as fast as a short one. A
//   dictation shorter than the first cut is never cut and runs exactly as before.
// - Guesses: when the speaker falls silent for a moment, what was said since the last cut is
//   transcribed in the background as the tap would have it transcribed. Most dictations end that
//   way, and the tap then finds the words ready. If the speaker talks again, the guess is stopped;
//   if the pause turns out long enough for a cut, the guess becomes the piece.
//
// Who does what: PieceCutter decides, window by window, every cut and every guess (started, dropped,
// adopted by a piece); RecordingFollower runs the voice-activity model on its own thread and carries
// those decisions out, and at the tap gives the recording's FinalAudio. Pieces and Guess are what the
// jobs share with the final job, each behind its own lock. How a stretch is transcribed (the one
// language choice of a recording, a guess's words taken) is in transcriber.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/ports.h"
#include "engine/thread_annotations.h"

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
  // Each guess that the speaker talks over doubles that wait for the rest of the recording, up to
  // 0.77 s: a speaker who pauses longer between phrases would otherwise throw away a guess at each
  // pause. The cap keeps a guess well started by the time a pause of a second ends in a tap.
  size_t guess_after_most = 24;
  float speech_above = 0.5f;   // a window at or above this probability is speech (whisper.cpp's threshold)
  float silence_below = 0.35f; // and below this one silence (its threshold for the end of speech)

  // The rules for a recogniser whose cost follows the audio's length (Parakeet): a cut at every pause
  // of half a second once a second of speech has gathered. There the ten seconds above buy nothing:
  // a piece costs its share of the whole, not a window, so cutting often adds no work, and what is
  // left at the tap is the last phrase rather than up to ten seconds. The guess that starts in the
  // pause becomes the piece, so the phrase is transcribed once. A second of speech keeps a lone word
  // ("so", "um") from being a piece of its own, which would be punctuated as a sentence.
  // bench/pauses measures both rules on a minute of dictation.
  static CutRules at_every_pause() {
    CutRules rules;
    rules.speech = 31;  // 0.99 s
    return rules;
  }
};

// What the follower does after a window: the cutter's decisions, in the order they are carried out.
struct PieceStep {
  // The guess that stood is wrong (speech came back, or a piece was cut elsewhere): stop it.
  bool drop_guess = false;
  // A piece is complete: it ends before this window index (counted from the start of the recording)
  // and begins at the previous cut.
  std::optional<size_t> cut;
  // The guess that stood covers exactly that piece: its words are the piece's.
  bool adopt_guess = false;
  // Guess the stretch from the last cut to the end of this window (never together with a cut).
  bool start_guess = false;
};

// Decides the cuts and the guesses of one recording from its windows, one after another. Pure: no
// threads or clock. At most one guess stands at a time, always of the stretch since the last cut.
class PieceCutter {
 public:
  explicit PieceCutter(CutRules rules = {}) : rules_(rules) {}

  // Takes the next window's speech probability and loudness (mean square). `worker_idle`: the job
  // worker has nothing to do, so a cut at a pause or a new guess is welcome. `guess_running`: the
  // last guess handed over is still being transcribed (no new one starts before it ends).
  // Speech drops the standing guess. At a pause the cut falls where the standing guess ends when that
  // lies inside the pause (the guess then is the piece), else in the middle of the silence heard so
  // far; a standing guess makes the cut welcome even to a busy worker, whose work it already is. When
  // a piece reaches the longest length without a pause, it is cut at the quietest window of its
  // second half. A guess starts after `guess_after` silent windows that follow speech, twice as many
  // after each guess that speech dropped (at most `guess_after_most`).
  PieceStep next(float speech, float loudness, bool worker_idle, bool guess_running = false);

  // A window heard after the recording ended, which next() never saw: it cuts nothing, but speech
  // in it makes the standing guess stale. True when it dropped the guess.
  bool drop_at_end(float speech);

  // The first window after the last cut (0 before any).
  size_t last_cut() const { return cut_; }
  // Where the standing guess ends (a window index, exclusive), when one stands.
  std::optional<size_t> guess_end() const { return guess_end_; }

 private:
  std::optional<size_t> cut_point(bool pause_cut);
  size_t cut_at(size_t window);  // returns `window` after dropping what lies before it

  CutRules rules_;
  size_t cut_ = 0;
  std::vector<float> speech_, loudness_;  // the windows since the last cut
  size_t speech_windows_ = 0;             // of those, how many are speech
  size_t silent_run_ = 0;                 // silent windows at their end
  std::optional<size_t> guess_end_;       // the standing guess covers [cut_, guess_end_)
  size_t guess_wait_ = rules_.guess_after;  // silent windows before a guess, grown by wasted guesses
};

// What a recording's pieces found, shared by the pieces' jobs and the recording's final job. The
// pieces run one after another on the job worker; the final job reads what they left after them.
// Thread-safe: every member function takes the private lock, or reads the atomic flag.
class Pieces {
 public:
  // The recording was thrown away: pieces not run yet are skipped and one under way stops.
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  // Watched by a transcription under way, which stops when it turns true.
  const std::atomic<bool>* stop_flag() const { return &cancelled_; }

  // A piece's words, in recording order. The first piece with words fixes the language for the rest,
  // as a single transcription of the whole recording would decide it once.
  void add(const SpeechPort::Transcript& transcript);
  // A piece failed: the dictation fails with the first failure, and later pieces are skipped.
  void fail(std::string failure);
  bool failed() const;
  // The language the first piece with words fixed; none before.
  std::optional<std::string> language() const;

  // Everything found so far, for the final job.
  struct Found {
    std::vector<std::string> segments;
    std::optional<std::string> language;
    std::optional<std::string> failure;
  };
  Found found() const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable Mutex mu_;
  std::vector<std::string> segments_ GUARDED_BY(mu_);
  std::optional<std::string> language_ GUARDED_BY(mu_);
  std::optional<std::string> failure_ GUARDED_BY(mu_);
};

// A guess that the dictation is over: the recording since the last cut, transcribed as the tap would.
// Made by the follower; the job worker fills it in; a piece or the final job takes its words.
// Thread-safe: every member function takes the private lock, or reads the atomic flag.
class Guess {
 public:
  Guess(size_t from, size_t to) : from_(from), to_(to) {}
  // The samples of the recording it covers.
  size_t from() const { return from_; }
  size_t to() const { return to_; }

  // Speech came back, or the recording ended without a tap: the guess is stopped or skipped.
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  const std::atomic<bool>* stop_flag() const { return &cancelled_; }

  // The worker is done with it: the transcript (none when it failed or was stopped), and the allowed
  // languages and hot words it ran with. A transcript that comes after cancel() is not kept.
  void finish(std::optional<SpeechPort::Transcript> transcript, std::vector<std::string> allowed,
              std::string hotwords);
  bool finished() const;
  // Its transcript when it still stands and ran with these allowed languages and hot words.
  std::optional<SpeechPort::Transcript> transcript_for(const std::vector<std::string>& allowed,
                                                       const std::string& hotwords) const;

 private:
  const size_t from_, to_;
  std::atomic<bool> cancelled_{false};
  mutable Mutex mu_;
  bool finished_ GUARDED_BY(mu_) = false;
  std::optional<SpeechPort::Transcript> transcript_ GUARDED_BY(mu_);
  std::vector<std::string> allowed_ GUARDED_BY(mu_);
  std::string hotwords_ GUARDED_BY(mu_);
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

// A finished recording as its final job takes it: the pieces handed over while it ran (none when it
// was never cut), the audio after the last cut, and the guess of exactly that audio when it still
// stands. Without pieces the tail is the whole recording.
struct FinalAudio {
  std::shared_ptr<Pieces> pieces;
  std::vector<float> tail;
  std::shared_ptr<Guess> guess;
};

// Follows one recording at a time on a thread of its own (one thread for the engine's life, which
// waits without waking while nothing records): reads the microphone's new samples every few tens of
// milliseconds, runs the voice-activity model over each new window, and carries out what the cutter
// decides: hands every piece and every guess to the job worker (`hand_piece`, `hand_guess`) as soon
// as it is decided, and stops a guess that turned out wrong. A cut at a pause and a guess wait until
// the worker has nothing else to do (`worker_idle`), so they never delay earlier jobs, and at most one
// guess is under way at a time. Never takes the engine's state lock. start, finish and cancel are
// called by one thread at a time.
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
  // The recording ended with a tap: stops following and gives its final audio. `recording`: the
  // whole recording, once the microphone has stopped; the windows the follower had not seen yet are
  // checked for speech that makes the guess stale.
  FinalAudio finish(std::vector<float> recording);
  // The recording is thrown away: what was handed over is skipped, and what runs stops.
  void cancel();

 private:
  void park() EXCLUDES(mu_);  // stops following and waits until the thread has let go of the recording
  void run() EXCLUDES(mu_);
  void follow() EXCLUDES(mu_);
  void take_window(std::span<const float> window, std::vector<float>& piece);
  void drop_guess();

  MicPort& mic_;
  SpeechPort::Follower& voice_;
  std::function<bool()> worker_idle_;
  std::function<void(PieceJob)> hand_piece_;
  std::function<void(GuessJob)> hand_guess_;
  CutRules rules_;

  Mutex mu_;
  CondVar wake_;
  bool following_ GUARDED_BY(mu_) = false;  // a recording is to be followed
  bool busy_ GUARDED_BY(mu_) = false;       // the thread is following one
  bool quit_ GUARDED_BY(mu_) = false;

  // The recording's, set up by start() and read by finish() and cancel() while the thread is parked,
  // used by the thread alone in between.
  PieceCutter cutter_;
  std::shared_ptr<Pieces> pieces_;
  bool cut_any_ = false;
  size_t seen_ = 0;                 // samples run through the voice-activity model
  std::shared_ptr<Guess> guess_;    // the guess the cutter holds standing
  std::shared_ptr<Guess> running_;  // the latest guess handed over, which may still be running
  std::thread thread_;
};

}  // namespace quibbet
