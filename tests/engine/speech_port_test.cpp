// The engine's view of the recogniser: what a dictation asks of it.
#include <gtest/gtest.h>

#include "engine/speech_port.h"

namespace quibbet {
namespace {

// Records the options of each call and answers with fixed segments.
class RecordingRecogniser : public Recogniser {
 public:
  // The options of each transcribe call, in call order.
  std::vector<TranscribeOptions> calls;
  std::vector<bool> detection_filters;

  Transcription transcribe(std::span<const float>, const TranscribeOptions& o) override {
    calls.push_back(o);
    // Segments keep their leading spaces, and the answer's language "de" differs from any
    // requested one, so the test shows the port passes the recogniser's own values through.
    return {{{" Hello"}, {" there."}}, {"de"}};
  }
  LanguageDetection detect_language(std::span<const float>, bool vad_filter) override {
    detection_filters.push_back(vad_filter);
    // The fake ranks fr at 0.7 above de at 0.2.
    return {"fr", 0.7f, {{"fr", 0.7f}, {"de", 0.2f}}};
  }
};

TEST(SpeechPort, DictationOptions) {
  struct Case {
    const char* name;
    std::optional<std::string> language;
    std::string vocab;
    std::optional<std::string> hotwords;
  };
  // Non-empty vocab is passed on as hotwords, and empty vocab gives none.
  for (const Case& c : {Case{"detected language, no hint", std::nullopt, "", std::nullopt},
                        Case{"chosen language, hint", "ja", "Quibbet, Kubernetes", "Quibbet, Kubernetes"}}) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<RecordingRecogniser>();
    RecordingRecogniser& model = *owned;
    auto port = speech_port(std::move(owned));
    const std::atomic<bool> stop{false};
    // 1600 silent samples; &stop must reach the recogniser as its abort flag.
    const SpeechPort::Transcript t = port->transcribe(std::vector<float>(1600, 0.0f), c.language, {}, c.vocab, &stop);
    ASSERT_EQ(model.calls.size(), 1u);
    const TranscribeOptions& o = model.calls[0];
    EXPECT_EQ(o.abort, &stop);
    EXPECT_EQ(o.language, c.language);
    EXPECT_TRUE(o.vad_filter);
    EXPECT_FALSE(o.condition_on_previous_text);
    EXPECT_EQ(o.beam_size, 5);
    EXPECT_EQ(o.hotwords, c.hotwords);
    EXPECT_EQ(t.segments, (std::vector<std::string>{" Hello", " there."}));
    EXPECT_EQ(t.language, "de");
  }
}

TEST(SpeechPort, PicksAmongAllowedWithTheFilterOn) {
  auto owned = std::make_unique<RecordingRecogniser>();
  RecordingRecogniser& model = *owned;
  auto port = speech_port(std::move(owned));
  // Allowed languages are de and fr, and fr, ranked first by the fake, is expected.
  EXPECT_EQ(port->pick_language(std::vector<float>(1600, 0.0f), {"de", "fr"}), "fr");
  // Detection runs once, with the voice activity filter on.
  EXPECT_EQ(model.detection_filters, std::vector<bool>{true});
}

}  // namespace
}  // namespace quibbet
