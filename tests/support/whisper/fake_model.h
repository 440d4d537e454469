// Synthetic model files for tests and benchmarks: whisper.cpp's ggml file format with the real tensor
// names and shapes, so loading, the encoder, language detection, decoding and the voice-activity
// detector all run for real. No real weights are needed.
//
// A scripted speech model "hears" a chosen text whatever the audio: its decoder blocks add nothing
// (their output projections are zero), the token rows of the scripted tokens are distinct basis
// vectors, the output projection is the token embedding (as in Whisper), and the decoder's positional
// embedding at each position points at the row of the token wanted next. Positions follow whisper.cpp's
// decoding with timestamps: start-of-transcript -> language, language -> transcribe, transcribe ->
// <|0.00|>, then the text, then <|30.00|>, then end-of-text for good. The encoder is random, so its
// cost is real. A random model has random weights everywhere and produces nonsense (no timestamps:
// those and end-of-text rarely win).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quibbet::testing {

struct FakeWhisperModel {
  // tiny, base, small, medium, large-v3, large-v3-turbo; ".en" for an English-only vocabulary.
  std::string size = "tiny";
  // "q8_0" or "f16" for the big matrices (as whisper.cpp's published files).
  std::string weights = "q8_0";
  bool scripted = true;
  // What the model hears: each piece is one vocabulary entry (raw bytes, so a piece may be half of a
  // UTF-8 character). split_text() cuts a text the way Whisper's tokenizer roughly would.
  std::vector<std::string> tokens;
  // Language detection: codes with weights, most likely first. The first one is also the language
  // that a transcription without a language reports.
  std::vector<std::pair<std::string, float>> languages = {{"en", 1.0f}};
  // Extra vocabulary entries (e.g. hot words, so they make exactly one prompt token each).
  std::vector<std::string> extra_vocab;
  // Number of decoder positions in front of start-of-transcript that the script expects (a prompt:
  // the previous-text marker and the prompt's tokens). Zero for transcriptions without a prompt.
  int prompt_positions = 0;
  uint32_t seed = 1;
  // Random model only: when > 0, just this many text tokens, spread over the vocabulary, have full-size
  // output rows (the rest, and every special token, a twentieth of that). With few candidates the best
  // one leads the next by a wide margin, so that two devices whose arithmetic differs in the last bits
  // still decode the same tokens.
  int live_tokens = 0;
};

// A text cut into pieces the way a byte-level BPE would cut words: a leading space stays with its
// word, runs of letters, of digits and of other non-space characters are separate pieces.
std::vector<std::string> split_text(const std::string& text);

// Writes the model file. Throws std::runtime_error on a bad option or a write failure.
void write_fake_whisper_model(const std::string& path, const FakeWhisperModel& model);

// Writes a Silero-shaped voice-activity model whose speech probability is always ~1 (speech) or ~0.
void write_fake_vad_model(const std::string& path, bool speech, uint32_t seed = 1);

// Writes a Silero-shaped voice-activity model with random weights everywhere, the output layer
// included: its probability depends on the window and on everything it heard before (its recurrent
// state), so feeding it the same audio in other steps or with its memory reset gives other numbers.
void write_random_vad_model(const std::string& path, uint32_t seed = 1);

// Writes a Silero-shaped voice-activity model that hears speech where the audio is loud: each 32 ms
// window's probability is a steep function of its loudness, whatever the pitch: ~1e-4 for digital
// silence and for RMS up to 0.003, above 0.99 from RMS 0.006 (quiet speech) up. It has no memory,
// so a pause in real speech is silence from its first window on, and the cuts whisper.cpp makes
// follow the audio.
void write_loudness_vad_model(const std::string& path);

}  // namespace quibbet::testing
