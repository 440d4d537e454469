// The whisper.cpp implementation of Recogniser, for callers that already have the model files (the
// loader, tests and benchmarks).
#pragma once

#include <filesystem>

#include "audio/recogniser.h"

namespace quibbet {

// Loads `model` (a ggml Whisper file) on the GPU when one is usable, else on the CPU, with `vad` as the
// voice-activity model (may be empty: then a transcription or detection that asks for the filter
// fails), and runs the warm-up pass. Throws as load_model does.
LoadedModel load_whisper(const std::filesystem::path& model, const std::filesystem::path& vad,
                         const LoadCallbacks& callbacks = {});

// How load_whisper picks the device, apart from whisper.cpp. `gpu` loads the model on the GPU, or is
// empty when there is none usable (`no_gpu` says why); `cpu` loads it on the CPU; both throw on
// failure. With `first_pass` the GPU model runs one pass (a second of silence, language "en")
// before it counts as loaded: on the Apple GPU a fault may show only when the model runs, and such a
// failure is a failure of the GPU load. Any GPU failure goes to `report` (when set) as "GPU
// unavailable, using CPU ({failure})" before the CPU load; a CPU failure propagates.
struct DeviceChoice {
  std::function<LoadedModel()> gpu;
  std::string no_gpu;
  std::function<LoadedModel()> cpu;
  bool first_pass = false;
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
