// The libparakeet implementation of Recogniser (Parakeet TDT models in ggml format, from the same
// whisper.cpp build and the same ggml back-ends as Whisper), for callers that already have the model
// files (the loader, tests).
//
// Parakeet decodes greedily, takes no prompt and reports no language: beam width, hot words and
// conditioning are not its options (the word list's rules still apply to its text afterwards). A
// transcription reports the language it was asked for, else the one its text is in (text_language)
// among the allowed languages it speaks, else the first of those ("en" when any is allowed). Asked for
// a language it does not speak, or allowed only such languages, it throws a message that names the
// languages it speaks. detect_language throws; detects_language() is false.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "audio/recogniser.h"
#include "audio/whisper_recogniser.h"

namespace quibbet {

// The languages Parakeet TDT 0.6B v3 speaks, as Whisper's codes, alphabetically.
const std::vector<std::string>& parakeet_language_codes();

// Loads `model` (a ggml Parakeet file) as load_whisper loads a Whisper file: the file's check first,
// then the GPU when one is usable, else the CPU, with the same fallback, report and warm-up pass, and
// `vad` as the voice-activity model. Throws as load_whisper does.
LoadedModel load_parakeet(const std::filesystem::path& model, const std::filesystem::path& vad,
                          const LoadCallbacks& callbacks = {}, const WhisperLoadOptions& options = {});

}  // namespace quibbet
