// Dictation jobs: the queue, and the one worker that runs them in order (transcriber.h runs each).
#include "engine/jobs.h"

#include "engine/command_line.h"
#include "engine/engine.h"
#include "protocol/words.h"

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

void Engine::rewrite(const Json& command) {
  const auto text = [&](std::string_view key) {
    auto it = command.find(key);
    return it == command.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  jobs_.push(RewriteJob{text(protocol::member::INSTRUCTION), text(protocol::member::SELECTION),
                       text(protocol::member::LANGUAGE)});
}

void Engine::work() {
  while (std::optional<Job> job = jobs_.pop()) {
    // Work on a recording still running: its final job counts and reports.
    if (const auto* piece = std::get_if<PieceJob>(&*job)) {
      transcriber_->run_piece(*piece);
      continue;
    }
    if (const auto* guess = std::get_if<GuessJob>(&*job)) {
      transcriber_->run_guess(*guess);
      continue;
    }
    try {
      if (run_job(*job) == JobEnd::AwaitsRewrite) continue;
    } catch (const std::exception& e) {
      events_.error("Transcription failed: " + short_failure(e.what()));
    } catch (...) {
      events_.error("Transcription failed: unknown error");
    }
    bool idle = false;
    {
      MutexLock lock(state_mu_);
      lower_pending();
      idle = pending_.load() == 0 && !keys_.recording;
    }
    if (!idle) continue;
    // The dictation's work is over and no recording runs, so no guess or piece of one waits: what
    // only transcriptions use goes back until the next one, before "ready", so that the engine the
    // shell sees waiting holds no more than it will while it waits. A recording that starts meanwhile
    // only makes its first transcription load it again; its follower is not touched.
    transcriber_->rest();
    // One step with the talk key: a recording that starts now comes before or after this "ready",
    // and a "ready" is never announced during a recording (nor while the job it made waits).
    MutexLock lock(state_mu_);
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
  if (const auto* speech = std::get_if<SpeechJob>(&job)) return transcriber_->run_speech(*speech);
  transcriber_->run_rewrite(std::get<RewriteJob>(job));
  return JobEnd::Done;
}

}  // namespace quibbet
