/*
 * Adapts a Recogniser to SpeechPort: RecogniserSpeech owns the model and forwards each call to it,
 * converting transcribe's options and result. recogniser_loader wraps load_model, so the engine
 * gets back a SpeechPort together with the device the model runs on.
 */
#include "engine/speech_port.h"

namespace quibbet {
namespace {

class RecogniserSpeech final : public SpeechPort {
 public:
  explicit RecogniserSpeech(std::unique_ptr<Recogniser> model) : model_(std::move(model)) {}

  std::optional<std::string> pick_language(const std::vector<float>& audio,
                                           const std::vector<std::string>& allowed) override {
    return quibbet::pick_language(*model_, audio, allowed);
  }

  // The voice filter is on, earlier text does not condition the next segment, and the beam size is
  // 5. Hotwords are set only when non-empty, so an empty word list leaves the option at its
  // default. Only each segment's text and the detected language are kept.
  Transcript transcribe(const std::vector<float>& audio, const std::optional<std::string>& language,
                        const std::vector<std::string>& allowed, const std::string& hotwords,
                        const std::atomic<bool>* abort) override {
    TranscribeOptions o;
    o.abort = abort;
    o.language = language;
    o.allowed_languages = allowed;
    o.vad_filter = true;
    o.condition_on_previous_text = false;
    o.beam_size = 5;
    if (!hotwords.empty()) o.hotwords = hotwords;
    Transcription t = model_->transcribe(audio, o);
    Transcript out;
    for (auto& s : t.segments) out.segments.push_back(std::move(s.text));
    out.language = std::move(t.info.language);
    return out;
  }

  std::unique_ptr<Follower> follow_voice() override {
    return model_->follow_voice();
  }

  bool cost_follows_length() const override { return model_->cost_follows_length(); }

  void rest() override { model_->rest(); }

 private:
  std::unique_ptr<Recogniser> model_;
};

}  // namespace

std::unique_ptr<SpeechPort> speech_port(std::unique_ptr<Recogniser> model) {
  return std::make_unique<RecogniserSpeech>(std::move(model));
}

// The returned function passes progress and warn on as load_model's status and error callbacks;
// nothing here catches what load_model throws.
SpeechLoader recogniser_loader() {
  return [](const std::string& name, const std::function<void(const std::string&)>& progress,
            const std::function<void(const std::string&)>& warn) {
    LoadCallbacks callbacks;
    callbacks.on_status = progress;
    callbacks.on_error = warn;
    LoadedModel loaded = load_model(name, callbacks);
    LoadedSpeech speech;
    speech.model = speech_port(std::move(loaded.model));
    speech.device = loaded.device;
    return speech;
  };
}

}  // namespace quibbet
