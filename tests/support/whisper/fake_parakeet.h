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

// The dimensions of a Parakeet TDT model, as its file's header gives them; by default those of the
// published 0.6B model (24 conformer layers of 1024, 8 heads, 128 mels, 8x subsampling through 256
// channels, kernel 9, 8192 tokens, a prediction and joint network 640 wide with 2 LSTM layers).
struct ParakeetShape {
  int32_t n_vocab = 8192;
  int32_t n_state = 1024;
  int32_t n_head = 8;
  int32_t n_layer = 24;
  int32_t n_mels = 128;
  int32_t n_fft = 512;
  int32_t subsampling_channels = 256;
  int32_t conv_kernel = 9;
  int32_t pred_dim = 640;
  int32_t pred_layers = 2;
};

// Writes a model of `shape` with random weights everywhere (for benchmarks: its cost is that of a real
// model of that shape), "f32", "f16" or "q8_0" for the big matrices (q8_0 as whisper.cpp's Parakeet
// quantizer writes it: every matrix but the depthwise convolutions and the position biases, which this
// writer keeps in f32 anyway; each matrix's rows must then be a multiple of 32 wide). Its joint network favours blank with a
// duration of one frame, so decoding makes one step per encoder frame and says nothing. Throws as
// write_fake_parakeet_model does.
void write_random_parakeet_model(const std::string& path, const ParakeetShape& shape, const std::string& weights,
                                 uint32_t seed = 1);

}  // namespace quibbet::testing
