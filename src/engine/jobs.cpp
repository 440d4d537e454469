// Dictation jobs: accepting a recording, the queue, and the one worker that runs jobs in order.
#include "engine/jobs.h"

#include <algorithm>

#include "engine/command_line.h"
#include "engine/engine.h"
#include "text/chinese.h"
#include "text/finish.h"
#include "text/tidy.h"
#include "text/unicode.h"

namespace quibbet {

void JobQueue::push(Job job) {
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

std::optional<Job> JobQueue::pop() {
  MutexLock lock(mu_);
  running_ = false;
  while (!stopping_ && jobs_.empty()) cv_.wait(mu_);
  if (stopping_) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  running_ = true;
  return job;
}

bool JobQueue::idle() {
  MutexLock lock(mu_);
  return jobs_.empty() && !running_;
}

void JobQueue::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

// The talk key's step that ended the recording (under state_mu_).
void Engine::finish_recording() {
  MicPort::Result result = parts_.mic->stop();
  RecordingFollower::Cuts cuts = follower_ ? follower_->stop(&result.audio) : RecordingFollower::Cuts{};
  if (result.dropped > 0) {
    // The recorder fell behind and the text may miss words: the user should know why.
    events_.error("Audio was lost: " + std::to_string(result.dropped) + " of " +
                  std::to_string(result.dropped + result.audio.size() / BLOCK_SAMPLES) +
                  " blocks of the recording were dropped");
  }
  const double seconds = static_cast<double>(result.audio.size()) / RATE_HZ;
  if (seconds < MIN_SECONDS || result.peak < SPEECH_LEVEL) {
    cuts.cancel();
    events_.nothing_heard(idle_state(), parts_.mic->mic_name());
    return;
  }
  pending_.fetch_add(1);
  const bool command = keys_.command;
  events_.transcribing(command);
  if (cuts.pieces) {
    // The pieces are in the queue ahead of this job: only the rest of the recording is left.
    result.audio.erase(result.audio.begin(),
                       result.audio.begin() + static_cast<std::ptrdiff_t>(std::min(cuts.tail_from, result.audio.size())));
  }
  if (cuts.guess && (cuts.guess->from != cuts.tail_from || cuts.guess->to > cuts.tail_from + result.audio.size())) {
    cuts.guess->cancelled.store(true);  // not a guess of this audio (cannot happen; never trust it then)
    cuts.guess.reset();
  }
  jobs_.push(SpeechJob{std::move(result.audio), seconds, app_.get(), command, cuts.pieces, cuts.guess});
}

void Engine::rewrite(const Json& command) {
  const auto text = [&](const char* key) {
    auto it = command.find(key);
    return it == command.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  jobs_.push(RewriteJob{text("instruction"), text("selection"), text("language")});
}

void Engine::work() {
  while (std::optional<Job> job = jobs_.pop()) {
    // Work on a recording still running: its final job counts and reports.
    if (const auto* piece = std::get_if<PieceJob>(&*job)) {
      run_piece(*piece);
      continue;
    }
    if (const auto* guess = std::get_if<GuessJob>(&*job)) {
      run_guess(*guess);
      continue;
    }
    try {
      if (run_job(*job) == JobEnd::AwaitsRewrite) continue;
    } catch (const std::exception& e) {
      events_.error("Transcription failed: " + short_failure(e.what()));
    } catch (...) {
      events_.error("Transcription failed: unknown error");
    }
    // One step with the talk key: a recording that starts now comes before or after this "ready",
    // and a "ready" is never announced during a recording.
    MutexLock lock(state_mu_);
    lower_pending();
    if (pending_.load() == 0 && !keys_.recording) events_.ready();
  }
}

// A "rewrite" that answers no command event would push the count below the jobs really pending; the
// count never goes below zero so that the engine still reports "ready" and the idle watcher still works.
void Engine::lower_pending() {
  int n = pending_.load();
  while (n > 0 && !pending_.compare_exchange_weak(n, n - 1)) {
  }
}

JobEnd Engine::run_job(const Job& job) {
  if (const auto* speech = std::get_if<SpeechJob>(&job)) return run_speech(*speech);
  run_rewrite(std::get<RewriteJob>(job));
  return JobEnd::Done;
}

// A piece of a recording that is still running: its words wait in the recording's Pieces for the
// final job, which alone reports. The first piece with words fixes the language for the rest, as a
// single transcription of the whole recording would decide it once.
void Engine::run_piece(const PieceJob& job) {
  Pieces& pieces = *job.pieces;
  if (pieces.cancelled.load()) return;
  std::optional<std::string> language;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(pieces.mu);
    if (pieces.failure) return;  // the dictation has failed already
    known = pieces.language_known;
    language = pieces.language;
  }
  try {
    const auto settings = settings_.get();
    std::optional<SpeechPort::Transcript> guessed;
    if (job.adopted) guessed = guessed_transcript(*job.adopted, *settings);
    if (!guessed && !known) language = model_->pick_language(job.audio, settings->languages());
    SpeechPort::Transcript t = guessed ? std::move(*guessed)
                                       : model_->transcribe(job.audio, language, settings->words->vocab, &pieces.cancelled);
    std::lock_guard<std::mutex> lock(pieces.mu);
    pieces.segments.insert(pieces.segments.end(), t.segments.begin(), t.segments.end());
    if (!known && !t.segments.empty()) {
      pieces.language_known = true;
      pieces.language = t.language;
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(pieces.mu);
    pieces.failure = e.what();
  } catch (...) {
    std::lock_guard<std::mutex> lock(pieces.mu);
    pieces.failure = "unknown error";
  }
}

// A guess that the dictation is over: the recording since the last cut transcribed as the final job
// would (the same language choice and hot words), kept for it. A guess that fails or is stopped is
// forgotten: the tap then transcribes as if there had been none.
void Engine::run_guess(const GuessJob& job) {
  Guess& guess = *job.guess;
  std::optional<SpeechPort::Transcript> transcript;
  const auto settings = settings_.get();
  if (!guess.cancelled.load() && !job.pieces->cancelled.load()) {
    std::optional<std::string> language;
    bool known = false, failed = false;
    {
      std::lock_guard<std::mutex> lock(job.pieces->mu);
      failed = job.pieces->failure.has_value();
      known = job.pieces->language_known;
      language = job.pieces->language;
    }
    try {
      if (!failed) {
        if (!known) language = model_->pick_language(job.audio, settings->languages());
        transcript = model_->transcribe(job.audio, language, settings->words->vocab, &guess.cancelled);
      }
    } catch (...) {
      transcript.reset();
    }
  }
  std::lock_guard<std::mutex> lock(guess.mu);
  guess.finished = true;
  if (transcript && !guess.cancelled.load()) {
    guess.transcript = std::move(transcript);
    guess.allowed = settings->languages();
    guess.hotwords = settings->words->vocab;
  }
}

// The guess's transcript when it still stands and ran with the settings that hold now.
std::optional<SpeechPort::Transcript> Engine::guessed_transcript(Guess& guess, const Settings& settings) {
  std::lock_guard<std::mutex> lock(guess.mu);
  if (guess.cancelled.load() || !guess.transcript || guess.allowed != settings.languages() ||
      guess.hotwords != settings.words->vocab)
    return std::nullopt;
  return guess.transcript;
}

JobEnd Engine::run_speech(const SpeechJob& job) {
  const double started = parts_.clock();
  const auto settings = settings_.get();
  std::vector<std::string> segments;
  std::optional<std::string> language;
  bool known = false;
  if (job.pieces) {
    std::lock_guard<std::mutex> lock(job.pieces->mu);
    if (job.pieces->failure) throw std::runtime_error(*job.pieces->failure);
    segments = job.pieces->segments;
    known = job.pieces->language_known;
    language = job.pieces->language;
  }
  SpeechPort::Transcript transcript;
  std::optional<SpeechPort::Transcript> guessed;
  if (job.guess) guessed = guessed_transcript(*job.guess, *settings);
  if (guessed) {
    transcript = std::move(*guessed);  // the speaker had stopped: the words were ready at the tap
  } else if (job.pieces && job.audio.empty()) {
    transcript.language = language.value_or("en");  // the tap came right at a cut
  } else {
    if (!known) language = model_->pick_language(job.audio, settings->languages());
    transcript = model_->transcribe(job.audio, language, settings->words->vocab, nullptr);
  }
  segments.insert(segments.end(), transcript.segments.begin(), transcript.segments.end());
  std::string joined;
  for (const auto& s : segments) joined += s;
  const std::string raw = trimmed(joined);  // white space of every script (U+3000, U+00A0, ...)

  if (job.command) {
    const std::string instruction = tidy(raw);
    if (instruction.empty()) return JobEnd::Done;
    cmd_exe_.set(job.app.exe);
    events_.command(instruction, transcript.language);
    return JobEnd::AwaitsRewrite;
  }

  // The keep list, the Chinese setting and the rules are read when the pipeline gets to them: a
  // setting changed during the job counts for the parts that come after the change.
  Polisher polisher;
  if (settings->ai != Tier::Off && polish_ready()) {
    polisher = [this, app = job.app](const std::string& text) {
      return parts_.ai->polish(text, app.exe, app.title, settings_.get()->words->keep);
    };
  } else if (settings->ai == Tier::Off && fix_ready()) {
    polisher = [this](const std::string& text) { return parts_.ai->fix(text); };
  }
  const std::string text = finish_text(
      raw, transcript.language, polisher, [this] { return settings_.get()->chinese; },
      [this]() -> std::shared_ptr<const Rules> {
        std::shared_ptr<const Words> words = settings_.get()->words;
        return std::shared_ptr<const Rules>(words, &words->rules);  // shares the word list's ownership
      });

  events_.text({text, raw, job.app.exe, job.seconds, static_cast<int64_t>((parts_.clock() - started) * 1000.0),
                transcript.language});
  return JobEnd::Done;
}

void Engine::run_rewrite(const RewriteJob& job) {
  const double started = parts_.clock();
  const Tier tier = settings_.get()->ai;
  std::optional<std::string> result;
  if (tier != Tier::Off && polish_ready()) result = parts_.ai->rewrite(job.instruction, job.selection);
  if (!result) {
    events_.error(tier == Tier::Off ? "Command mode needs AI light or full (> ai); nothing was changed"
                                    : "The AI is still loading or unavailable; nothing was changed");
    return;
  }
  if (settings_.get()->chinese == "traditional" && job.language != "ja" && job.language != "ko")
    result = to_traditional(*result);
  events_.rewritten(*result, job.instruction, static_cast<int64_t>((parts_.clock() - started) * 1000.0),
                    job.language);
}

}  // namespace quibbet
