#include "engine/wiring.h"

#include "ai/lm_studio.h"
#include "audio/mics.h"
#include "audio/recogniser.h"
#include "engine/speech_port.h"
#include "keys/paste_keys.h"
#include "keys/platform.h"
#include "audio/recorder.h"

namespace quibbet {
namespace {

static_assert(std::string_view(IDENT) == LmStudio::IDENT && std::string_view(FIX_IDENT) == LmStudio::FIX_IDENT);

// The PortAudio recorder behind the engine's microphone port: picks the device by name at each start
// and reports every block's level as a `level` event (from the recorder's own thread).
class RealMic : public MicPort {
 public:
  explicit RealMic(EventWriter& events) : recorder_(make_recorder([&events](double v) { events.level(v); })) {}

  Status start(const std::string& mic) override {
    const MicSurvey survey = survey_mics(mic);
    Mic chosen = survey.failure ? Mic{std::nullopt, "default mic"} : survey.current;
    mic_name_.set(chosen.name);
    const std::optional<std::string> failure = recorder_->start(chosen.index);
    if (!failure) return Status::ok();
    // PortAudio's own text ("Unanticipated host error", "Device unavailable") names neither the
    // microphone nor a way out: a device unplugged, taken by another program or gone from the sound
    // server since PortAudio listed it all end here.
    return Status::failed("\"" + chosen.name + "\" is not available (" + *failure +
                          "). Choose another microphone in the settings (\"mic\") or plug it in.");
  }
  Result stop() override {
    Recording r = recorder_->stop();
    return {std::move(r.audio), r.peak, r.dropped};
  }
  std::string mic_name() override { return mic_name_.get(); }
  size_t copy_since(size_t from, std::vector<float>& out) override { return recorder_->copy_since(from, out); }

 private:
  std::unique_ptr<Recorder> recorder_;
  Shared<std::string> mic_name_;
};

}  // namespace

EngineParts production_parts(Keyboard& keyboard, EventWriter& events) {
  EngineParts parts;
  parts.keyboard = &keyboard;
  parts.events = &events;
  parts.active_app = foreground_app;
  // Only an Alt or Super key completing the talk key would open a menu; only then is it masked.
  parts.mask_menu = [](const std::string& key) {
    if (opens_menu(key)) mask_menu();
  };
  // Terminals on Linux desktops paste with another key than Ctrl+V.
  parts.paste_keys = paste_keys_in_front;
  parts.mac = MAC;
  parts.mic = std::make_shared<RealMic>(events);
  parts.mics = [](const std::string& want) {
    const MicSurvey survey = survey_mics(want);
    return MicReport{survey.names, survey.current.name, survey.failure};
  };
  parts.load_speech = recogniser_loader();
  parts.is_language = [](const std::string& code) { return is_whisper_language(code); };
  parts.add_cuda_dlls = add_cuda_dlls;
  parts.ai = std::make_shared<LmStudio>(LmStudioSettings::for_this_machine());
  return parts;
}

}  // namespace quibbet
