// What the engine core needs from the parts that are slow, hardware or another process, in the
// engine's own terms. Production wires these to the real recorder, recogniser and local AI (see
// wiring.cpp); tests to fakes. The text functions are pure and fast: the engine calls them itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibbet {

// The outcome of a step that can fail with a message for the user.
class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status failed(std::string message) { return Status(std::move(message)); }
  bool is_ok() const { return !failure_; }
  const std::string& message() const { return *failure_; }  // only when failed

 private:
  Status() = default;
  explicit Status(std::string message) : failure_(std::move(message)) {}
  std::optional<std::string> failure_;
};

// The microphone. start/stop run on the key-hook thread; levels are reported by the recorder itself.
class MicPort {
 public:
  struct Result {
    std::vector<float> audio;  // mono, 16 kHz
    double peak = 0.0;         // highest block level, 0..1
    size_t dropped = 0;        // blocks of 512 samples lost on the way: the audio has gaps
  };
  virtual ~MicPort() = default;
  // Opens the wanted microphone ("" = the default) and starts recording.
  virtual Status start(const std::string& mic) = 0;
  virtual Result stop() = 0;
  // The name of the microphone picked at the last start.
  virtual std::string mic_name() = 0;
  // While recording: appends the samples recorded so far from sample `from` on to `out` and returns
  // how many. Called by one thread (the recording's follower) between start and stop.
  virtual size_t copy_since(size_t from, std::vector<float>& out) = 0;
};

// The microphone report: the names and the one a recording would use, or a failure text.
struct MicReport {
  std::vector<std::string> list;
  std::string current;
  std::optional<std::string> failure;
};

// The loaded recogniser. Only the job worker calls it, one operation at a time.
class SpeechPort {
 public:
  struct Transcript {
    std::vector<std::string> segments;
    std::string language;
  };
  // The voice-activity model following a recording as it arrives, one window of 512 samples after
  // another, with the speech probability (0..1) that the filter gives that window of the whole
  // recording. next() throws on failure.
  class Follower {
   public:
    virtual ~Follower() = default;
    virtual void restart() = 0;  // a new recording
    virtual float next(std::span<const float> window) = 0;
  };

  virtual ~SpeechPort() = default;
  // The language to transcribe in, chosen among `allowed`; none lets the recogniser detect it.
  virtual std::optional<std::string> pick_language(const std::vector<float>& audio,
                                                   const std::vector<std::string>& allowed) = 0;
  // Voice-activity filter on, no conditioning on previous text, beam width 5, hot words when not empty.
  // Without a `language`, a recogniser that tells it from its transcript chooses among `allowed`.
  // When `abort` is given and becomes true, the transcription stops early and throws.
  virtual Transcript transcribe(const std::vector<float>& audio, const std::optional<std::string>& language,
                                const std::vector<std::string>& allowed, const std::string& hotwords,
                                const std::atomic<bool>* abort) = 0;
  // A follower of its own, used on another thread than the calls above; none when there is no
  // voice-activity model (recordings are then never cut into pieces).
  virtual std::unique_ptr<Follower> follow_voice() = 0;
  // Nothing waits for the recogniser now (a dictation's work is done and no recording runs): it may
  // give back what only the calls above use until the next one needs it. Followers are left alone.
  virtual void rest() {}
  // True when a transcription costs in proportion to the audio's length, so that cutting a recording
  // into many short pieces costs no more than one long one (see CutRules::at_every_pause).
  virtual bool cost_follows_length() const { return false; }
};

struct LoadedSpeech {
  std::unique_ptr<SpeechPort> model;
  std::string device;  // "cuda", "vulkan", "cpu" or "mlx"
};

// Loads the recogniser at start-up. `progress` gets "loading" details (downloads), `warn` the text of
// an error event (the GPU fallback). Throws when no device can load it.
using SpeechLoader = std::function<LoadedSpeech(const std::string& name,
                                                const std::function<void(const std::string&)>& progress,
                                                const std::function<void(const std::string&)>& warn)>;

// A model the local AI server should have loaded.
struct ModelRequest {
  std::string model;   // the model's key in the server's catalogue
  std::string ident;   // the name it is loaded under
  std::string gpu;     // how much of it goes on the GPU ("max", "off")
  std::string source;  // where the server downloads it from when it is missing
};

// The local AI server and the three uses of its models. None of these throws.
class AiPort {
 public:
  using Progress = std::function<void(const std::string&)>;
  virtual ~AiPort() = default;
  // Downloads and loads the model as needed; a failure's message is for the user.
  virtual Status ensure_model(const ModelRequest& request, const Progress& progress) = 0;
  virtual bool loaded(const std::string& ident) = 0;
  virtual void unload(const std::string& ident) = 0;
  // The answers; nothing when the server gives none.
  virtual std::optional<std::string> polish(const std::string& text, const std::string& exe,
                                            const std::string& title, const std::vector<std::string>& keep) = 0;
  virtual std::optional<std::string> fix(const std::string& text) = 0;
  virtual std::optional<std::string> rewrite(const std::string& instruction, const std::string& selection) = 0;
};

}  // namespace quibbet
