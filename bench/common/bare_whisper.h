// The benchmarks' baseline: whisper.cpp called directly in the benchmark's own process, on the CPU,
// with the engine's decoding parameters (dictation_params.h).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <whisper.h>

#include "engine/engine_process.h"

#include "dictation_params.h"
#include "engine_runs.h"

namespace quibbet::bench {

// Before the first bare call: ggml's CPU back-end from the module beside this program (linked in,
// in a static build), and no logging.
inline void quiet_bare_whisper() {
  if (const std::string cpu = testing::build_dir() + "/libggml-cpu.so"; std::filesystem::exists(cpu))
    ggml_backend_load(cpu.c_str());
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

inline whisper_context* load_bare(const std::string& model) {
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cp);
  if (!ctx) throw std::runtime_error("whisper could not load " + model);
  return ctx;
}

// One whisper_full call on the clip; its wall time in seconds.
inline double bare_whisper(whisper_context* ctx, const std::vector<float>& audio, const char* language = "en") {
  const whisper_full_params p = dictation_params(language);
  const double t0 = now_s();
  if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0)
    throw std::runtime_error("whisper_full failed");
  return now_s() - t0;
}

}  // namespace quibbet::bench
