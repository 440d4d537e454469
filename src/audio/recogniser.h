// The speech recogniser: a loaded Whisper model with two operations, the loader that picks the device,
// and the choice of a recording's language among the languages the user allows.
//
// Threads: load_model runs once on the main thread at start-up; afterwards one thread at a time (the
// job worker) calls transcribe / detect_language. A Recogniser holds no lock of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ports.h"

namespace quibbet {

struct Segment {
  std::string text;  // valid UTF-8
};

struct TranscriptionInfo {
  std::string language;  // the language code transcribed in
};

struct Transcription {
  std::vector<Segment> segments;  // in order; the caller joins their texts without a separator
  TranscriptionInfo info;
};

// Options by role. The defaults are the back-end's own: what the warm-up pass uses.
struct TranscribeOptions {
  std::optional<std::string> language;   // none: the model detects it
  bool vad_filter = false;               // transcribe only the stretches the voice-activity model calls speech
  bool condition_on_previous_text = true;  // feed a window's words to the next window as context
  int beam_size = 5;                     // 1 decodes greedily
  std::optional<std::string> hotwords;   // words to expect, given to the model as its initial prompt
  const std::atomic<bool>* abort = nullptr;  // when set and true, the transcription stops and throws
  // Without `language`, for a recogniser that tells the language from its transcript (see
  // Recogniser::detects_language): the codes to choose among, in order of preference; empty: any.
  std::vector<std::string> allowed_languages;
};

struct LanguageDetection {
  std::string language;  // the most probable code
  float probability = 0;
  std::vector<std::pair<std::string, float>> all;  // every code, highest probability first
};

// The voice-activity model following a recording as it arrives. It is a streaming model: fed one
// window after another, it gives every window the probability it gives that window of the whole
// recording, so the speech stretches found on the way are those the filter finds at the end. It is the
// engine's follower port itself: restart() forgets the previous recording; next() gives the speech
// probability (0..1) of the next window (WINDOW samples; a shorter last window is padded with silence)
// and throws on failure.
class VoiceFollower : public SpeechPort::Follower {
 public:
  static constexpr std::size_t WINDOW = 512;  // samples per window (32 ms)
};

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // Audio: mono float samples at 16 kHz. Throws on failure.
  virtual Transcription transcribe(std::span<const float> audio, const TranscribeOptions& options) = 0;
  virtual LanguageDetection detect_language(std::span<const float> audio, bool vad_filter) = 0;
  // False for a recogniser that cannot tell the language from the audio (detect_language throws)
  // and tells it from its transcript instead, among TranscribeOptions::allowed_languages.
  virtual bool detects_language() const { return true; }
  // True when a transcription costs in proportion to the audio's length; false when it pays a fixed
  // window however short the audio (Whisper's encoder always encodes 30 s).
  virtual bool cost_follows_length() const { return false; }
  // A follower with its own copy of the voice-activity model, to run on another thread than the
  // recogniser's calls; none when the recogniser has no voice-activity model.
  virtual std::unique_ptr<VoiceFollower> follow_voice() { return nullptr; }
  // Nothing waits for the recogniser for now: it gives back what only its calls use (the voice-activity
  // filter's model), which the next call that needs it loads again. Followers are left alone. Called
  // between the calls above, on their thread.
  virtual void rest() {}
};

struct LoadCallbacks {
  // Progress while model files download: "downloading {model} {percent}%" (status "loading" events).
  std::function<void(const std::string&)> on_status;
  // "GPU unavailable, using CPU ({failure})" when the GPU cannot take the model (not on macOS).
  std::function<void(const std::string&)> on_error;
};

struct LoadedModel {
  std::unique_ptr<Recogniser> model;
  std::string device;  // "cuda", "mlx" (Apple GPU) or "cpu"
};

// Loads the speech model for the "model" setting (a Whisper or Parakeet name or a ggml file path, whose
// family its header tells; see model_download.h and model_check.h) and
// the voice-activity model, on the GPU when there is one, else on the CPU, then runs the warm-up pass
// (one second of silence, language "en"). Throws when the model cannot be found, downloaded or loaded
// on the CPU, or when the warm-up fails.
LoadedModel load_model(const std::string& name, const LoadCallbacks& callbacks = {});

// The language to transcribe a recording in: with fewer than two allowed codes the only one (or none,
// letting the model detect among all it knows) without a detection pass; none for a model that tells
// the language from its transcript (then transcribe it with `allowed` as its allowed_languages);
// otherwise the allowed code that the model finds most probable, earlier codes winning ties, the
// first code when detection fails.
std::optional<std::string> pick_language(Recogniser& model, std::span<const float> audio,
                                         const std::vector<std::string>& allowed);

// Whisper's language codes in the model's order ("en", "zh", ... "yue").
const std::vector<std::string>& whisper_language_codes();
bool is_whisper_language(std::string_view code);

// Makes the NVIDIA libraries that ship beside the program findable (Windows); nothing elsewhere.
void add_cuda_dlls();

}  // namespace quibbet
