// The whisper.cpp implementation of Recogniser, for callers that already have the model files (the
// loader, tests and benchmarks).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "audio/recogniser.h"

namespace quibbet {

struct WhisperLoadOptions {
  bool gpu = true;  // false: straight to the CPU, without a word
  bool warm_up = true;  // false: no warm-up pass (tests that compare decoding on two devices)
  // Called with the device text just before the warm-up pass; what it throws counts as a failure of
  // the warm-up (a seam for tests).
  std::function<void(const std::string& device)> before_warm_up;
};

// Loads ggml's back-ends once per process: the modules beside the program (each GPU module this build
// ships, then the CPU module), or nothing when they are linked in. load_whisper calls it; callers
// that use whisper.cpp directly call it first. Throws when no CPU back-end can be loaded.
void load_ggml_backends();

// Starts the checks that load_ggml_backends makes before it loads a GPU module where they take a
// while (on Linux the Vulkan check, a child process), so that the caller's other work overlaps them;
// load_ggml_backends collects their answers. Optional: without it they run when needed.
void start_gpu_checks();

// While load_ggml_backends waits on a GPU check, it also watches `fd` (the engine's standard input):
// when that closes with nothing left to read, the check is ended and `closed` runs (the engine ends
// there, as it does at the end of its input). Call before the load, on the thread that loads.
void watch_input_during_gpu_checks(int fd, std::function<void()> closed);

// Loads `model` (a ggml Whisper file) on the GPU when one is usable (a discrete one before an
// integrated one), else on the CPU, with `vad` as the voice-activity model (may be empty: then a
// transcription or detection that asks for the filter fails), and runs the warm-up pass. A GPU that
// cannot take the model or fails the warm-up leaves it to the CPU, after the error
// "GPU unavailable, using CPU (why)". Throws as load_model does.
LoadedModel load_whisper(const std::filesystem::path& model, const std::filesystem::path& vad,
                         const LoadCallbacks& callbacks = {}, const WhisperLoadOptions& options = {});

// The warm-up pass: one second of silence, language "en".
void warm_up_pass(Recogniser& model);

// How load_whisper picks the device, apart from whisper.cpp. `gpu` loads the model on the GPU, or is
// empty when there is none usable (`no_gpu` says why); `cpu` loads it on the CPU; both throw on
// failure. `first_pass` (when set) runs the GPU model once before it counts as loaded: a GPU fault
// may show only when the model runs, and such a failure is a failure of the GPU load. Any GPU
// failure goes to `report` (when set) as "GPU unavailable, using CPU ({failure})" before the CPU
// load; a CPU failure propagates.
struct DeviceChoice {
  std::function<LoadedModel()> gpu;
  std::string no_gpu;
  std::function<LoadedModel()> cpu;
  std::function<void(LoadedModel&)> first_pass;
  std::function<void(const std::string&)> report;
};
LoadedModel load_on_best_device(const DeviceChoice& choice);

// Keeps whisper.cpp's and ggml's own messages off standard output (the event channel): errors and
// warnings go to standard error, the rest is dropped. Idempotent; called by load_whisper.
void quiet_whisper_logs();

// Joins segment texts made of raw token bytes into valid UTF-8 segments: a character whose bytes are
// split between two segments stays whole (it moves to the later segment), any other invalid byte
// becomes U+FFFD.
std::vector<Segment> valid_segments(const std::vector<std::string>& raw);

}  // namespace quibbet
