/*
 * Holds one recording from start to finish: start opens the microphone and notes the application
 * in front, finish turns the captured audio into a SpeechJob or nothing, and cancel discards it.
 * With a voice model, a RecordingFollower pushes pieces and guesses into the job queue while
 * recording.
 */
#include "engine/recordings.h"

namespace quibbet {

// The lambdas capture jobs by reference, so the queue must outlive this object.
Recordings::Recordings(MicPort& mic, std::function<AppIdentity()> active_app,
                       std::unique_ptr<SpeechPort::Follower> voice, JobQueue& jobs, CutRules rules)
    : mic_(mic), active_app_(std::move(active_app)), voice_(std::move(voice)) {
  if (voice_) {
    follower_ = std::make_unique<RecordingFollower>(
        mic_, *voice_, [&jobs] { return jobs.idle(); }, [&jobs](PieceJob piece) { jobs.push(std::move(piece)); },
        [&jobs](GuessJob guess) { jobs.push(std::move(guess)); }, rules);
  }
}

Recordings::~Recordings() {
  follower_.reset();  // before the voice-activity model it uses
}

Status Recordings::start(const std::string& mic) {
  Status opened = mic_.start(mic);
  if (!opened.is_ok()) return opened;
  // Cleared first, so if active_app_ throws, the identity is empty rather than the previous
  // recording's.
  app_ = AppIdentity{};
  try {
    app_ = active_app_();
  } catch (...) {
    // An unknown application is reported as empty; it must not cost the recording.
  }
  if (follower_) follower_->start();
  return Status::ok();
}

Recordings::Finished Recordings::finish(bool command) {
  MicPort::Result result = mic_.stop();
  Finished finished;
  finished.dropped = result.dropped;
  finished.blocks = result.dropped + result.audio.size() / BLOCK_SAMPLES;
  const double seconds = static_cast<double>(result.audio.size()) / RATE_HZ;
  // Example: 3200 samples are 0.2 s, under MIN_SECONDS, so no job is made; dropped and blocks are
  // still reported.
  if (seconds < MIN_SECONDS || result.peak < SPEECH_LEVEL) {
    if (follower_) follower_->cancel();
    return finished;
  }
  FinalAudio audio =
      follower_ ? follower_->finish(std::move(result.audio)) : FinalAudio{nullptr, std::move(result.audio), nullptr};
  finished.job = SpeechJob{std::move(audio), seconds, app_, command};
  return finished;
}

void Recordings::cancel() {
  if (follower_) follower_->cancel();
  mic_.stop();  // the recording is thrown away
}

}  // namespace quibbet
