// The whisper.cpp recogniser (audio/recogniser.h) in the engine's terms (SpeechPort).
#pragma once

#include <memory>

#include "audio/recogniser.h"
#include "engine/ports.h"

namespace quibbet {

// A dictation's recognition: the language picked among the allowed ones, then a transcription with
// the voice-activity filter on, no conditioning on previous text, beam width 5 and the vocabulary
// hint as hot words (none when it is empty). Takes ownership of the recogniser.
std::unique_ptr<SpeechPort> speech_port(std::unique_ptr<Recogniser> model);

// The production loader: load_model, reporting downloads as progress and the GPU fallback as a warning.
SpeechLoader recogniser_loader();

}  // namespace quibbet
