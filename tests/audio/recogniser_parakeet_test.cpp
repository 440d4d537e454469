// The libparakeet recogniser with synthetic Parakeet TDT models (tests/support/whisper/fake_parakeet.h):
// the models "hear" a scripted list of pieces whatever the audio, while loading, the spectrogram, the
// encoder, greedy TDT decoding and the voice-activity filter all run for real. Also: telling the two
// families apart by the file's header, and refusing a Parakeet file that is cut short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/model_check.h"
#include "audio/parakeet_recogniser.h"
#include "audio/recogniser.h"
#include "audio/whisper_recogniser.h"
#include "whisper/fake_model.h"
#include "whisper/recogniser_input.h"
#include "whisper/fake_parakeet.h"

namespace quibbet {
namespace {

namespace fs = std::filesystem;
using testing::FakeParakeetModel;

using testing::joined;
using testing::noise;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Folder : public ::testing::Environment {
 public:
  static inline fs::path dir;
  void SetUp() override {
    ::setenv("VK_ICD_FILENAMES", "/nonexistent", 1);  // the CPU, whatever this machine has
    dir = fs::temp_directory_path() / ("quibbet-parakeet-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
};
const auto* const kFolder = ::testing::AddGlobalTestEnvironment(new Folder);

fs::path parakeet_file(const std::string& name, const std::string& text, const std::string& weights = "f32") {
  const fs::path p = Folder::dir / name;
  FakeParakeetModel m;
  m.pieces = testing::sentencepiece_pieces(text);
  m.weights = weights;
  testing::write_fake_parakeet_model(p.string(), m);
  return p;
}

fs::path vad_file(bool speech) {
  const fs::path p = Folder::dir / (speech ? "speech.vad" : "silence.vad");
  if (!fs::exists(p)) testing::write_fake_vad_model(p.string(), speech);
  return p;
}

struct Loaded {
  LoadedModel loaded;
  std::vector<std::string> errors;
};

Loaded load(const fs::path& model, bool speech = true) {
  Loaded l;
  LoadCallbacks callbacks;
  callbacks.on_error = [&l](const std::string& m) { l.errors.push_back(m); };
  l.loaded = load_parakeet(model, vad_file(speech), callbacks);
  return l;
}

TEST(FakeParakeet, CutsTextIntoSentencePiecePieces) {
  EXPECT_EQ(testing::sentencepiece_pieces("Hello, world."),
            (std::vector<std::string>{"\xE2\x96\x81Hello", ",", "\xE2\x96\x81world", "."}));
  EXPECT_EQ(testing::sentencepiece_pieces("  a  b?"), (std::vector<std::string>{"\xE2\x96\x81"
                                                                                "a",
                                                                                "\xE2\x96\x81"
                                                                                "b",
                                                                                "?"}));
  EXPECT_TRUE(testing::sentencepiece_pieces(" ").empty());
}

// The scripted model says its script through libparakeet's own decoding: pieces turned back into
// words with their spaces, punctuation attached, a word said twice said twice, in both weight types.
TEST(ParakeetRecogniser, TranscribesWhatTheModelHears) {
  struct Case {
    const char* text;
    const char* weights;
  };
  const Case cases[] = {
      {"Hello, world.", "f32"},
      {"The cat saw the cat and the dog.", "f32"},
      {"Ça va? Très bien!", "f32"},
      {"Hello, world.", "f16"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.weights);
    Loaded l = load(parakeet_file("script" + std::to_string(n++) + ".bin", c.text, c.weights));
    ASSERT_NE(l.loaded.model, nullptr);
    EXPECT_EQ(l.loaded.device, "cpu");
    TranscribeOptions o;
    o.language = "fr";
    o.vad_filter = true;
    const Transcription t = l.loaded.model->transcribe(noise(3), o);
    EXPECT_EQ(joined(t), std::string(" ") + c.text) << "a space before the first word, as Whisper's segments";
    EXPECT_EQ(t.info.language, "fr") << "Parakeet reports none: the language asked for";
  }
}

TEST(ParakeetRecogniser, LoadsOnTheCpuAfterReportingWhyTheGpuCannotServe) {
  Loaded l = load(parakeet_file("hello.bin", "Hello."));
  EXPECT_EQ(l.loaded.device, "cpu");
  EXPECT_EQ(l.errors, std::vector<std::string>{"GPU unavailable, using CPU (no Vulkan driver)"});
}

// Ten pieces per encoder frame (80 ms): a recording of one frame hears the first ten pieces of a
// longer script only, and a transcription never carries the previous one's state over.
TEST(ParakeetRecogniser, EachTranscriptionStartsAfresh) {
  Loaded l =
      load(parakeet_file("count.bin", "one two three four five six seven eight nine ten eleven twelve"));
  TranscribeOptions o;
  const std::string ten = " one two three four five six seven eight nine ten";
  EXPECT_EQ(joined(l.loaded.model->transcribe(noise(0.05), o)), ten);
  EXPECT_EQ(joined(l.loaded.model->transcribe(noise(2), o)), ten + " eleven twelve");
  EXPECT_EQ(joined(l.loaded.model->transcribe(noise(0.05), o)), ten);
}

TEST(ParakeetRecogniser, NothingHeardWhereTheVoiceActivityModelHearsNoSpeech) {
  Loaded l = load(parakeet_file("hello.bin", "Hello."), /*speech=*/false);
  TranscribeOptions o;
  o.vad_filter = true;
  const Transcription t = l.loaded.model->transcribe(noise(2), o);
  EXPECT_TRUE(t.segments.empty());
  EXPECT_EQ(t.info.language, "en");
  o.vad_filter = false;
  EXPECT_EQ(joined(l.loaded.model->transcribe(noise(2), o)), " Hello.");
}

TEST(ParakeetRecogniser, AnAbortedTranscriptionThrowsQuietly) {
  Loaded l = load(parakeet_file("hello.bin", "Hello."));
  TranscribeOptions o;
  const std::atomic<bool> go_on{false}, stop{true};
  o.abort = &go_on;
  EXPECT_EQ(joined(l.loaded.model->transcribe(noise(2), o)), " Hello.");
  o.abort = &stop;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(l.loaded.model->transcribe(noise(2), o), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Parakeet detects no language in the audio: pick_language leaves it to the transcription, which
// tells it from the transcript among the allowed languages Parakeet speaks.
TEST(ParakeetRecogniser, TellsTheLanguageFromTheTranscript) {
  Loaded l = load(parakeet_file("german.bin", "Erinnere mich bitte morgen früh an den Zahnarzt."));
  Recogniser& model = *l.loaded.model;
  EXPECT_FALSE(model.detects_language());
  EXPECT_THROW(model.detect_language(noise(1), false), std::runtime_error);
  EXPECT_EQ(pick_language(model, noise(1), {"en", "de"}), std::nullopt);
  EXPECT_EQ(pick_language(model, noise(1), {"de"}), "de");
  struct Case {
    const char* name;
    std::optional<std::string> language;
    std::vector<std::string> allowed;
    std::string expected;
  };
  const Case cases[] = {
      {"from the text, among the allowed", std::nullopt, {"en", "de"}, "de"},
      {"from the text, any allowed", std::nullopt, {}, "de"},
      {"from the text, among those Parakeet speaks", std::nullopt, {"zh", "de"}, "de"},
      {"the text tells none: the first allowed it speaks", std::nullopt, {"zh", "fr", "en"}, "fr"},
      {"the language asked for", "en", {"en", "de"}, "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscribeOptions o;
    o.language = c.language;
    o.allowed_languages = c.allowed;
    const Transcription t = model.transcribe(noise(3), o);
    EXPECT_EQ(joined(t), " Erinnere mich bitte morgen früh an den Zahnarzt.");
    EXPECT_EQ(t.info.language, c.expected);
  }
}

// Asked for languages Parakeet does not speak, it says which it speaks.
TEST(ParakeetRecogniser, NamesTheLanguagesItSpeaksWhenAllowedNone) {
  Loaded l = load(parakeet_file("hello.bin", "Hello."));
  const std::string speaks =
      ": it speaks bg, cs, da, de, el, en, es, et, fi, fr, hr, hu, it, lt, lv, mt, nl, pl, pt, ro, ru, sk, "
      "sl, sv, uk";
  struct Case {
    std::optional<std::string> language;
    std::vector<std::string> allowed;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, {"zh"}, "Parakeet does not speak zh" + speaks},
      {std::nullopt, {"zh", "ja"}, "Parakeet does not speak zh, ja" + speaks},
      {"zh", {"zh"}, "Parakeet does not speak zh" + speaks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TranscribeOptions o;
    o.language = c.language;
    o.allowed_languages = c.allowed;
    try {
      l.loaded.model->transcribe(noise(1), o);
      ADD_FAILURE() << "transcribed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  TranscribeOptions o;
  o.language = "xx";
  EXPECT_THROW(l.loaded.model->transcribe(noise(1), o), std::invalid_argument);
}

// The family comes from what the file holds, whatever its name says.
TEST(ModelFamily, ComesFromTheHeaderNotTheName) {
  const fs::path parakeet = parakeet_file("ggml-base.bin", "Hello.");
  const fs::path whisper = Folder::dir / "parakeet-tdt-0.6b-v3-f16.bin";
  testing::FakeWhisperModel w;
  w.tokens = testing::split_text(" Hello.");
  testing::write_fake_whisper_model(whisper.string(), w);
  EXPECT_EQ(model_family(parakeet), ModelFamily::parakeet);
  EXPECT_EQ(model_family(whisper), ModelFamily::whisper);
  EXPECT_EQ(model_file_problem(parakeet), std::nullopt);
  EXPECT_EQ(model_file_problem(whisper), std::nullopt);
  // Each family's check refuses the other's file.
  EXPECT_EQ(parakeet_file_problem(whisper), "is not a Parakeet model file");
  EXPECT_EQ(whisper_file_problem(parakeet), "is not a Whisper model file");
  EXPECT_THROW(load_parakeet(whisper, vad_file(true)), std::runtime_error);
}

// A Parakeet file cut short is refused with its length before libparakeet sees it (which would load
// a file cut after its vocabulary as an empty model).
TEST(ModelFileCheck, CutParakeetFilesAreRefusedWithTheirLength) {
  const std::string whole = file_bytes(parakeet_file("whole.bin", "Hello, world."));
  const size_t full = whole.size();
  // The first tensor record begins with its name after 3 + 4 ints: find the name.
  const size_t name_at = whole.find("encoder.pre_encode.out.weight");
  ASSERT_NE(name_at, std::string::npos);
  const size_t table = name_at - 4 * (3 + 2);
  const std::string of_full = " of " + std::to_string(full) + " bytes)";
  struct Case {
    const char* name;
    size_t size;
    std::string problem;  // ends in "*": the start of it
  };
  const Case cases[] = {
      {"inside the hyper-parameters", 20, "is not a Parakeet model file"},
      {"inside the mel filters", 200, "is incomplete (200 of at least *"},
      {"inside the vocabulary", table - 3, "is incomplete (" + std::to_string(table - 3) + " of at least *"},
      {"after the vocabulary", table, "is incomplete (" + std::to_string(table) + of_full},
      {"inside a tensor's header", table + 10, "is incomplete (" + std::to_string(table + 10) + of_full},
      {"half", full / 2, "is incomplete (" + std::to_string(full / 2) + of_full},
      {"one byte short", full - 1, "is incomplete (" + std::to_string(full - 1) + of_full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_refused(
        Folder::dir / "cut.bin", whole.substr(0, c.size), [](const fs::path& p) { load_parakeet(p, vad_file(true)); },
        c.problem, full);
  }
}

}  // namespace
}  // namespace quibbet
