// Work done while the user still talks, through the real engine: real espeak-ng speech with real
// pauses and a voice-activity model that hears speech where the audio is loud. The engine cuts a long
// recording where the speaker pauses and transcribes the first piece while the rest is still being
// spoken, and at a pause it transcribes what was said in case the tap comes next. The recogniser of
// quibbet-engine-faulty numbers its transcriptions, fails them or takes its time on request.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "e2e_support.h"
#include "engine/fake_hub.h"

namespace quibbet::testing {
namespace {

OJson parse(const std::string& line) { return OJson::parse(line); }

class WhileTalking : public EngineE2E {
 protected:
  static void SetUpTestSuite() {
    EngineE2E::SetUpTestSuite();
    hub_ = dir_ / "hub-loudness";
    hub_with_loudness_vad(hub_, dir_, {"--size", "tiny", "--text", HEARD, "--language", "en"}, "tiny");
    // About seven seconds of speech: one sentence is less than a piece, two are more.
    sentence_ = pulse_->speak(
        "the quarterly report is due on friday and we still need the numbers from the sales team before we can "
        "finish it",
        "sentence");
  }

  std::unique_ptr<ChildProcess> start_faulty(std::map<std::string, std::string> env) {
    env["HF_HUB_CACHE"] = hub_.string();
    return start_engine("{}", env, build_dir() + "/quibbet-engine-faulty");
  }

  // Starts a hands-free recording and speaks two sentences with a pause after each: the engine cuts
  // the recording in the second pause. Returns the index of the "recording" event.
  size_t speak_two_sentences(ChildProcess& engine) {
    const size_t from = engine.lines().size();
    tap("Control_R");
    const size_t at = expect_event(engine, "status", "recording", from);
    for (int i = 0; i < 2; ++i) {
      pulse_->play_file(sentence_);
      pulse_->play_silence(1.2);
    }
    return at;
  }

  static inline std::filesystem::path hub_;
  static inline std::string sentence_;
};

TEST_F(WhileTalking, PiecesAreTranscribedWhileTalkingAndJoinedInOrder) {
  ASSERT_GT(wav_seconds(sentence_), 5.0);
  ASSERT_LT(wav_seconds(sentence_), 9.0);
  auto engine = start_faulty({{"QUIBBET_TEST_NUMBER", "1"}});
  const size_t rec = speak_two_sentences(*engine);
  pulse_->play_file(sentence_);
  tap("Control_R");
  const size_t text_at = expect_event(*engine, "text", "", rec, 120);
  expect_event(*engine, "status", "ready", text_at);
  const auto lines = engine->lines();
  const OJson text = parse(lines[text_at]);
  // The first piece (two sentences) was transcribed first, the rest at the tap: one text event with
  // two transcriptions in the order they were made. (Guesses at the pauses count too: the one after
  // the first sentence was stopped or dropped when the speaker went on, the one after the second
  // became the piece.)
  const std::string raw = text["raw"].get<std::string>();
  const std::string heard = std::string(HEARD).substr(1);
  int first = 0, second = 0;
  ASSERT_EQ(std::sscanf(raw.c_str(), "[%d]", &first), 1) << raw;
  const size_t next = raw.find(" [", 1);
  ASSERT_NE(next, std::string::npos) << raw;
  ASSERT_EQ(std::sscanf(raw.c_str() + next, " [%d]", &second), 1) << raw;
  EXPECT_LT(first, second);
  EXPECT_EQ(raw, "[" + std::to_string(first) + "] " + heard + " [" + std::to_string(second) + "] " + heard);
  size_t levels = 0, texts = 0;
  for (size_t i = rec; i < lines.size(); ++i) {
    levels += is_event(lines[i], "level");
    texts += is_event(lines[i], "text");
    EXPECT_FALSE(is_event(lines[i], "error")) << lines[i];
  }
  EXPECT_EQ(texts, 1u);
  // Every block of the recording kept its level event while the first piece was transcribed.
  EXPECT_NEAR(static_cast<double>(levels), text["seconds"].get<double>() / 0.032, 1.0);
}

TEST_F(WhileTalking, CancellingStopsThePieceUnderWay) {
  auto engine = start_faulty({{"QUIBBET_TEST_HOLD_MS", "60000"}});
  const auto stopped = [&] {
    const std::string err = engine->err();
    size_t n = 0;
    for (size_t at = err.find(" stopped\n"); at != std::string::npos; at = err.find(" stopped\n", at + 1)) ++n;
    return n;
  };
  speak_two_sentences(*engine);
  // The guess after the first sentence was stopped when the speaker went on; the one after the
  // second is the piece, still under way (it would take a minute).
  const size_t before = stopped();
  const size_t from = engine->lines().size();
  tap("Escape");
  const size_t cancelled = expect_event(*engine, "status", "ready", from);
  EXPECT_EQ(engine->lines()[cancelled], R"({"type": "status", "state": "ready", "detail": "cancelled"})");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stopped() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stopped(), before + 1) << engine->err();
  // The engine takes the next dictation at once; nothing of the cancelled one comes out.
  engine->write_line(R"({"cmd": "config"})");
  expect_event(*engine, "config", "", cancelled);
  for (const auto& line : engine->lines()) EXPECT_FALSE(is_event(line, "text")) << line;
}

TEST_F(WhileTalking, AFailedPieceFailsTheDictationOnce) {
  // Every transcription fails: the guesses are forgotten, the piece fails the dictation.
  auto engine = start_faulty({{"QUIBBET_TEST_FAIL_FROM", "1"}});
  const size_t rec = speak_two_sentences(*engine);
  pulse_->play_file(sentence_);
  tap("Control_R");
  const size_t error_at = expect_event(*engine, "error", "", rec, 120);
  const size_t ready_at = expect_event(*engine, "status", "ready", error_at);
  const auto lines = engine->lines();
  EXPECT_EQ(lines[error_at], R"({"type": "error", "message": "Transcription failed: injected failure"})");
  size_t errors = 0;
  for (size_t i = rec; i <= ready_at; ++i) {
    errors += is_event(lines[i], "error");
    EXPECT_FALSE(is_event(lines[i], "text")) << lines[i];
  }
  EXPECT_EQ(errors, 1u);
}

TEST_F(WhileTalking, TheWordsAreReadyWhenTheTapComesAfterAPause) {
  // One sentence, then silence for a second and a half before the tap: the transcription made in
  // the pause is the dictation's, and nothing is transcribed after the tap.
  auto engine = start_faulty({{"QUIBBET_TEST_NUMBER", "1"}});
  const size_t from = engine->lines().size();
  tap("Control_R");
  const size_t rec = expect_event(*engine, "status", "recording", from);
  pulse_->play_file(sentence_);
  pulse_->play_silence(1.5);
  tap("Control_R");
  const size_t text_at = expect_event(*engine, "text", "", rec, 120);
  EXPECT_EQ(parse(engine->lines()[text_at])["raw"], "[1] " + std::string(HEARD).substr(1));

  // Again, but the speaker goes on after a short pause: the guess made there is dropped, and the tap
  // transcribes all of it (the third transcription of this engine).
  tap("Control_R");
  const size_t again = expect_event(*engine, "status", "recording", text_at);
  pulse_->play_file(sentence_);
  pulse_->play_silence(0.8);
  pulse_->play_file(sentence_);
  tap("Control_R");
  const size_t second = expect_event(*engine, "text", "", again, 120);
  EXPECT_EQ(parse(engine->lines()[second])["raw"], "[3] " + std::string(HEARD).substr(1));
}

}  // namespace
}  // namespace quibbet::testing
