// A synthetic Parakeet TDT model file for tests: the ggml layout that whisper.cpp's libparakeet reads
// (hyper-parameters, mel filters, window, TDT durations, SentencePiece vocabulary, the encoder's,
// prediction network's and joint network's tensors by their real names and shapes), with tiny
// dimensions, so loading, the spectrogram, the conformer encoder and greedy TDT decoding all run for
// real.
//
// It "hears" a scripted list of pieces whatever the audio. The joint network's encoder projection is
// zero, so the decoder alone decides each step. Every position of the script has a vocabulary entry
// of its own (a piece said twice has two), and the prediction network is made a one-step memory: its
// LSTM forgets its previous cell at once and holds a basis vector for the last token it was fed; the
// joint network maps that vector to the logit of the token that follows it in the script (blank
// after the last one, and blank is followed by the first). Every token takes duration 0, so the
// decoder stays on its frame until it has said ten pieces there (the most per frame, as published):
// the script is said from the start at ten pieces per encoder frame (80 ms of audio), so only audio
// too short for all of it hears its beginning alone. Once the script has been said the decoder stays
// on blank to the end. The encoder's weights are random and small, so its cost is real and its output
// finite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quibbet::testing {

struct FakeParakeetModel {
  // What the model hears: SentencePiece pieces, "\xE2\x96\x81" (U+2581) marking a word's leading
  // space, as sentencepiece_pieces() cuts a text. Empty: it hears nothing.
  std::vector<std::string> pieces;
  // "f32" or "f16" (as the published file) for the big matrices.
  std::string weights = "f32";
  uint32_t seed = 1;
};

// A text cut the way Parakeet's tokenizer roughly would: each word a piece with the U+2581 marker in
// front, each punctuation mark (.,!?;:) a piece of its own. "Hello, world." gives "▁Hello", ",",
// "▁world", ".". Parakeet turns them back into "Hello, world.".
std::vector<std::string> sentencepiece_pieces(const std::string& text);

// Writes the model file. Throws std::runtime_error on a bad option or a write failure.
void write_fake_parakeet_model(const std::string& path, const FakeParakeetModel& model);

}  // namespace quibbet::testing
