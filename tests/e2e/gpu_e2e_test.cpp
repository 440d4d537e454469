// Which device the engine binary recognises speech on, and what it says when that is not a GPU: on
// Mesa's software Vulkan device (a GPU to ggml once GGML_VK_VISIBLE_DEVICES names it, else no GPU at
// all), with no Vulkan driver, and as a copy of the engine whose folder lacks the Vulkan module or holds a broken one.
// Every engine must then take a dictation.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e_support.h"

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;

class GpuE2E : public EngineE2E {};

// A copy of the engine binary beside the CPU module only; `vulkan_module` (if not empty) becomes the
// content of the Vulkan module's file.
std::string engine_copy(const fs::path& folder, const std::string& vulkan_module) {
  fs::create_directories(folder);
  for (const char* file : {"quibbet-engine", "libggml-cpu.so"})
    fs::copy_file(fs::path(build_dir()) / file, folder / file, fs::copy_options::overwrite_existing);
  if (!vulkan_module.empty()) std::ofstream(folder / "libggml-vulkan.so") << vulkan_module;
  return (folder / "quibbet-engine").string();
}

TEST_F(GpuE2E, DictatesOnTheDeviceItFoundAfterSayingWhyItIsNoGpu) {
  const fs::path copies = fs::temp_directory_path() / ("quibbet-gpu-e2e-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<std::string()> program;  // empty: the build's engine
    const char* device;
    std::string error;  // the start of the one error before "ready", empty for none
  };
  const Case cases[] = {
      {"software Vulkan device", {{"GGML_VK_VISIBLE_DEVICES", "0"}}, {}, "vulkan", ""},
      {"no Vulkan driver", {{"VK_ICD_FILENAMES", "/nonexistent"}}, {}, "cpu",
       "GPU unavailable, using CPU (no Vulkan driver)"},
      {"only the software Vulkan device, not named", {}, {}, "cpu",
       "GPU unavailable, using CPU (Vulkan found no GPU device)"},
      {"Vulkan module missing", {}, [&] { return engine_copy(copies / "missing", ""); }, "cpu",
       "GPU unavailable, using CPU (Vulkan module missing: " + (copies / "missing" / "libggml-vulkan.so").string() + ")"},
      // With the software device named, so that the engine tries the module.
      {"Vulkan module broken", {{"GGML_VK_VISIBLE_DEVICES", "0"}}, [&] { return engine_copy(copies / "broken", "not a library"); }, "cpu",
       "GPU unavailable, using CPU (Vulkan module failed to load ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The software device runs the encoder some 20 times slower than the CPU.
    const double slow = std::string(c.device) == "vulkan" ? 600 : 120;
    auto engine = start_engine("{}", c.env, c.program ? c.program() : "", slow);
    const auto lines = engine->lines();
    std::vector<std::string> errors;
    std::string device;
    for (const auto& line : lines) {
      const OJson e = OJson::parse(line);
      if (e["type"] == "error") errors.push_back(e["message"]);
      if (is_event(line, "status", "ready")) {
        device = e.value("detail", "");
        break;
      }
    }
    EXPECT_EQ(device, c.device);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
    }

    tap("Control_R");
    const size_t rec = expect_event(*engine, "status", "recording", lines.size());
    pulse_->play_file(speech_wav_);
    tap("Control_R");
    const size_t text = expect_event(*engine, "text", "", rec, slow);
    EXPECT_EQ(OJson::parse(engine->lines()[text])["text"], "So the meeting is at four.");
    expect_event(*engine, "status", "ready", text);
    engine->write_line(R"({"cmd": "quit"})");
    engine->wait_exit(30);
  }
  fs::remove_all(copies);
}

}  // namespace
}  // namespace quibbet::testing
