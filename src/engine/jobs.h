// Dictation jobs and the queue that hands them, in order, to the engine's one worker.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/pieces.h"
#include "engine/thread_annotations.h"
#include "keys/foreground.h"

namespace quibbet {

// A finished recording to transcribe.
struct SpeechJob {
  FinalAudio audio;       // mono, 16 kHz; with pieces, only the tail after the last cut is left to do
  double seconds = 0.0;   // the whole recording's length
  AppIdentity app;        // the application in front when it started
  bool command = false;   // a spoken instruction rather than dictation
};

// The shell's "rewrite": the spoken instruction applied to the selected text.
struct RewriteJob {
  std::string instruction, selection, language;
};

using Job = std::variant<SpeechJob, RewriteJob, PieceJob, GuessJob>;

// How a recording's or a rewrite's job ended for the worker.
enum class JobEnd {
  Done,           // the dictation is over: "ready" follows when nothing else waits
  AwaitsRewrite,  // command mode: the instruction went to the shell, whose "rewrite" job finishes it
};

class JobQueue {
 public:
  void push(Job job) EXCLUDES(mu_);
  // The next job, waiting for one; nothing once the queue is stopped. The worker's previous job has
  // then ended.
  std::optional<Job> pop() EXCLUDES(mu_);
  // No job waits and the worker runs none.
  bool idle() EXCLUDES(mu_);
  // Wakes the worker for good (only a test's engine is ever stopped).
  void stop() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // the worker took a job and has not come back for the next
};

}  // namespace quibbet
