// What the engine core needs from the other subsystems, in the engine's own terms. Production wires
// these to the real recorder, recogniser, text pipeline and local AI (see wiring.cpp); tests to fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quibbet {

// The microphone. start/stop run on the key-hook thread; levels are reported by the recorder itself.
class MicPort {
 public:
  struct Result {
    std::vector<float> audio;  // mono, 16 kHz
    double peak = 0.0;         // highest block level, 0..1
    size_t dropped = 0;        // blocks of 512 samples lost on the way: the audio has gaps
  };
  virtual ~MicPort() = default;
  // Opens the wanted microphone ("" = the default) and starts recording; the failure text otherwise.
  virtual std::optional<std::string> start(const std::string& mic) = 0;
  virtual Result stop() = 0;
  // The name of the microphone picked at the last start.
  virtual std::string mic_name() = 0;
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
  virtual ~SpeechPort() = default;
  // The language to transcribe in, chosen among `allowed`; none lets the recogniser detect it.
  virtual std::optional<std::string> pick_language(const std::vector<float>& audio,
                                                   const std::vector<std::string>& allowed) = 0;
  // Voice-activity filter on, no conditioning on previous text, beam width 5, hot words when not empty.
  virtual Transcript transcribe(const std::vector<float>& audio, const std::optional<std::string>& language,
                                const std::string& hotwords) = 0;
};

struct LoadedSpeech {
  std::unique_ptr<SpeechPort> model;
  std::string device;  // "cuda", "cpu" or "mlx"
};

// Loads the recogniser at start-up. `progress` gets "loading" details (downloads), `warn` the text of
// an error event (the GPU fallback). Throws when no device can load it.
using SpeechLoader = std::function<LoadedSpeech(const std::string& name,
                                                const std::function<void(const std::string&)>& progress,
                                                const std::function<void(const std::string&)>& warn)>;

// The local AI server and the three uses of its models. None of these throws.
class AiPort {
 public:
  using Progress = std::function<void(const std::string&)>;
  virtual ~AiPort() = default;
  virtual std::optional<std::string> ensure_model(const std::string& model, const Progress& progress,
                                                  const std::string& ident, const std::string& gpu,
                                                  const std::string& source) = 0;
  virtual bool loaded(const std::string& ident) = 0;
  virtual void unload(const std::string& ident) = 0;
  virtual std::optional<std::string> polish(const std::string& text, const std::string& exe,
                                            const std::string& title, const std::vector<std::string>& keep) = 0;
  virtual std::optional<std::string> fix(const std::string& text) = 0;
  virtual std::optional<std::string> rewrite(const std::string& instruction, const std::string& selection) = 0;
};

// A word-list rule as the finishing pipeline applies it; opaque to the engine.
struct CompiledWords;

// The text pipeline.
struct TextPort {
  using Polisher = std::function<std::optional<std::string>(const std::string&)>;
  std::function<std::string(const std::string&)> tidy;
  // raw, language, polisher (may be empty), then readers of the Chinese setting and of the compiled
  // word list (may give null), each called only when the pipeline gets to that step.
  std::function<std::string(const std::string&, const std::string&, const Polisher&,
                            const std::function<std::string()>&,
                            const std::function<std::shared_ptr<const CompiledWords>()>&)>
      finish_text;
  std::function<std::string(const std::string&)> to_traditional;
  // The word list compiled: vocabulary hint and rules (kept opaque), and the keep list.
  struct Words {
    std::string vocab;
    std::shared_ptr<const CompiledWords> rules;
    std::vector<std::string> keep;
  };
  std::function<Words(const std::vector<std::string>&)> parse_words;
  // Whisper's language codes.
  std::function<bool(const std::string&)> is_language;
  // Full Unicode lower-casing.
  std::function<std::string(const std::string&)> lower;
};

}  // namespace quibbet
