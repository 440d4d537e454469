// Recogniser logic that needs no model: language choice, UTF-8 repair of segment texts, the language
// table.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/recogniser.h"
#include "audio/whisper_recogniser.h"

namespace quibbet {
namespace {

// Answers detection with fixed probabilities (or fails), and counts the passes.
class ScriptedRecogniser : public Recogniser {
 public:
  std::vector<std::pair<std::string, float>> probabilities;
  // When true, detection throws after it is counted.
  bool fail = false;
  // Incremented before a failure is thrown, so failed detections count too; a count of 0 shows
  // pick_language never asked the model.
  int detections = 0;
  // Keeps the vad_filter of the latest call only.
  bool last_filter = false;

  // Transcription is never exercised through this class, so it answers empty.
  Transcription transcribe(std::span<const float>, const TranscribeOptions&) override { return {}; }
  LanguageDetection detect_language(std::span<const float>, bool vad_filter) override {
    ++detections;
    last_filter = vad_filter;
    if (fail) throw std::runtime_error("detection broke");
    LanguageDetection d;
    d.all = probabilities;
    // The first pair is taken as the detected language, so the vector's order stands for the
    // model's ranking; with no pairs the language stays default.
    if (!d.all.empty()) d.language = d.all.front().first;
    return d;
  }
};

// A model whose passes fail when told to, and which counts them.
class PassingRecogniser : public ScriptedRecogniser {
 public:
  // passes points at a counter the test owns, so the count outlives the model once it is moved
  // into a LoadedModel; the counter must outlive the model.
  explicit PassingRecogniser(bool fails, int* passes) : fails_(fails), passes_(passes) {}
  Transcription transcribe(std::span<const float> audio, const TranscribeOptions& options) override {
    // Counted before the throw, so a failed pass still counts: the "GPU's first pass fails" case
    // expects one GPU pass and the CPU device.
    ++*passes_;
    // These expectations pin warm_up_pass to 16000 samples with the language fixed to en.
    EXPECT_EQ(audio.size(), 16000u);
    EXPECT_EQ(options.language, std::optional<std::string>("en"));
    // This message reappears in parentheses in the fallback report.
    if (fails_) throw std::runtime_error("the GPU ran out of memory");
    return {};
  }

 private:
  bool fails_;
  int* passes_;
};

TEST(DeviceChoice, GpuFailuresFallBackToTheCpuIncludingAFailedFirstPass) {
  struct Case {
    const char* name;
    bool has_gpu, gpu_loads, gpu_pass_fails, first_pass;
    std::string device;
    int gpu_passes;
    std::vector<std::string> reports;
  };
  // Columns: has_gpu, gpu_loads, gpu_pass_fails, first_pass, expected device, expected GPU passes,
  // expected reports; a failing pass with no first_pass set stays on the GPU with no pass run.
  const Case cases[] = {
      {"GPU loads", true, true, false, false, "gpu", 0, {}},
      {"GPU loads and its first pass works", true, true, false, true, "gpu", 1, {}},
      {"GPU's first pass fails", true, true, true, true, "cpu", 1,
       {"GPU unavailable, using CPU (the GPU ran out of memory)"}},
      {"a failing pass matters only where loading includes one", true, true, true, false, "gpu", 0, {}},
      {"GPU load fails", true, false, false, true, "cpu", 0, {"GPU unavailable, using CPU (no room on the GPU)"}},
      {"no GPU", false, false, false, true, "cpu", 0, {"GPU unavailable, using CPU (no GPU back-end)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int gpu_passes = 0, cpu_passes = 0;
    std::vector<std::string> reports;
    DeviceChoice choice;
    // Without a gpu loader the no_gpu reason is what gets reported.
    if (c.has_gpu) {
      // Captures c and gpu_passes by reference, valid only while load_on_best_device runs inside
      // this iteration.
      choice.gpu = [&] {
        if (!c.gpu_loads) throw std::runtime_error("no room on the GPU");
        return LoadedModel{std::make_unique<PassingRecogniser>(c.gpu_pass_fails, &gpu_passes), "gpu"};
      };
    }
    choice.no_gpu = "no GPU back-end";
    choice.cpu = [&] { return LoadedModel{std::make_unique<PassingRecogniser>(false, &cpu_passes), "cpu"}; };
    if (c.first_pass) choice.first_pass = [](LoadedModel& m) { warm_up_pass(*m.model); };
    choice.report = [&](const std::string& r) { reports.push_back(r); };
    const LoadedModel loaded = load_on_best_device(choice);
    EXPECT_EQ(loaded.device, c.device);
    EXPECT_EQ(gpu_passes, c.gpu_passes);
    // Stays 0 even after a fallback with first_pass set, so first_pass is never run on the CPU
    // model here.
    EXPECT_EQ(cpu_passes, 0) << "the warm-up is the loader's, not the device choice's";
    EXPECT_EQ(reports, c.reports);
  }
  // Silent where nothing is to be reported (macOS), and a CPU failure is the load's failure.
  DeviceChoice silent;
  int passes = 0;
  silent.gpu = [&] { return LoadedModel{std::make_unique<PassingRecogniser>(true, &passes), "mlx"}; };
  silent.cpu = [] () -> LoadedModel { throw std::runtime_error("no model file"); };
  silent.first_pass = [](LoadedModel& m) { warm_up_pass(*m.model); };
  EXPECT_THROW(load_on_best_device(silent), std::runtime_error);
}

TEST(PickLanguage, ChoosesAmongTheAllowedCodes) {
  using Probs = std::vector<std::pair<std::string, float>>;
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    Probs probabilities;
    bool fail;
    std::optional<std::string> expected;
    int detections;
  };
  // With fewer than two allowed codes no detection runs; otherwise an absent code scores 0 (fr
  // against zh at 0.01 gives zh), a tie at 0.4 goes to the earlier allowed code, and a failure
  // gives the first allowed.
  const Case cases[] = {
      {"none allowed: the model decides", {}, {{"en", 1.0f}}, false, std::nullopt, 0},
      {"one allowed: no detection", {"ja"}, {{"en", 1.0f}}, false, "ja", 0},
      {"higher probability wins", {"en", "zh"}, {{"zh", 0.6f}, {"en", 0.3f}}, false, "zh", 1},
      {"order of the answer does not matter", {"zh", "en"}, {{"en", 0.3f}, {"zh", 0.6f}}, false, "zh", 1},
      {"neither detected: first allowed", {"en", "zh"}, {{"de", 0.9f}}, false, "en", 1},
      {"missing code counts as zero", {"fr", "zh"}, {{"de", 0.9f}, {"zh", 0.01f}}, false, "zh", 1},
      {"tie: earlier allowed wins", {"en", "zh"}, {{"zh", 0.4f}, {"en", 0.4f}}, false, "en", 1},
      {"detection fails: first allowed", {"en", "zh"}, {}, true, "en", 1},
      {"best overall not allowed", {"ko", "ja", "zh"}, {{"en", 0.7f}, {"ja", 0.2f}, {"ko", 0.1f}}, false, "ja", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecogniser model;
    model.probabilities = c.probabilities;
    model.fail = c.fail;
    // The audio is one second of zeros; its content never matters because the scripted model
    // ignores it.
    const std::vector<float> audio(16000, 0.0f);
    EXPECT_EQ(pick_language(model, audio, c.allowed), c.expected);
    EXPECT_EQ(model.detections, c.detections);
    if (c.detections) {
      EXPECT_TRUE(model.last_filter) << "detection runs with the voice-activity filter";
    }
  }
}

TEST(ValidSegments, RepairsTokenBytesAcrossSegments) {
  struct Case {
    const char* name;
    std::vector<std::string> raw;
    std::vector<std::string> expected;
  };
  // An incomplete character at a segment's end moves into the next segment, which can leave a
  // segment empty; bytes that never complete, and each stray byte, become U+FFFD (EF BF BD), one
  // per byte, as in the two-byte unfinished end.
  const Case cases[] = {
      {"valid text unchanged", {" Hello", " wörld"}, {" Hello", " wörld"}},
      {"character split between segments", {" caf\xC3", "\xA9 ok"}, {" caf", "\xC3\xA9 ok"}},
      {"four-byte character over three segments", {"a\xF0\x9F", "\x98", "\x80 b"}, {"a", "", "\xF0\x9F\x98\x80 b"}},
      {"stray byte", {" a\xFF", " b"}, {" a\xEF\xBF\xBD", " b"}},
      {"unfinished character at the very end", {" a", " b\xE4\xBD"}, {" a", " b\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"carried lead byte without continuation", {" a\xC3", " b"}, {" a", "\xEF\xBF\xBD b"}},
      {"no segments", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Only the texts are compared, not any timing of the segments.
    for (const auto& s : valid_segments(c.raw)) got.push_back(s.text);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(WhisperLanguages, TableComesFromTheLibrary) {
  const auto& codes = whisper_language_codes();
  // At least 100 codes, with en and zh first, fixing the table's order.
  ASSERT_GE(codes.size(), 100u);
  EXPECT_EQ(codes.front(), "en");
  EXPECT_EQ(codes[1], "zh");
  struct Case {
    const char* code;
    bool known;
  };
  // Matching is exact: a different case, a trailing space, a full name or an empty string is not a
  // known code.
  for (const Case& c : {Case{"en", true}, Case{"yue", true}, Case{"haw", true}, Case{"EN", false}, Case{"", false},
                        Case{"english", false}, Case{"xx", false}, Case{"en ", false}}) {
    EXPECT_EQ(is_whisper_language(c.code), c.known) << "'" << c.code << "'";
  }
}

}  // namespace
}  // namespace quibbet
