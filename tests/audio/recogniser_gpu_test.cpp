// The recogniser on a GPU: Mesa's software Vulkan device, which ggml uses only when
// GGML_VK_VISIBLE_DEVICES names it (ctest sets it for these tests). It computes like a GPU driver
// but on the CPU, 20-25 times slower than ggml's CPU code: tiny models and short audio only.
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <whisper.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "audio/parakeet_recogniser.h"
#include "audio/recogniser.h"
#include "audio/whisper_recogniser.h"
#include "whisper/fake_model.h"
#include "whisper/recogniser_input.h"
#include "whisper/fake_parakeet.h"

namespace quibbet {
namespace {

namespace fs = std::filesystem;

std::vector<float> noise(double seconds) { return testing::noise(seconds, 777); }

class GpuRecogniser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("GGML_VK_VISIBLE_DEVICES"), nullptr) << "run with GGML_VK_VISIBLE_DEVICES=0";
    dir_ = fs::temp_directory_path() / ("quibbet-gpu-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Random weights everywhere: the words are nonsense, but every one of them depends on all of the
    // encoder's and decoder's arithmetic. f16 weights, as both devices multiply them with f16
    // activations (q8_0 weights would have the CPU quantise the activations to 8 bits and the GPU
    // not), and a few candidate tokens, so that last-bit differences do not change the winner.
    testing::FakeWhisperModel m;
    m.scripted = false;
    m.seed = 5;
    m.weights = "f16";
    m.live_tokens = 16;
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

// The tokens whisper.cpp decodes greedily from `audio`, on the first GPU or on the CPU: plain
// greedy decoding without timestamps and without the fallback to sampling, which would turn a
// difference in the last bit of a probability into a different draw.
std::vector<whisper_token> greedy_tokens(const fs::path& model, bool gpu, const std::vector<float>& audio) {
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = gpu;
  cp.gpu_device = 0;
  whisper_context* ctx = whisper_init_from_file_with_params(model.string().c_str(), cp);
  if (!ctx) return {};
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 2;
  p.language = "en";
  p.no_context = true;
  p.no_timestamps = true;
  p.temperature_inc = 0;
  p.print_progress = p.print_realtime = p.print_timestamps = false;
  std::vector<whisper_token> tokens;
  if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) == 0)
    for (int s = 0; s < whisper_full_n_segments(ctx); ++s)
      for (int t = 0; t < whisper_full_n_tokens(ctx, s); ++t)
        tokens.push_back(whisper_full_get_token_id(ctx, s, t));
  whisper_free(ctx);
  return tokens;
}

TEST_F(GpuRecogniser, DecodesGreedilyTheSameTokensAsTheCpu) {
  quiet_whisper_logs();
  load_ggml_backends();
  ASSERT_TRUE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) ||
              ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU))
      << "no Vulkan device (is mesa-vulkan-drivers installed?)";
  const std::vector<float> audio = noise(3);
  const std::vector<whisper_token> on_cpu = greedy_tokens(dir_ / "random.bin", false, audio);
  // Long and varied enough that a difference in the arithmetic would show somewhere along the way.
  ASSERT_GT(on_cpu.size(), 150u);
  EXPECT_GT(std::set<whisper_token>(on_cpu.begin(), on_cpu.end()).size(), 5u);
  EXPECT_EQ(greedy_tokens(dir_ / "random.bin", true, audio), on_cpu);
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
  EXPECT_TRUE(l.errors[0].starts_with("GPU unavailable, using CPU (the warm-up failed on Vulkan0 ("))
      << l.errors[0];
  EXPECT_TRUE(l.errors[0].ends_with("): device lost)")) << l.errors[0];
  // And the CPU model works.
  TranscribeOptions o;
  o.language = "en";
  o.beam_size = 1;
  std::string text;
  for (const auto& seg : l.loaded.model->transcribe(noise(1), o).segments) text += seg.text;
  EXPECT_EQ(text, " Hello world.");
}

// Parakeet on the same device: loaded there (its warm-up too) and saying what it says on the CPU; a
// warm-up that fails there leaves it to the CPU with the reason, as for Whisper.
TEST(GpuParakeet, LoadsOnTheGpuAndFallsBackToTheCpu) {
  ASSERT_NE(std::getenv("GGML_VK_VISIBLE_DEVICES"), nullptr) << "run with GGML_VK_VISIBLE_DEVICES=0";
  const fs::path dir = fs::temp_directory_path() / ("quibbet-gpu-parakeet-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  testing::FakeParakeetModel m;
  m.pieces = testing::sentencepiece_pieces("Hello, world.");
  m.weights = "f16";
  testing::write_fake_parakeet_model((dir / "parakeet.bin").string(), m);
  testing::write_fake_vad_model((dir / "speech.vad").string(), true);
  std::vector<std::string> errors, warmed;
  LoadCallbacks callbacks;
  callbacks.on_error = [&errors](const std::string& e) { errors.push_back(e); };
  TranscribeOptions o;
  const auto text = [&](Recogniser& model) {
    std::string joined;
    for (const auto& seg : model.transcribe(noise(1), o).segments) joined += seg.text;
    return joined;
  };

  LoadedModel gpu = load_parakeet(dir / "parakeet.bin", dir / "speech.vad", callbacks);
  EXPECT_EQ(gpu.device, "vulkan");
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(text(*gpu.model), " Hello, world.");

  WhisperLoadOptions options;
  options.before_warm_up = [&warmed](const std::string& device) {
    warmed.push_back(device);
    if (device != "cpu") throw std::runtime_error("device lost");
  };
  LoadedModel cpu = load_parakeet(dir / "parakeet.bin", dir / "speech.vad", callbacks, options);
  EXPECT_EQ(warmed, (std::vector<std::string>{"vulkan", "cpu"}));
  EXPECT_EQ(cpu.device, "cpu");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("GPU unavailable, using CPU (the warm-up failed on Vulkan0 (")) << errors[0];
  EXPECT_EQ(text(*cpu.model), " Hello, world.");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quibbet
