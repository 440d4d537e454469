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

// Keeps whisper.cpp's and ggml's own messages off standard output (the event channel): errors and
// warnings go to standard error, the rest is dropped. Idempotent; called by load_whisper.
void quiet_whisper_logs();

// Joins segment texts made of raw token bytes into valid UTF-8 segments: a character whose bytes are
// split between two segments stays whole (it moves to the later segment), any other invalid byte
// becomes U+FFFD.
std::vector<Segment> valid_segments(const std::vector<std::string>& raw);

}  // namespace quibbet
