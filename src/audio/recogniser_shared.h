// What the two model families' recognisers share (whisper_recogniser.cpp, parakeet_recogniser.cpp,
// both on the same ggml and its back-end modules): the libraries' log, the thread count, the
// voice-activity filter and the choice of device. Internal to src/audio/.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/recogniser.h"
#include "audio/whisper_recogniser.h"

struct whisper_vad_context;

namespace quibbet {

// The last error that whisper.cpp, libparakeet or ggml logged on this thread as " (text)", or empty:
// for the end of a thrown message. clear_library_error() forgets it before a call.
std::string library_error();
void clear_library_error();

// While one lives, the libraries' complaints on this thread about a computation that `abort` has
// stopped are dropped (they are no news). Not nestable.
class StoppingScope {
 public:
  explicit StoppingScope(const std::atomic<bool>* abort);
  ~StoppingScope();
  StoppingScope(const StoppingScope&) = delete;
  StoppingScope& operator=(const StoppingScope&) = delete;
};

// Threads for a transcription: one per core, one fewer while the microphone records.
int recogniser_threads();

// The voice-activity model of a recogniser: the filter that keeps a recording's speech (opened on
// first use) and followers with their own copies. An empty path makes both fail when used.
class VoiceFilter {
 public:
  explicit VoiceFilter(std::string vad_path);
  ~VoiceFilter();
  VoiceFilter(const VoiceFilter&) = delete;
  VoiceFilter& operator=(const VoiceFilter&) = delete;

  // The recording's speech stretches, joined in order; empty when the model hears none. Throws.
  std::vector<float> speech_only(std::span<const float> audio);
  std::unique_ptr<VoiceFollower> follower();
  // Frees the filter's copy of the model (some 3 to 7 MB with its buffers) until speech_only needs it
  // again, which costs a load of the small model file (tens of milliseconds). Followers keep theirs.
  void rest();
  // Whether the filter holds its copy of the model now.
  bool holds_model() const { return vad_ != nullptr; }

 private:
  std::string path_;
  whisper_vad_context* vad_ = nullptr;
};

// Loads a model on the best device as load_whisper does, for any family: `load_on(use_gpu, device,
// failure)` makes the recogniser on the GPU of that index (or the CPU), throwing a message that
// begins with `failure` when it cannot; `cpu_failure` begins the message of a failed CPU load. The
// warm-up pass, the GPU fallback and its report follow `callbacks` and `options`.
using RecogniserMaker =
    std::function<std::unique_ptr<Recogniser>(bool use_gpu, int device, const std::string& failure)>;
LoadedModel load_on_device(const RecogniserMaker& load_on, const std::string& cpu_failure,
                           const LoadCallbacks& callbacks, const WhisperLoadOptions& options);

}  // namespace quibbet
