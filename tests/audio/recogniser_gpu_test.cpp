// The recogniser on a GPU: Mesa's software Vulkan device, which ggml uses only when
// GGML_VK_VISIBLE_DEVICES names it (ctest sets it for these tests). It computes like a GPU driver
// but on the CPU, 20-25 times slower than ggml's CPU code: tiny models and short audio only.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/recogniser.h"
#include "audio/whisper_recogniser.h"
#include "whisper/fake_model.h"

namespace quibbet {
namespace {

namespace fs = std::filesystem;

std::vector<float> noise(double seconds) {
  std::vector<float> v(static_cast<size_t>(seconds * 16000));
  uint32_t s = 777;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = 0.1f * (static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f);
  }
  return v;
}

class GpuRecogniser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("GGML_VK_VISIBLE_DEVICES"), nullptr) << "run with GGML_VK_VISIBLE_DEVICES=0";
    dir_ = fs::temp_directory_path() / ("quibbet-gpu-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Random weights everywhere: the words are nonsense, but every one of them depends on all of the
    // encoder's and decoder's arithmetic.
    testing::FakeWhisperModel m;
    m.scripted = false;
    m.seed = 5;
    testing::write_fake_whisper_model((dir_ / "random.bin").string(), m);
    // One that hears a few words: its warm-up pass (beam search) ends quickly, a random one's would not.
    testing::FakeWhisperModel scripted;
    scripted.tokens = testing::split_text(" Hello world.");
    testing::write_fake_whisper_model((dir_ / "scripted.bin").string(), scripted);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  struct Loaded {
    LoadedModel loaded;
    std::vector<std::string> errors;
  };
  static Loaded load(const std::string& model, const WhisperLoadOptions& options) {
    Loaded l;
    LoadCallbacks callbacks;
    callbacks.on_error = [&l](const std::string& m) { l.errors.push_back(m); };
    l.loaded = load_whisper(dir_ / model, {}, callbacks, options);
    return l;
  }

  static inline fs::path dir_;
};

TEST_F(GpuRecogniser, DecodesGreedilyTheSameTextAsTheCpu) {
  TranscribeOptions o;
  o.language = "en";
  o.beam_size = 1;
  o.condition_on_previous_text = false;
  const std::vector<float> audio = noise(3);
  const auto text = [&](Recogniser& r) {
    std::string s;
    for (const auto& seg : r.transcribe(audio, o).segments) s += seg.text;
    return s;
  };

  // Without the warm-up pass, which decodes a random model with beam search for minutes.
  WhisperLoadOptions gpu_first;
  gpu_first.warm_up = false;
  std::string on_gpu;
  {
    Loaded gpu = load("random.bin", gpu_first);
    EXPECT_EQ(gpu.loaded.device, "vulkan");
    EXPECT_TRUE(gpu.errors.empty()) << gpu.errors.front();
    on_gpu = text(*gpu.loaded.model);
  }
  WhisperLoadOptions cpu_only;
  cpu_only.gpu = false;
  cpu_only.warm_up = false;
  Loaded cpu = load("random.bin", cpu_only);
  EXPECT_EQ(cpu.loaded.device, "cpu");
  const std::string on_cpu = text(*cpu.loaded.model);
  // Long enough that a difference in the arithmetic would show somewhere along the way.
  EXPECT_GT(on_cpu.size(), 200u);
  EXPECT_EQ(on_gpu, on_cpu);
}

TEST_F(GpuRecogniser, AWarmUpThatFailsOnTheGpuLeavesTheModelToTheCpu) {
  std::vector<std::string> warmed;
  WhisperLoadOptions options;
  options.before_warm_up = [&warmed](const std::string& device) {
    warmed.push_back(device);
    if (device != "cpu") throw std::runtime_error("device lost");
  };
  Loaded l = load("scripted.bin", options);
  EXPECT_EQ(warmed, (std::vector<std::string>{"vulkan", "cpu"}));
  EXPECT_EQ(l.loaded.device, "cpu");
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_TRUE(l.errors[0].starts_with("GPU unavailable, using CPU (the warm-up failed on Vulkan0 (")) << l.errors[0];
  EXPECT_TRUE(l.errors[0].ends_with("): device lost)")) << l.errors[0];
  // And the CPU model works.
  TranscribeOptions o;
  o.language = "en";
  o.beam_size = 1;
  std::string text;
  for (const auto& seg : l.loaded.model->transcribe(noise(1), o).segments) text += seg.text;
  EXPECT_EQ(text, " Hello world.");
}

}  // namespace
}  // namespace quibbet
