// The parameters the engine gives whisper_full for a dictation without hot words (beam 5, nothing
// carried over between windows, every core), for the benchmarks' bare whisper.cpp baselines.
// nullptr or "auto" for `language` makes whisper_full detect the language first.
#pragma once

#include <algorithm>
#include <thread>

#include <whisper.h>

namespace quibbet::bench {

inline whisper_full_params dictation_params(const char* language = "en") {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.n_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
  p.language = language;
  p.beam_search.beam_size = 5;
  p.no_context = true;
  p.carry_initial_prompt = true;
  p.n_max_text_ctx = 0;
  return p;
}

}  // namespace quibbet::bench
