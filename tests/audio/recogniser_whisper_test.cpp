// The whisper.cpp recogniser with synthetic models (see tests/support/whisper/fake_model.h): the
// models "hear" a scripted text and detect a scripted language whatever the audio, while loading, the
// encoder, detection, decoding and the voice-activity filter all run for real. One voice-activity
// model follows the audio's loudness, so real pauses in espeak-ng speech make real cuts.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include "audio/compute_stop.h"
#include "audio/model_check.h"
#include "audio/recogniser.h"
#include "audio/recogniser_platform.h"
#include "audio/recogniser_shared.h"
#include "audio/whisper_recogniser.h"
#include "fakes/scoped_env.h"
#include "pulse/pulse_server.h"
#include "whisper/fake_model.h"
#include "whisper/recogniser_input.h"

namespace quibbet {
namespace {

namespace fs = std::filesystem;
using testing::FakeWhisperModel;

using testing::joined;
using testing::noise;

// Model files, written on first use into a folder that goes away with the test program (ctest runs
// each test in its own process, so each writes only what it needs).
class Models : public ::testing::Environment {
 public:
  static inline fs::path dir;

  static fs::path path(const std::string& name) {
    const fs::path p = dir / name;
    if (!fs::exists(p)) write(name, p);
    return p;
  }

  void SetUp() override {
    // No Vulkan driver, whatever this machine has: every test here runs on the CPU
    // (recogniser_gpu_test.cpp has the GPU's).
    ::setenv("VK_ICD_FILENAMES", "/nonexistent", 1);
    dir = fs::temp_directory_path() / ("quibbet-recogniser-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

 private:
  static void write(const std::string& name, const fs::path& p) {
    if (name == "speech.vad" || name == "silence.vad") return testing::write_fake_vad_model(p, name == "speech.vad");
    if (name == "loudness.vad") return testing::write_loudness_vad_model(p);
    if (name == "random.vad") return testing::write_random_vad_model(p);
    FakeWhisperModel m;
    m.tokens = testing::split_text(" Hello world.");
    m.languages = {{"de", 1.0f}};
    if (name == "zh-en-de.bin") {
      m.languages = {{"zh", 3.0f}, {"en", 2.0f}, {"de", 1.0f}};
    } else if (name == "prompted.bin") {
      // Hears the text only when exactly two decoder positions precede start-of-transcript: the
      // previous-text marker and the one token of the hot word " Zebra".
      m.extra_vocab = {" Zebra"};
      m.prompt_positions = 2;
    } else if (name == "bytes.bin") {
      // Token pieces that split "é" (C3 A9) in two, and a stray byte that is no UTF-8 at all.
      m.tokens = {" caf", "\xC3", "\xA9", " \xFF", "!"};
    } else if (name == "english.bin") {
      m.size = "tiny.en";
    } else if (name != "hello.bin") {
      throw std::runtime_error("no such test model " + name);
    }
    testing::write_fake_whisper_model(p, m);
  }
};
const auto* const kModels = ::testing::AddGlobalTestEnvironment(new Models);

struct Loaded {
  LoadedModel loaded;
  std::vector<std::string> errors;
};

Loaded load(const std::string& model, const std::string& vad = "speech.vad") {
  Loaded l;
  LoadCallbacks callbacks;
  callbacks.on_error = [&l](const std::string& m) { l.errors.push_back(m); };
  l.loaded = load_whisper(Models::path(model), Models::path(vad), callbacks);
  return l;
}

TEST(WhisperRecogniser, LoadsOnTheCpuAfterReportingWhyTheGpuCannotServe) {
  Loaded l = load("hello.bin");
  ASSERT_NE(l.loaded.model, nullptr);
  EXPECT_EQ(l.loaded.device, "cpu");
  EXPECT_EQ(l.errors, std::vector<std::string>{"GPU unavailable, using CPU (no Vulkan driver)"});
}

// True when this process has no child at all, running or ended and not yet waited for.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The Vulkan check may start long before its answer is needed (a child process on Linux): the answer
// is then the one asking at once gives, and no child is left behind, also when a second start comes
// or when devices named by the user make the answer moot.
TEST(VulkanCheck, AnEarlyStartGivesTheSameAnswerAndLeavesNoProcess) {
  ASSERT_TRUE(fs::exists(ggml_module_folder() / "quibbet-vulkan-probe")) << "the check would not run as a child";
  struct Case {
    const char* name;
    int starts;
    bool named_after_start;  // GGML_VK_VISIBLE_DEVICES set between the start and the question
    std::string answer;
  };
  const Case cases[] = {
      {"asked at once", 0, false, "no Vulkan driver"},
      {"started, then asked", 1, false, "no Vulkan driver"},
      {"started twice, then asked", 2, false, "no Vulkan driver"},
      {"started, then devices named", 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    env.set("GGML_VK_VISIBLE_DEVICES", std::nullopt);
    for (int i = 0; i < c.starts; ++i) start_vulkan_check();
    if (c.named_after_start) env.set("GGML_VK_VISIBLE_DEVICES", "0");
    EXPECT_EQ(vulkan_unusable(), c.answer);
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(vulkan_unusable(), c.answer);  // asked again: nothing left over from the start
    EXPECT_TRUE(no_child_left());
  }
}

// The engine starts the checks first thing; the model's load then reports their answer.
TEST(VulkanCheck, ChecksStartedEarlyAreWhatTheLoadReports) {
  start_gpu_checks();
  Loaded l = load("hello.bin");
  EXPECT_EQ(l.loaded.device, "cpu");
  EXPECT_EQ(l.errors, std::vector<std::string>{"GPU unavailable, using CPU (no Vulkan driver)"});
  EXPECT_TRUE(no_child_left());
}

TEST(WhisperRecogniser, RefusesFilesThatAreNoModel) {
  const fs::path junk = Models::dir / "junk.bin";
  { std::ofstream(junk) << "not a model"; }
  EXPECT_THROW(load_whisper(junk, Models::path("speech.vad")), std::runtime_error);
  EXPECT_THROW(load_whisper(Models::dir / "missing.bin", Models::path("speech.vad")), std::runtime_error);
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the first tensor record of a model file begins (the end of its vocabulary): the record in
// front of the first tensor name, "n_dims, name length, type, shape, name".
size_t first_tensor_at(const std::string& bytes) {
  const size_t name = std::min(bytes.find("encoder."), bytes.find("decoder."));
  const auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  for (int32_t dims = 1; dims <= 4; ++dims) {
    const size_t start = name - 12 - 4 * static_cast<size_t>(dims);
    if (i32(start) == dims && i32(start + 4) >= 8 && i32(start + 4) < 64) return start;
  }
  return std::string::npos;
}

// Every model file the writer makes is whole by the check that runs before whisper.cpp loads one.
TEST(ModelFileCheck, WholeModelsPass) {
  for (const auto& [size, weights] : std::vector<std::pair<std::string, std::string>>{
           {"tiny", "q8_0"}, {"tiny", "f16"}, {"tiny.en", "q8_0"}, {"base", "q8_0"}}) {
    SCOPED_TRACE(size + " " + weights);
    FakeWhisperModel m;
    m.size = size;
    m.weights = weights;
    m.scripted = false;
    const fs::path p = Models::dir / ("whole-" + size + "-" + weights + ".bin");
    testing::write_fake_whisper_model(p.string(), m);
    EXPECT_EQ(whisper_file_problem(p), std::nullopt);
    fs::remove(p);
  }
}

// A model file cut short, or no model at all, is refused before whisper.cpp sees it: cut after its
// vocabulary it would load as a model that hears nothing, cut inside a tensor with that tensor
// half read, and cut in its first bytes it would read garbage. The message says how much of the
// file there is and how long it should be (only a lower bound while the vocabulary is not whole).
TEST(ModelFileCheck, CutFilesAreRefusedWithTheirLength) {
  const std::string whole = file_bytes(Models::path("hello.bin"));
  const size_t full = whole.size();
  const size_t table = first_tensor_at(whole);
  ASSERT_NE(table, std::string::npos);
  const std::string of_full = " of " + std::to_string(full) + " bytes)";
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;  // what follows "the model file PATH "; ends in "*": the start of it
  };
  const auto cut = [&](size_t n) { return whole.substr(0, n); };
  const std::string at_least = " of at least *";
  const Case cases[] = {
      {"empty", "", "is not a Whisper model file"},
      {"three bytes", cut(3), "is not a Whisper model file"},
      {"the magic alone", cut(4), "is incomplete (only 4 bytes)"},
      {"inside the hyper-parameters", cut(20), "is incomplete (only 20 bytes)"},
      {"100 bytes", cut(100), "is incomplete (100" + at_least},
      {"1,000 bytes", cut(1000), "is incomplete (1000" + at_least},
      {"inside the vocabulary", cut(table - 3), "is incomplete (" + std::to_string(table - 3) + at_least},
      {"after the vocabulary", cut(table), "is incomplete (" + std::to_string(table) + of_full},
      {"inside a tensor's header", cut(table + 10), "is incomplete (" + std::to_string(table + 10) + of_full},
      {"100 KB", cut(100 * 1024), "is incomplete (102400" + (100 * 1024 < table ? at_least : of_full)},
      {"half", cut(full / 2), "is incomplete (" + std::to_string(full / 2) + of_full},
      {"one byte short", cut(full - 1), "is incomplete (" + std::to_string(full - 1) + of_full},
      {"text", "not a model", "is not a Whisper model file"},
      {"the magic, then garbage", whole.substr(0, 4) + std::string(200, '\xff'), "is not a Whisper model file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_refused(
        Models::dir / "cut.bin", c.bytes, [](const fs::path& p) { load_whisper(p, Models::path("speech.vad")); },
        c.problem, full);
  }
}

TEST(WhisperRecogniser, TranscribesWhatTheModelHearsInTheLanguageUsed) {
  Loaded l = load("hello.bin");
  Recogniser& r = *l.loaded.model;
  struct Case {
    const char* name;
    std::optional<std::string> language;
    int beam;
    const char* expected_language;
  };
  for (const Case& c : {Case{"detected, beam 5", std::nullopt, 5, "de"}, Case{"detected, greedy", std::nullopt, 1, "de"},
                        Case{"given, beam 5", "en", 5, "en"}, Case{"given, greedy", "fr", 1, "fr"}}) {
    SCOPED_TRACE(c.name);
    TranscribeOptions o;
    o.language = c.language;
    o.beam_size = c.beam;
    o.condition_on_previous_text = false;
    const Transcription t = r.transcribe(noise(3), o);
    EXPECT_EQ(joined(t), " Hello world.");
    EXPECT_EQ(t.info.language, c.expected_language);
  }
}

TEST(WhisperRecogniser, HotWordsAreThePromptOfEveryWindowWithoutConditioning) {
  // The prompted model hears its text only after the marker and the one hot-word token, so what comes
  // out shows what the decoder was given. Two windows (40 s): with conditioning off the second window
  // gets the same prompt again; with conditioning on it also gets the first window's words, which
  // moves the script, so the text is heard once.
  Loaded l = load("prompted.bin");
  Recogniser& r = *l.loaded.model;
  struct Case {
    const char* name;
    std::optional<std::string> hotwords;
    bool condition;
    double seconds;
    size_t times_heard;
  };
  for (const Case& c : {Case{"no hot words", std::nullopt, false, 3, 0}, Case{"blank hot words are none", "  ", false, 3, 0},
                        Case{"hot word, no conditioning", "Zebra", false, 3, 1},
                        Case{"hot word, conditioning", " Zebra ", true, 3, 1},
                        Case{"two windows, no conditioning", "Zebra", false, 40, 2},
                        Case{"two windows, conditioning", "Zebra", true, 40, 1}}) {
    SCOPED_TRACE(c.name);
    TranscribeOptions o;
    o.language = "en";
    o.beam_size = 1;
    o.hotwords = c.hotwords;
    o.condition_on_previous_text = c.condition;
    // Where the script does not line up the model says nothing sensible, so count the scripted text.
    const std::string text = joined(r.transcribe(noise(c.seconds), o));
    size_t times = 0;
    for (size_t at = text.find(" Hello world."); at != std::string::npos; at = text.find(" Hello world.", at + 1)) ++times;
    EXPECT_EQ(times, c.times_heard) << text;
  }
}

TEST(WhisperRecogniser, VoiceActivityFilterDecidesWhatIsTranscribed) {
  Loaded speech = load("hello.bin", "speech.vad");
  Loaded silence = load("hello.bin", "silence.vad");
  struct Case {
    const char* name;
    Loaded* model;
    bool filter;
    std::optional<std::string> language;
    const char* text;
    const char* expected_language;
  };
  for (const Case& c : {Case{"speech kept", &speech, true, std::nullopt, " Hello world.", "de"},
                        Case{"silence, language asked", &silence, true, "fr", "", "fr"},
                        Case{"silence, no language", &silence, true, std::nullopt, "", "en"},
                        Case{"filter off hears through silence", &silence, false, "fr", " Hello world.", "fr"}}) {
    SCOPED_TRACE(c.name);
    TranscribeOptions o;
    o.vad_filter = c.filter;
    o.language = c.language;
    const Transcription t = c.model->loaded.model->transcribe(noise(3), o);
    EXPECT_EQ(joined(t), c.text);
    if (!*c.text) {
      EXPECT_TRUE(t.segments.empty());
    }
    EXPECT_EQ(t.info.language, c.expected_language);
  }
}

// Where whisper.cpp's voice-activity detector, with its default settings, finds speech: (start, end)
// in seconds.
std::vector<std::pair<double, double>> speech_spans(const fs::path& model, const std::vector<float>& audio) {
  load_ggml_backends();
  whisper_vad_context_params cp = whisper_vad_default_context_params();
  cp.n_threads = 1;  // as the recogniser runs it: more threads only wait for each other on this small model
  cp.use_gpu = false;
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(model.c_str(), cp);
  if (!vad) throw std::runtime_error("could not load " + model.string());
  whisper_vad_segments* segments = whisper_vad_segments_from_samples(
      vad, whisper_vad_default_params(), audio.data(), static_cast<int>(audio.size()));
  std::vector<std::pair<double, double>> spans;
  const int n = segments ? whisper_vad_segments_n_segments(segments) : -1;
  for (int i = 0; i < n; ++i)  // the segments' times are in centiseconds
    spans.emplace_back(whisper_vad_segments_get_segment_t0(segments, i) / 100.0,
                       whisper_vad_segments_get_segment_t1(segments, i) / 100.0);
  if (segments) whisper_vad_free_segments(segments);
  whisper_vad_free(vad);
  if (n < 0) throw std::runtime_error("voice-activity detection failed");
  return spans;
}

TEST(WhisperVoiceActivity, MoreSilenceAfterTheSpeechKeepsTheSameStretches) {
  // A transcription made a third of a second into the speaker's pause and one made at a tap long after
  // it get the same samples from the filter: the same stretches of the same audio, the trailing
  // silence cut off at the same place.
  const std::vector<float> speech = testing::speech_samples("Please call Stella", Models::dir.string(), "stella");
  std::vector<float> at_pause = speech, at_tap = speech;
  at_pause.resize(speech.size() + 12 * 512, 0.0f);
  at_tap.resize(speech.size() + 24000, 0.0f);
  const auto stretches = speech_spans(Models::path("loudness.vad"), at_pause);
  ASSERT_FALSE(stretches.empty());
  EXPECT_LT(stretches.back().second, at_pause.size() / 16000.0);  // the silence is cut off
  EXPECT_EQ(speech_spans(Models::path("loudness.vad"), at_tap), stretches);
}

TEST(WhisperVoiceActivity, LoudnessModelHearsSpeechWhereTheAudioIsLoud) {
  // Two clips of real speech with 1.5 s of digital silence between them give two stretches of speech,
  // cut where the sound stops and starts again. espeak-ng ends each clip with a short silence of its
  // own, so where the sound is comes from the samples, not from the clips' lengths.
  const std::string dir = Models::dir.string();
  const std::vector<float> first = testing::speech_samples("The meeting is at four", dir, "first");
  const std::vector<float> second = testing::speech_samples("Bring the notes to the office", dir, "second");
  const size_t pause = 24000;
  std::vector<float> talk = first;
  talk.resize(first.size() + pause, 0.0f);
  talk.insert(talk.end(), second.begin(), second.end());
  // First and last sample of a clip that is clearly sounding, in seconds from `offset` samples on.
  const auto sound = [](const std::vector<float>& clip, size_t offset) {
    const auto loud = [](float x) { return std::fabs(x) > 0.01f; };
    const auto from = std::find_if(clip.begin(), clip.end(), loud);
    const auto to = std::find_if(clip.rbegin(), clip.rend(), loud);
    if (from == clip.end()) throw std::runtime_error("espeak-ng wrote a silent clip");
    return std::pair<double, double>((offset + (from - clip.begin())) / 16000.0,
                                     (offset + (clip.rend() - to)) / 16000.0);
  };

  const std::vector<float> silence(3 * 16000, 0.0f);
  std::vector<float> hiss = noise(3);
  for (float& x : hiss) x *= 0.07f;  // RMS 0.002, a quiet room
  std::vector<float> tone(3 * 16000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.05f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000.0));
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::vector<std::pair<double, double>> expected;  // seconds
  };
  const Case cases[] = {
      {"digital silence", silence, {}},
      {"quiet hiss", hiss, {}},
      {"noise at speech level", noise(3), {{0.0, 3.0}}},
      {"a tone at speech level", tone, {{0.0, 3.0}}},
      {"speech, pause, speech", talk, {sound(first, 0), sound(second, first.size() + pause)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = speech_spans(Models::path("loudness.vad"), c.audio);
    std::string seen;
    for (const auto& [from, to] : spans) seen += " " + std::to_string(from) + "-" + std::to_string(to);
    if (spans.size() != c.expected.size()) {
      ADD_FAILURE() << "speech at" << seen;
      continue;
    }
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_NEAR(spans[i].first, c.expected[i].first, 0.1) << "start of stretch " << i << ";" << seen;
      EXPECT_NEAR(spans[i].second, c.expected[i].second, 0.1) << "end of stretch " << i << ";" << seen;
    }
  }
}

TEST(WhisperVoiceActivity, FollowingWindowByWindowGivesTheWholeRecordingsProbabilities) {
  // A model whose output depends on its memory, and real speech with a pause: one call over the
  // whole recording against the follower fed one window at a time, twice (restart forgets the first
  // recording). Equal probabilities make equal speech stretches: whisper.cpp derives them from these
  // numbers alone.
  const std::string dir = Models::dir.string();
  std::vector<float> audio = testing::speech_samples("Please call Stella", dir, "follow");
  audio.resize(audio.size() + 16000, 0.0f);
  const std::vector<float> more = testing::speech_samples("Ask her to bring these things", dir, "follow2");
  audio.insert(audio.end(), more.begin(), more.end());
  audio.resize((audio.size() + 511) / 512 * 512, 0.0f);  // whole windows, as the recorder delivers

  for (const char* model : {"random.vad", "loudness.vad"}) {
    SCOPED_TRACE(model);
    Loaded l = load("hello.bin", model);
    load_ggml_backends();
    whisper_vad_context_params cp = whisper_vad_default_context_params();
    cp.n_threads = 1;
    cp.use_gpu = false;
    whisper_vad_context* vad = whisper_vad_init_from_file_with_params(Models::path(model).c_str(), cp);
    ASSERT_NE(vad, nullptr);
    ASSERT_TRUE(whisper_vad_detect_speech(vad, audio.data(), static_cast<int>(audio.size())));
    const std::vector<float> whole(whisper_vad_probs(vad), whisper_vad_probs(vad) + whisper_vad_n_probs(vad));
    // The same windows each with a fresh memory: for the random model this must differ, or the
    // comparison below could not tell a follower that forgets from one that remembers.
    std::vector<float> forgetful;
    for (size_t at = 0; at < audio.size(); at += 512) {
      ASSERT_TRUE(whisper_vad_detect_speech(vad, audio.data() + at, 512));
      forgetful.push_back(whisper_vad_probs(vad)[0]);
    }
    whisper_vad_free(vad);
    if (std::string(model) == "random.vad") {
      EXPECT_NE(forgetful, whole);
    }

    const std::unique_ptr<VoiceFollower> follower = l.loaded.model->follow_voice();
    ASSERT_NE(follower, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
      follower->restart();
      std::vector<float> followed;
      for (size_t at = 0; at < audio.size(); at += 512)
        followed.push_back(follower->next(std::span<const float>(audio).subspan(at, 512)));
      EXPECT_EQ(followed, whole) << "pass " << pass;
    }
  }
}

TEST(WhisperVoiceActivity, TheFilterRestsWithoutChangingItsStretchesOrTheFollowers) {
  // Speech, a pause and speech: the filter keeps less than the whole. Its copy of the model goes with
  // rest() and comes back on the next use with the same stretches; a follower made from the same
  // filter keeps its own copy through the rest, mid-recording, and gives the same probabilities.
  const std::string dir = Models::dir.string();
  std::vector<float> audio = testing::speech_samples("Please call Stella", dir, "rest");
  audio.resize(audio.size() + 16000, 0.0f);
  const std::vector<float> more = testing::speech_samples("Ask her to bring these things", dir, "rest2");
  audio.insert(audio.end(), more.begin(), more.end());
  audio.resize((audio.size() + 511) / 512 * 512, 0.0f);
  load_ggml_backends();

  VoiceFilter filter(Models::path("loudness.vad").string());
  EXPECT_FALSE(filter.holds_model()) << "opened before its first use";
  const std::unique_ptr<VoiceFollower> follower = filter.follower();
  const auto follow = [&](size_t from, size_t to) {
    std::vector<float> p;
    for (size_t at = from; at < to; at += 512) p.push_back(follower->next(std::span<const float>(audio).subspan(at, 512)));
    return p;
  };
  follower->restart();
  const std::vector<float> followed = follow(0, audio.size());

  const std::vector<float> speech = filter.speech_only(audio);
  EXPECT_TRUE(filter.holds_model());
  ASSERT_FALSE(speech.empty());
  ASSERT_LT(speech.size(), audio.size());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    follower->restart();
    const size_t half = audio.size() / 1024 * 512;
    std::vector<float> again = follow(0, half);
    filter.rest();
    EXPECT_FALSE(filter.holds_model());
    filter.rest();  // resting again does nothing
    const std::vector<float> rest = follow(half, audio.size());
    again.insert(again.end(), rest.begin(), rest.end());
    EXPECT_EQ(again, followed);
    EXPECT_EQ(filter.speech_only(audio), speech);
    EXPECT_TRUE(filter.holds_model());
  }
}

TEST(WhisperRecogniser, AnAbortedTranscriptionThrows) {
  Loaded l = load("hello.bin");
  TranscribeOptions o;
  o.language = "en";
  const std::atomic<bool> go_on{false}, stop{true};
  o.abort = &go_on;
  EXPECT_EQ(joined(l.loaded.model->transcribe(noise(2), o)), " Hello world.");
  o.abort = &stop;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(l.loaded.model->transcribe(noise(2), o), std::runtime_error);
  // A stop asked for is no error worth a line in the log.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The encoder is one graph of some hundred nodes that runs for seconds: a stop must end it between
// nodes, not after it. A chain of additions on ggml's CPU back-end through a scheduler, as
// whisper.cpp computes its graphs, shows whether the flag reaches the back-end, and that it is gone
// once the ComputeStop is.
TEST(WhisperRecogniser, AStopEndsAGraphComputationBetweenItsNodes) {
  load_ggml_backends();
  ASSERT_TRUE(compute_stops_inside());
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  constexpr int ADDS = 16;
  ggml_init_params ip{ggml_tensor_overhead() * (ADDS + 4) + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1024);
  ggml_set_input(x);
  ggml_tensor* y = x;
  for (int i = 0; i < ADDS; ++i) y = ggml_add(ctx, y, x);
  ggml_set_output(y);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, false);

  const std::atomic<bool> go_on{false}, stop{true};
  struct Row {
    const char* name;
    bool guarded;
    const std::atomic<bool>* flag;
    ggml_status status;
  };
  // In this order: the last row runs after a stop that was asked for.
  const Row rows[] = {
      {"no stop in force", false, nullptr, GGML_STATUS_SUCCESS},
      {"a stop in force, not asked for", true, &go_on, GGML_STATUS_SUCCESS},
      {"a null flag", true, nullptr, GGML_STATUS_SUCCESS},
      {"a stop asked for", true, &stop, GGML_STATUS_ABORTED},
      {"after the stop has ended", false, nullptr, GGML_STATUS_SUCCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    const std::vector<float> ones(1024, 1.0f);
    ggml_backend_tensor_set(x, ones.data(), 0, ones.size() * sizeof(float));
    ggml_status status;
    if (row.guarded) {
      const ComputeStop inside(row.flag);
      status = ggml_backend_sched_graph_compute(sched, graph);
    } else {
      status = ggml_backend_sched_graph_compute(sched, graph);
    }
    EXPECT_EQ(status, row.status);
    if (status == GGML_STATUS_SUCCESS) {
      float last = 0.0f;
      ggml_backend_tensor_get(y, &last, 1023 * sizeof(float), sizeof(float));
      EXPECT_EQ(last, ADDS + 1.0f);
    }
  }
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

TEST(WhisperRecogniser, DetectsLanguagesMostProbableFirst) {
  Loaded l = load("zh-en-de.bin");
  for (bool filter : {false, true}) {
    SCOPED_TRACE(filter ? "filter on" : "filter off");
    const LanguageDetection d = l.loaded.model->detect_language(noise(3), filter);
    EXPECT_EQ(d.language, "zh");
    ASSERT_GE(d.all.size(), 3u);
    EXPECT_EQ(d.all[0].first, "zh");
    EXPECT_EQ(d.all[1].first, "en");
    EXPECT_EQ(d.all[2].first, "de");
    EXPECT_FLOAT_EQ(d.probability, d.all[0].second);
    float sum = 0;
    for (size_t i = 0; i < d.all.size(); ++i) {
      sum += d.all[i].second;
      if (i > 0) {
        EXPECT_GE(d.all[i - 1].second, d.all[i].second) << "at " << i;
      }
    }
    EXPECT_NEAR(sum, 1.0f, 0.01f);
    // An older model has 99 languages: the newest code has no token of its own there.
    for (const auto& [code, p] : d.all) EXPECT_NE(code, "yue");
  }
}

TEST(WhisperRecogniser, PicksTheAllowedLanguageTheModelFindsLikeliest) {
  Loaded l = load("zh-en-de.bin");
  struct Case {
    std::vector<std::string> allowed;
    const char* expected;
  };
  for (const Case& c : {Case{{"de", "en"}, "en"}, Case{{"fr", "de"}, "de"}, Case{{"en", "zh", "de"}, "zh"}}) {
    SCOPED_TRACE(c.allowed.front() + "," + c.allowed[1]);
    EXPECT_EQ(pick_language(*l.loaded.model, noise(3), c.allowed), c.expected);
  }
}

TEST(WhisperRecogniser, EnglishOnlyModelTranscribesInEnglishAndCannotDetect) {
  Loaded l = load("english.bin");
  TranscribeOptions o;
  o.language = "de";
  const Transcription t = l.loaded.model->transcribe(noise(3), o);
  EXPECT_EQ(joined(t), " Hello world.");
  EXPECT_EQ(t.info.language, "en");
  EXPECT_THROW(l.loaded.model->detect_language(noise(3), false), std::runtime_error);
  // Detection failing: the first allowed code.
  EXPECT_EQ(pick_language(*l.loaded.model, noise(3), {"fr", "en"}), "fr");
}

TEST(WhisperRecogniser, TokenBytesBecomeValidUtf8) {
  Loaded l = load("bytes.bin");
  TranscribeOptions o;
  o.language = "fr";
  // "é" spans two tokens and must survive; the stray byte becomes U+FFFD.
  EXPECT_EQ(joined(l.loaded.model->transcribe(noise(3), o)), " café \xEF\xBF\xBD!");
}

TEST(WhisperRecogniser, RejectsUnknownLanguageCodes) {
  Loaded l = load("hello.bin");
  TranscribeOptions o;
  o.language = "xx";
  EXPECT_THROW(l.loaded.model->transcribe(noise(1), o), std::invalid_argument);
}

}  // namespace
}  // namespace quibbet
