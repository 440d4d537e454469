// The transcriber: the jobs the engine's worker runs, from audio (or a spoken instruction) to the event
// that reports them. One recording may come in several jobs (pieces.h): the pieces and guesses made
// while it ran, then its final job, which alone reports.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/events.h"
#include "engine/jobs.h"
#include "engine/ports.h"
#include "engine/settings.h"
#include "engine/shared.h"

namespace quibbet {

// What the job runners read and drive; every reference outlives the Transcriber.
struct TranscriberParts {
  std::unique_ptr<SpeechPort> speech;                      // the loaded recogniser, owned from now on
  EventWriter& events;
  const Shared<std::shared_ptr<const Settings>>& settings;  // read at the moment each step needs it
  AiPort* ai = nullptr;                                     // none: no local AI at all
  std::function<bool()> polish_ready;                       // the polish model is loaded
  std::function<bool()> fix_ready;                          // the fix model is loaded
  // A spoken instruction is about to go to the shell; `app` is where it was spoken.
  std::function<void(const AppIdentity& app)> on_command;
  Clock clock;
};

// Runs one job at a time, on the engine's job worker alone. Failures of a final job or a rewrite are
// thrown for the worker to report; a piece's or guess's failure stays with its recording.
class Transcriber {
 public:
  explicit Transcriber(TranscriberParts parts);

  // A recording's final job: done (the text or nothing was reported), or a spoken instruction went to
  // the shell and the rewrite that answers it finishes the dictation.
  JobEnd run_speech(const SpeechJob& job);
  // A piece of a recording that still runs: its words wait in the recording's Pieces for the final job.
  void run_piece(const PieceJob& job);
  // A guess that the dictation is over, kept for the piece or the final job that takes it. A guess that
  // fails or is stopped is forgotten: what comes after transcribes as if there had been none.
  void run_guess(const GuessJob& job);
  // The selection rewritten by the spoken instruction.
  void run_rewrite(const RewriteJob& job);
  // Nothing waits for the recogniser now: it gives back what only its calls use (SpeechPort::rest).
  void rest() { parts_.speech->rest(); }

 private:
  SpeechPort::Transcript transcribe(const std::vector<float>& audio, const Pieces* pieces, const Guess* guess,
                                    const Settings& settings, const std::atomic<bool>* stop);
  std::optional<std::string> language_for(const std::vector<float>& audio, const Pieces* pieces,
                                          const Settings& settings);

  TranscriberParts parts_;
};

}  // namespace quibbet
