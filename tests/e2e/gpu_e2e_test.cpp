// Which device the engine binary recognises speech on, and what it says when that is not a GPU: on
// Mesa's software Vulkan device (a GPU to ggml once GGML_VK_VISIBLE_DEVICES names it, else no GPU at
// all), with no Vulkan driver, and as a copy of the engine whose folder lacks the Vulkan module or holds a broken one.
// Every engine must then take a dictation.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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

// Waits (at most `seconds`) until `done` holds.
bool eventually(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A Vulkan check that never answers, as when a driver hangs in the probe: the engine ends it (the
// probe is killed and reaped: no process, not even a zombie, is left), says so in its one error and
// loads on the CPU. While it waits it still hears its input close, and then ends without loading.
TEST_F(GpuE2E, AVulkanCheckThatHangsIsEndedAndTheEngineStillHearsItsInput) {
  const fs::path copies = fs::temp_directory_path() / ("quibbet-gpu-hang-" + std::to_string(::getpid()));
  for (const bool input_closes : {false, true}) {
    SCOPED_TRACE(input_closes ? "input closes during the check" : "the check hangs");
    const fs::path folder = copies / (input_closes ? "closed" : "hung");
    const std::string program = engine_copy(folder, "not a library");
    const fs::path pid_file = folder / "probe.pid";
    {
      std::ofstream probe(folder / "quibbet-vulkan-probe");
      probe << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 600\n";
    }
    fs::permissions(folder / "quibbet-vulkan-probe", fs::perms::owner_all);
    const auto probe_pid = [&] {
      std::ifstream in(pid_file);
      pid_t pid = 0;
      in >> pid;
      return pid;
    };
    std::unique_ptr<ChildProcess> engine;
    if (input_closes) {
      engine = std::make_unique<ChildProcess>(std::vector<std::string>{program, R"({"model": "tiny"})"}, engine_env());
      ASSERT_TRUE(eventually([&] { return probe_pid() > 0; }, 30)) << engine->err();
      engine->close_stdin();
      EXPECT_EQ(engine->wait_exit(60), 0) << engine->err();
      for (const auto& line : engine->lines()) EXPECT_FALSE(is_event(line, "status", "ready")) << line;
    } else {
      engine = start_engine("{}", {}, program);
      std::vector<std::string> errors;
      std::string device;
      for (const auto& line : engine->lines()) {
        const OJson e = OJson::parse(line);
        if (e["type"] == "error") errors.push_back(e["message"]);
        if (is_event(line, "status", "ready")) {
          device = e.value("detail", "");
          break;
        }
      }
      EXPECT_EQ(device, "cpu");
      EXPECT_EQ(errors, std::vector<std::string>{"GPU unavailable, using CPU (the Vulkan check did not answer)"});
    }
    const pid_t pid = probe_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }, 10)) << "the probe is still there";
    if (!input_closes) {
      engine->write_line(R"({"cmd": "quit"})");
      EXPECT_EQ(engine->wait_exit(30), 0);
    }
  }
  fs::remove_all(copies);
}

}  // namespace
}  // namespace quibbet::testing
