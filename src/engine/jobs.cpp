// Dictation jobs: accepting a recording, the queue, and the one worker that runs jobs in order.
#include <cmath>

#include "engine/engine.h"
#include "engine/command_line.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

std::vector<std::string> _codes(const std::string& language) {
  std::vector<std::string> codes;
  if (language == "auto") return codes;
  for (const std::string_view code : split(language, ',')) codes.emplace_back(code);
  return codes;
}

}  // namespace

void Engine::_finish() {
  recording_.store(false);
  MicPort::Result result = parts_.mic->stop();
  if (result.dropped > 0) {
    // The recorder fell behind and the text may miss words: the user should know why.
    Json e = event("error");
    e["message"] = "Audio was lost: " + std::to_string(result.dropped) + " of " +
                   std::to_string(result.dropped + result.audio.size() / BLOCK_SAMPLES) +
                   " blocks of the recording were dropped";
    emit(e);
  }
  const double seconds = static_cast<double>(result.audio.size()) / RATE_HZ;
  if (seconds < MIN_SECONDS || result.peak < SPEECH_LEVEL) {
    Json e = event("status");
    e["state"] = idle_state();
    e["detail"] = "nothing heard";
    e["mic"] = parts_.mic->mic_name();
    emit(e);
    return;
  }
  pending_.fetch_add(1);
  const bool command = command_.load();
  Json e = event("status");
  e["state"] = "transcribing";
  e["detail"] = command ? Json("command") : Json(nullptr);
  emit(e);
  _queue(SpeechJob{std::move(result.audio), seconds, app_.get(), command});
}

void Engine::_rewrite(const Json& command) {
  const auto text = [&](const char* key) {
    auto it = command.find(key);
    return it == command.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  _queue(RewriteJob{text("instruction"), text("selection"), text("language")});
}

void Engine::_queue(Job job) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

void Engine::_worker() {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(jobs_mu_);
      jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      if (!_run_job(job)) continue;  // command mode: the rewrite job will finish it
    } catch (const std::exception& e) {
      Json err = event("error");
      err["message"] = "Transcription failed: " + short_failure(e.what());
      emit(err);
    } catch (...) {
      Json err = event("error");
      err["message"] = "Transcription failed: unknown error";
      emit(err);
    }
    // One step with the talk key: a recording that starts now comes before or after this "ready",
    // and a "ready" is never announced during a recording.
    std::lock_guard<std::mutex> lock(state_mu_);
    _lower_pending();
    if (pending_.load() == 0 && !recording_.load()) {
      Json ready = event("status");
      ready["state"] = "ready";
      emit(ready);
    }
  }
}

// A "rewrite" that answers no command event would push the count below the jobs really pending; the
// count never goes below zero so that the engine still reports "ready" and the idle watcher still works.
void Engine::_lower_pending() {
  int n = pending_.load();
  while (n > 0 && !pending_.compare_exchange_weak(n, n - 1)) {
  }
}

bool Engine::_run_job(const Job& job) {
  if (const auto* speech = std::get_if<SpeechJob>(&job)) return _run_speech(*speech);
  _run_rewrite(std::get<RewriteJob>(job));
  return true;
}

bool Engine::_run_speech(const SpeechJob& job) {
  const double started = parts_.clock();
  const std::vector<std::string> allowed = _codes(language_.get());
  const std::optional<std::string> language = model_->pick_language(job.audio, allowed);
  const SpeechPort::Transcript transcript = model_->transcribe(job.audio, language, words_.get()->vocab);
  std::string joined;
  for (const auto& s : transcript.segments) joined += s;
  const std::string raw = trimmed(joined);  // white space of every script (U+3000, U+00A0, ...)

  if (job.command) {
    const std::string instruction = parts_.text.tidy(raw);
    if (instruction.empty()) return true;
    cmd_exe_.set(job.app.exe);
    Json e = event("command");
    e["instruction"] = instruction;
    e["language"] = transcript.language;
    emit(e);
    return false;
  }

  // The keep list, the Chinese setting and the rules are read when the pipeline gets to them: a
  // setting changed during the job counts for the parts that come after the change.
  TextPort::Polisher polisher;
  const std::string tier = ai_.get();
  if (tier != "off" && ai_ready_.load()) {
    polisher = [this, app = job.app](const std::string& text) {
      return parts_.ai->polish(text, app.exe, app.title, words_.get()->keep);
    };
  } else if (tier == "off" && fix_ready_.load()) {
    polisher = [this](const std::string& text) { return parts_.ai->fix(text); };
  }
  const std::string text = parts_.text.finish_text(
      raw, transcript.language, polisher, [this] { return chinese_.get(); }, [this] { return words_.get()->rules; });

  Json e = event("text");
  e["text"] = text;
  e["raw"] = raw;
  e["app"] = job.app.exe;
  e["seconds"] = std::round(job.seconds * 100.0) / 100.0;
  e["ms"] = static_cast<int64_t>((parts_.clock() - started) * 1000.0);
  e["language"] = transcript.language;
  emit(e);
  return true;
}

void Engine::_run_rewrite(const RewriteJob& job) {
  const double started = parts_.clock();
  const std::string tier = ai_.get();
  std::optional<std::string> result;
  if (tier != "off" && ai_ready_.load()) result = parts_.ai->rewrite(job.instruction, job.selection);
  if (!result) {
    Json e = event("error");
    e["message"] = tier == "off" ? "Command mode needs AI light or full (> ai); nothing was changed"
                                 : "The AI is still loading or unavailable; nothing was changed";
    emit(e);
    return;
  }
  if (chinese_.get() == "traditional" && job.language != "ja" && job.language != "ko")
    result = parts_.text.to_traditional(*result);
  Json e = event("text");
  e["text"] = *result;
  e["raw"] = job.instruction;
  e["mode"] = "command";
  e["seconds"] = 0;
  e["ms"] = static_cast<int64_t>((parts_.clock() - started) * 1000.0);
  e["language"] = job.language;
  emit(e);
}

}  // namespace quibbet
