// Dictation jobs and the queue that hands them, in order, to the engine's one worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/pieces.h"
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

class JobQueue {
 public:
  void push(Job job);
  // The next job, waiting for one; nothing once the queue is stopped. The worker's previous job has
  // then ended.
  std::optional<Job> pop();
  // No job waits and the worker runs none.
  bool idle();
  // Wakes the worker for good (only a test's engine is ever stopped).
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool running_ = false;  // the worker took a job and has not come back for the next
};

}  // namespace quibbet
