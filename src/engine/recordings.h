// Recordings: the microphone opened at the talk key, the recording followed while it runs (pieces.h),
// and what it becomes at the tap: a job for the worker, or nothing heard.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/jobs.h"
#include "engine/pieces.h"
#include "engine/ports.h"
#include "keys/foreground.h"

namespace quibbet {

constexpr double MIN_SECONDS = 0.25;   // a shorter recording is dropped
constexpr double SPEECH_LEVEL = 0.15;  // a recording whose peak stays below this is dropped
constexpr int RATE_HZ = 16000;
constexpr size_t BLOCK_SAMPLES = 512;  // the microphone's block

// One recording at a time. Not thread-safe: the engine calls it from one thread at a time (the talk
// key's steps, under its state lock). The pieces and guesses it hands to `jobs` while a recording runs
// come from its follower's thread.
class Recordings {
 public:
  // `voice`: the voice-activity model that follows each recording so that long ones are cut into
  // pieces while they run, by `rules`; none: every recording is transcribed whole at the tap.
  Recordings(MicPort& mic, std::function<AppIdentity()> active_app, std::unique_ptr<SpeechPort::Follower> voice,
             JobQueue& jobs, CutRules rules = {});
  ~Recordings();
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  // Opens the wanted microphone ("" = the default), notes the application in front and starts
  // following. A failure's message is for the user; nothing has started then.
  Status start(const std::string& mic);

  // The recording ended with the tap. `command`: it is a spoken instruction rather than dictation (the
  // talk key decides, and may have changed its mind while the recording ran).
  struct Finished {
    size_t dropped = 0;  // blocks lost on the way: the audio has gaps
    size_t blocks = 0;   // every block of the recording, lost ones included
    // The dictation's final job; none when the recording was too short or too quiet to hold speech
    // (what was handed over while it ran is then stopped).
    std::optional<SpeechJob> job;
  };
  Finished finish(bool command);

  // The recording is thrown away, with everything handed over while it ran.
  void cancel();

  // The microphone the last recording used.
  std::string mic_name() { return mic_.mic_name(); }

 private:
  MicPort& mic_;
  std::function<AppIdentity()> active_app_;
  std::unique_ptr<SpeechPort::Follower> voice_;
  std::unique_ptr<RecordingFollower> follower_;  // none without a voice-activity model
  AppIdentity app_;                              // in front when the recording started
};

}  // namespace quibbet
