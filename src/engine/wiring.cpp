#include "engine/wiring.h"

#include "ai/lm_studio.h"
#include "audio/mics.h"
#include "audio/recogniser.h"
#include "engine/speech_port.h"
#include "keys/paste_keys.h"
#include "keys/platform.h"
#include "audio/recorder.h"
#include "text/chinese.h"
#include "text/finish.h"
#include "text/tidy.h"
#include "text/unicode.h"
#include "text/words.h"

namespace quibbet {
namespace {

// The PortAudio recorder behind the engine's microphone port: picks the device by name at each start
// and reports every block's level as a `level` event (from the recorder's own thread).
class RealMic : public MicPort {
 public:
  RealMic()
      : recorder_(make_recorder([](double v) {
          Json e = event("level");
          e["v"] = v;
          emit(e);
        })) {}

  std::optional<std::string> start(const std::string& mic) override {
    const MicSurvey survey = survey_mics(mic);
    Mic chosen = survey.failure ? Mic{std::nullopt, "default mic"} : survey.current;
    mic_name_.set(chosen.name);
    return recorder_->start(chosen.index);
  }
  Result stop() override {
    Recording r = recorder_->stop();
    return {std::move(r.audio), r.peak, r.dropped};
  }
  std::string mic_name() override { return mic_name_.get(); }

 private:
  std::unique_ptr<Recorder> recorder_;
  Shared<std::string> mic_name_;
};

class RealAi : public AiPort {
 public:
  RealAi() : lm_(LmStudioSettings::for_this_machine()) {}
  std::optional<std::string> ensure_model(const std::string& model, const Progress& progress, const std::string& ident,
                                          const std::string& gpu, const std::string& source) override {
    return lm_.ensure_model(model, progress, ident, gpu, source);
  }
  bool loaded(const std::string& ident) override { return lm_.loaded(ident); }
  void unload(const std::string& ident) override { lm_.unload(ident); }
  std::optional<std::string> polish(const std::string& text, const std::string& exe, const std::string& title,
                                    const std::vector<std::string>& keep) override {
    return lm_.polish(text, exe, title, keep);
  }
  std::optional<std::string> fix(const std::string& text) override { return lm_.fix(text); }
  std::optional<std::string> rewrite(const std::string& instruction, const std::string& selection) override {
    return lm_.rewrite(instruction, selection);
  }

 private:
  LmStudio lm_;
};

}  // namespace

TextPort real_text_port() {
  TextPort t;
  t.tidy = [](const std::string& raw) { return tidy(raw); };
  t.finish_text = [](const std::string& raw, const std::string& language, const TextPort::Polisher& polisher,
                     const std::function<std::string()>& chinese,
                     const std::function<std::shared_ptr<const CompiledWords>()>& words) {
    return finish_text(raw, language, polisher, chinese, [&words]() -> std::shared_ptr<const Rules> {
      std::shared_ptr<const CompiledWords> now = words();
      if (!now) return nullptr;
      return std::shared_ptr<const Rules>(now, &now->rules);  // shares the word list's ownership
    });
  };
  t.to_traditional = [](const std::string& text) { return to_traditional(text); };
  t.parse_words = [](const std::vector<std::string>& entries) {
    WordList list = parse_words(entries);
    TextPort::Words w;
    w.vocab = std::move(list.vocab);
    w.rules = std::make_shared<const CompiledWords>(CompiledWords{std::move(list.rules)});
    w.keep = keep_words(entries);
    return w;
  };
  t.is_language = [](const std::string& code) { return is_whisper_language(code); };
  t.lower = [](const std::string& s) { return to_lower(s); };
  return t;
}

EngineParts production_parts(Keyboard& keyboard) {
  EngineParts parts;
  parts.keyboard = &keyboard;
  parts.active_app = foreground_app;
  // Only an Alt or Super key completing the talk key would open a menu; only then is it masked.
  parts.mask_menu = [](const std::string& key) {
    if (opens_menu(key)) mask_menu();
  };
  // Terminals on Linux desktops paste with another key than Ctrl+V.
  parts.paste_keys = paste_keys_in_front;
  parts.mac = MAC;
  parts.mic = std::make_shared<RealMic>();
  parts.mics = [](const std::string& want) {
    const MicSurvey survey = survey_mics(want);
    return MicReport{survey.names, survey.current.name, survey.failure};
  };
  parts.load_speech = recogniser_loader();
  parts.add_cuda_dlls = add_cuda_dlls;
  parts.ai = std::make_shared<RealAi>();
  parts.text = real_text_port();
  return parts;
}

}  // namespace quibbet
