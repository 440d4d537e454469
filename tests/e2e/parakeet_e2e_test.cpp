// Dictations through the real engine with the Parakeet model "parakeet-tdt-0.6b-v3": a synthetic
// Parakeet TDT model filed in the hub cache under that name hears the scripted text, and a
// voice-activity model that hears speech where the audio is loud makes the pauses of real espeak-ng
// speech real pauses, so pieces and guesses are made as with Whisper.
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "e2e_support.h"
#include "engine/fake_hub.h"

namespace quibbet::testing {
namespace {

OJson parse(const std::string& line) { return OJson::parse(line); }

class ParakeetDictation : public EngineE2E {
 protected:
  static void SetUpTestSuite() {
    EngineE2E::SetUpTestSuite();
    hub_ = dir_ / "hub-parakeet";
    hub_with_loudness_vad(hub_, dir_, {"--parakeet", "--text", HEARD}, "parakeet-tdt-0.6b-v3");
    sentence_ = pulse_->speak(
        "the quarterly report is due on friday and we still need the numbers from the sales team before we "
        "can "
        "finish it",
        "sentence");
  }

  // The engine with the Parakeet model by its name; with `faulty`, quibbet-engine-faulty numbering its
  // transcriptions.
  std::unique_ptr<ChildProcess> start(bool faulty = false, const std::string& more_settings = "") {
    std::map<std::string, std::string> env = {{"HF_HUB_CACHE", hub_.string()}};
    if (faulty) env["QUIBBET_TEST_NUMBER"] = "1";
    return start_engine(R"({"model": "parakeet-tdt-0.6b-v3")" + more_settings + "}", env,
                        faulty ? build_dir() + "/quibbet-engine-faulty" : "");
  }

  static inline std::filesystem::path hub_;
  static inline std::string sentence_;
};

TEST_F(ParakeetDictation, FromTalkKeyToText) {
  auto engine = start();
  const size_t from = engine->lines().size();
  tap("Control_R");
  const size_t rec = expect_event(*engine, "status", "recording", from);
  pulse_->play_file(speech_wav_);
  tap("Control_R");
  const size_t text_at = expect_event(*engine, "text", "", rec);
  expect_event(*engine, "status", "ready", text_at);
  const OJson text = parse(engine->lines()[text_at]);
  EXPECT_EQ(text["raw"], std::string(HEARD).substr(1));
  EXPECT_EQ(text["text"], "So the meeting is at four.") << "the finishing steps ran on Parakeet's words";
  EXPECT_EQ(text["language"], "en");
}

TEST_F(ParakeetDictation, QuietRecordingIsNothingHeard) {
  auto engine = start();
  const size_t from = engine->lines().size();
  tap("Control_R");
  expect_event(*engine, "status", "recording", from);
  pulse_->play_silence(1.0);
  tap("Control_R");
  const size_t at = expect_event(*engine, "status", "ready", from + 1);
  EXPECT_EQ(parse(engine->lines()[at])["detail"], "nothing heard");
  for (const auto& line : engine->lines()) EXPECT_FALSE(is_event(line, "text")) << line;
}

// Only languages Parakeet does not speak: the dictation ends in an error that names those it speaks.
TEST_F(ParakeetDictation, OnlyUnspokenLanguagesAllowedIsAnError) {
  auto engine = start(false, R"(, "language": "zh")");
  const size_t from = engine->lines().size();
  tap("Control_R");
  const size_t rec = expect_event(*engine, "status", "recording", from);
  pulse_->play_file(speech_wav_);
  tap("Control_R");
  const size_t error_at = expect_event(*engine, "error", "", rec);
  const std::string message = parse(engine->lines()[error_at])["message"].get<std::string>();
  EXPECT_NE(message.find("Parakeet does not speak zh: it speaks bg, cs, da, de, el, en, es,"),
            std::string::npos)
      << message;
  for (const auto& line : engine->lines()) EXPECT_FALSE(is_event(line, "text")) << line;
}

// A long recording is cut at every pause (Parakeet's cost follows the audio's length, so it is never
// worth gathering speech first): each sentence is transcribed while the next one is spoken, and the
// pieces' texts join in order with a space between them.
TEST_F(ParakeetDictation, PiecesAreTranscribedWhileTalkingAndJoinedInOrder) {
  auto engine = start(/*faulty=*/true);
  const size_t from = engine->lines().size();
  tap("Control_R");
  const size_t rec = expect_event(*engine, "status", "recording", from);
  for (int i = 0; i < 2; ++i) {
    pulse_->play_file(sentence_);
    pulse_->play_silence(1.2);
  }
  pulse_->play_file(sentence_);
  tap("Control_R");
  const size_t text_at = expect_event(*engine, "text", "", rec, 120);
  const std::string raw = parse(engine->lines()[text_at])["raw"].get<std::string>();
  const std::string heard = std::string(HEARD).substr(1);
  // One piece a sentence, their transcriptions numbered in the order they were made.
  std::vector<int> numbers;
  for (size_t at = raw.find('['); at != std::string::npos; at = raw.find('[', at + 1)) {
    int n = 0;
    ASSERT_EQ(std::sscanf(raw.c_str() + at, "[%d]", &n), 1) << raw;
    numbers.push_back(n);
  }
  ASSERT_EQ(numbers.size(), 3u) << raw;
  EXPECT_LT(numbers[0], numbers[1]);
  EXPECT_LT(numbers[1], numbers[2]);
  std::string expected;
  for (const int n : numbers) expected += (expected.empty() ? "[" : " [") + std::to_string(n) + "] " + heard;
  EXPECT_EQ(raw, expected);
}

// The transcription made in a pause before the tap is the dictation's: nothing is transcribed after it.
TEST_F(ParakeetDictation, TheWordsAreReadyWhenTheTapComesAfterAPause) {
  auto engine = start(/*faulty=*/true);
  const size_t from = engine->lines().size();
  tap("Control_R");
  const size_t rec = expect_event(*engine, "status", "recording", from);
  pulse_->play_file(sentence_);
  pulse_->play_silence(1.5);
  tap("Control_R");
  const size_t text_at = expect_event(*engine, "text", "", rec, 120);
  EXPECT_EQ(parse(engine->lines()[text_at])["raw"], "[1] " + std::string(HEARD).substr(1));
}

}  // namespace
}  // namespace quibbet::testing
