#include "fake_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include <ggml.h>
#include <whisper.h>

#include "whisper/ggml_file.h"

namespace quibbet::testing {
namespace {

using ggml_file::Noise;
using ggml_file::Writer;
using ggml_file::mel_filters;

struct Dims {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels;
};

Dims dims_for(const std::string& size) {
  // Whisper's published hyper-parameters (audio and text sides share the width).
  static const std::map<std::string, Dims> table = {
      {"tiny", {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80}},
      {"base", {51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80}},
      {"small", {51865, 1500, 768, 12, 12, 448, 768, 12, 12, 80}},
      {"medium", {51865, 1500, 1024, 16, 24, 448, 1024, 16, 24, 80}},
      {"large-v3", {51866, 1500, 1280, 20, 32, 448, 1280, 20, 32, 128}},
      {"large-v3-turbo", {51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128}},
  };
  std::string base = size;
  const bool english = base.size() > 3 && base.compare(base.size() - 3, 3, ".en") == 0;
  if (english) base.resize(base.size() - 3);
  auto it = table.find(base);
  if (it == table.end()) throw std::runtime_error("unknown model size '" + size + "'");
  Dims d = it->second;
  if (english) {
    if (d.n_vocab != 51865) throw std::runtime_error("no English-only variant of '" + base + "'");
    d.n_vocab = 51864;
  }
  return d;
}

// Token ids of the special tokens, computed as whisper.cpp's loader does from the vocabulary size.
struct Specials {
  int32_t eot, sot, translate, transcribe, beg, n_text, n_languages;
  bool multilingual;
};

Specials specials(int32_t n_vocab) {
  Specials s{};
  s.multilingual = n_vocab >= 51865;
  s.n_languages = n_vocab - 51765 - (s.multilingual ? 1 : 0);
  const int32_t dt = s.multilingual ? s.n_languages - 98 : 0;
  s.eot = s.multilingual ? 50257 : 50256;
  s.sot = s.eot + 1;
  s.translate = 50357 + dt;
  s.transcribe = 50358 + dt;
  s.beg = 50363 + dt;
  s.n_text = s.eot;  // text tokens are stored, special tokens are not
  return s;
}


// Silero's 16 kHz voice-activity network as whisper.cpp reads it: an STFT of 4 steps over each
// 512-sample window, four 1-D convolutions (kernel 3), one LSTM step, and a last layer to one logit.
constexpr int32_t kVadIn[4] = {129, 128, 64, 64}, kVadOut[4] = {128, 64, 64, 128};
constexpr int32_t kVadHidden = 128;

struct VadWeights {
  std::vector<float> conv[4], conv_bias[4];  // {3, in, out} and {out}
  std::vector<float> weight_ih, weight_hh;   // {hidden, 4 hidden}: gates input, forget, cell, output
  std::vector<float> bias_ih, bias_hh;       // {4 hidden}
  std::vector<float> out;                    // {hidden}
  float out_bias = 0.0f;
  std::vector<float> stft;  // {256, 1, 258}: 129 real rows, then 129 imaginary
};

void write_vad(const std::string& path, const VadWeights& v) {
  Writer w(path);
  w.u32(GGML_FILE_MAGIC);
  const std::string type = "silero-16k";
  w.i32(static_cast<int32_t>(type.size()));
  w.raw(type.data(), type.size());
  for (int32_t x : {5, 1, 2}) w.i32(x);  // version
  w.i32(512);                            // window
  w.i32(64);                             // context
  w.i32(4);
  for (int i = 0; i < 4; ++i) {
    w.i32(kVadIn[i]);
    w.i32(kVadOut[i]);
    w.i32(3);
  }
  // LSTM input, LSTM hidden, last layer in, last layer out
  for (int32_t x : {128, kVadHidden, 128, 1}) w.i32(x);

  for (int i = 0; i < 4; ++i) {
    const std::string b = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    w.tensor(b + "weight", GGML_TYPE_F16, {3, kVadIn[i], kVadOut[i]}, v.conv[i]);
    w.tensor(b + "bias", GGML_TYPE_F32, {kVadOut[i]}, v.conv_bias[i]);
  }
  w.tensor("_model.decoder.rnn.weight_ih", GGML_TYPE_F32, {kVadHidden, 4 * kVadHidden}, v.weight_ih);
  w.tensor("_model.decoder.rnn.weight_hh", GGML_TYPE_F32, {kVadHidden, 4 * kVadHidden}, v.weight_hh);
  w.tensor("_model.decoder.rnn.bias_ih", GGML_TYPE_F32, {4 * kVadHidden}, v.bias_ih);
  w.tensor("_model.decoder.rnn.bias_hh", GGML_TYPE_F32, {4 * kVadHidden}, v.bias_hh);
  w.tensor("_model.decoder.decoder.2.weight", GGML_TYPE_F16, {kVadHidden, 1}, v.out);
  w.tensor("_model.decoder.decoder.2.bias", GGML_TYPE_F32, {1}, {v.out_bias});
  w.tensor("_model.stft.forward_basis_buffer", GGML_TYPE_F16, {256, 1, 258}, v.stft);
  w.close();
}

}  // namespace

std::vector<std::string> split_text(const std::string& text) {
  enum Kind { kSpace, kLetter, kDigit, kOther };
  const auto kind = [](unsigned char c) {
    if (c == ' ' || c == '\t' || c == '\n') return kSpace;
    if (std::isdigit(c)) return kDigit;
    if (std::isalpha(c) || c >= 0x80) return kLetter;  // bytes of non-ASCII characters go with letters
    return kOther;
  };
  std::vector<std::string> pieces;
  std::string cur;
  Kind cur_kind = kSpace;
  for (unsigned char c : text) {
    const Kind k = kind(c);
    const bool lone_space = cur == " ";
    if (!cur.empty() && (k == kSpace || (k != cur_kind && !lone_space))) {
      pieces.push_back(cur);
      cur.clear();
    }
    cur += static_cast<char>(c);
    if (k != kSpace) cur_kind = k;
  }
  if (!cur.empty()) pieces.push_back(cur);
  return pieces;
}

void write_fake_whisper_model(const std::string& path, const FakeWhisperModel& model) {
  const Dims d = dims_for(model.size);
  const Specials sp = specials(d.n_vocab);
  ggml_type wtype;
  int32_t ftype;
  if (model.weights == "q8_0") {
    wtype = GGML_TYPE_Q8_0;
    ftype = GGML_FTYPE_MOSTLY_Q8_0 + GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR;
  } else if (model.weights == "f16") {
    wtype = GGML_TYPE_F16;
    ftype = GGML_FTYPE_MOSTLY_F16;
  } else {
    throw std::runtime_error("unknown weight type '" + model.weights + "' (q8_0 or f16)");
  }
  const ggml_type conv = GGML_TYPE_F16;
  const int32_t S = d.n_text_state;

  // Vocabulary: all 256 single bytes (so any text can be tokenised), then the scripted pieces and extra
  // words, then unique fillers that no text contains.
  std::vector<std::string> vocab;
  std::map<std::string, int32_t> ids;
  for (int b = 0; b < 256; ++b) {
    vocab.emplace_back(1, static_cast<char>(b));
    ids.emplace(vocab.back(), b);
  }
  const auto add_word = [&](const std::string& w) {
    if (w.empty()) throw std::runtime_error("empty token piece");
    if (ids.count(w)) return;
    ids.emplace(w, static_cast<int32_t>(vocab.size()));
    vocab.push_back(w);
  };
  for (const auto& t : model.tokens) add_word(t);
  for (const auto& w : model.extra_vocab) add_word(w);
  if (static_cast<int32_t>(vocab.size()) > sp.n_text) throw std::runtime_error("too many vocabulary entries");
  while (static_cast<int32_t>(vocab.size()) < sp.n_text) vocab.push_back("\x01~" + std::to_string(vocab.size()));

  // The script: for each decoder position, the tokens it points at with their weights.
  std::vector<std::vector<std::pair<int32_t, float>>> script(d.n_text_ctx);
  std::vector<std::pair<int32_t, float>> language_mix;
  if (sp.multilingual) {
    float top = 0;
    for (const auto& [code, w] : model.languages) top = std::max(top, w);
    for (const auto& [code, w] : model.languages) {
      const int id = whisper_lang_id(code.c_str());
      if (id < 0 || id >= sp.n_languages) throw std::runtime_error("language '" + code + "' not in this model");
      language_mix.emplace_back(sp.sot + 1 + id, top > 0 ? w / top : 0.0f);
    }
  }
  const int o = model.prompt_positions;
  const int n = static_cast<int>(model.tokens.size());
  const auto at = [&](int p, int32_t token) {
    if (p >= 0 && p < d.n_text_ctx) script[p] = {{token, 1.0f}};
  };
  for (int p = 0; p <= o && p < d.n_text_ctx; ++p) script[p] = language_mix;
  at(o + 1, sp.transcribe);
  at(o + 2, sp.beg);
  for (int i = 0; i < n; ++i) at(o + 3 + i, ids.at(model.tokens[i]));
  at(o + 3 + n, sp.beg + 1500);  // <|30.00|>: the whole window was heard
  for (int p = o + 4 + n; p < d.n_text_ctx; ++p) at(p, sp.eot);
  if (!sp.multilingual) {  // no language or task tokens: the text starts right after start-of-transcript
    for (int p = 0; p < d.n_text_ctx; ++p) script[p].clear();
    at(o + 0, sp.beg);
    for (int i = 0; i < n; ++i) at(o + 1 + i, ids.at(model.tokens[i]));
    at(o + 1 + n, sp.beg + 1500);
    for (int p = o + 2 + n; p < d.n_text_ctx; ++p) at(p, sp.eot);
  }

  // Each scripted token gets its own basis direction.
  std::map<int32_t, int32_t> basis;
  for (const auto& targets : script)
    for (const auto& [token, w] : targets) basis.emplace(token, 0);
  if (static_cast<int32_t>(basis.size()) > S) throw std::runtime_error("script too long for this model size");
  int32_t next_dim = 0;
  for (auto& [token, dim] : basis) dim = next_dim++;

  Noise noise(model.seed);
  const auto rand_matrix = [&](int32_t fan_in, size_t count) {
    return noise.fill(count, 1.0f / std::sqrt(static_cast<float>(fan_in)));
  };
  const auto ones = [](size_t count) { return std::vector<float>(count, 1.0f); };
  const auto zeros = [](size_t count) { return std::vector<float>(count, 0.0f); };

  Writer w(path);
  w.u32(GGML_FILE_MAGIC);
  for (int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                    d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels, ftype})
    w.i32(v);
  const int32_t n_fft = 201;
  w.i32(d.n_mels);
  w.i32(n_fft);
  w.floats(mel_filters(d.n_mels, n_fft));
  w.i32(static_cast<int32_t>(vocab.size()));
  for (const auto& word : vocab) {
    w.u32(static_cast<uint32_t>(word.size()));
    w.raw(word.data(), word.size());
  }

  // Encoder: random throughout.
  const int32_t A = d.n_audio_state;
  w.tensor("encoder.positional_embedding", GGML_TYPE_F32, {A, d.n_audio_ctx},
           noise.fill(static_cast<size_t>(A) * d.n_audio_ctx, 0.1f));
  w.tensor("encoder.conv1.weight", conv, {3, d.n_mels, A}, rand_matrix(3 * d.n_mels, 3ull * d.n_mels * A));
  w.tensor("encoder.conv1.bias", GGML_TYPE_F32, {1, A}, zeros(A));
  w.tensor("encoder.conv2.weight", conv, {3, A, A}, rand_matrix(3 * A, 3ull * A * A));
  w.tensor("encoder.conv2.bias", GGML_TYPE_F32, {1, A}, zeros(A));
  w.tensor("encoder.ln_post.weight", GGML_TYPE_F32, {A}, ones(A));
  w.tensor("encoder.ln_post.bias", GGML_TYPE_F32, {A}, zeros(A));
  for (int l = 0; l < d.n_audio_layer; ++l) {
    const std::string b = "encoder.blocks." + std::to_string(l) + ".";
    w.tensor(b + "mlp_ln.weight", GGML_TYPE_F32, {A}, ones(A));
    w.tensor(b + "mlp_ln.bias", GGML_TYPE_F32, {A}, zeros(A));
    w.tensor(b + "mlp.0.weight", wtype, {A, 4 * A}, rand_matrix(A, 4ull * A * A));
    w.tensor(b + "mlp.0.bias", GGML_TYPE_F32, {4 * A}, zeros(4 * A));
    w.tensor(b + "mlp.2.weight", wtype, {4 * A, A}, rand_matrix(4 * A, 4ull * A * A));
    w.tensor(b + "mlp.2.bias", GGML_TYPE_F32, {A}, zeros(A));
    w.tensor(b + "attn_ln.weight", GGML_TYPE_F32, {A}, ones(A));
    w.tensor(b + "attn_ln.bias", GGML_TYPE_F32, {A}, zeros(A));
    w.tensor(b + "attn.query.weight", wtype, {A, A}, rand_matrix(A, 1ull * A * A));
    w.tensor(b + "attn.query.bias", GGML_TYPE_F32, {A}, zeros(A));
    w.tensor(b + "attn.key.weight", wtype, {A, A}, rand_matrix(A, 1ull * A * A));
    w.tensor(b + "attn.value.weight", wtype, {A, A}, rand_matrix(A, 1ull * A * A));
    w.tensor(b + "attn.value.bias", GGML_TYPE_F32, {A}, zeros(A));
    w.tensor(b + "attn.out.weight", wtype, {A, A}, rand_matrix(A, 1ull * A * A));
    w.tensor(b + "attn.out.bias", GGML_TYPE_F32, {A}, zeros(A));
  }

  // Decoder. Scripted: token rows of scripted tokens are basis vectors, other rows small noise; each
  // position's embedding points (strongly) at the next wanted token; the blocks' output projections are
  // zero, so the residual stream is just token + position and the tied output picks the wanted token.
  const float kPull = 8.0f;
  std::vector<float> pe(static_cast<size_t>(S) * d.n_text_ctx, 0.0f);
  std::vector<float> te;
  if (model.scripted) {
    for (int p = 0; p < d.n_text_ctx; ++p)
      for (const auto& [token, weight] : script[p]) pe[static_cast<size_t>(p) * S + basis.at(token)] += kPull * weight;
    te = noise.fill(static_cast<size_t>(S) * d.n_vocab, 0.02f);
    for (const auto& [token, dim] : basis) {
      float* row = te.data() + static_cast<size_t>(token) * S;
      std::fill(row, row + S, 0.0f);
      row[dim] = 1.0f;
    }
  } else {
    // The position weighs as much as the blocks' output, so the text changes from token to token
    // instead of settling on one.
    pe = noise.fill(pe.size(), 1.0f);
    te = noise.fill(static_cast<size_t>(S) * d.n_vocab, 0.1f);
    if (model.live_tokens > 0) {
      const int32_t step = std::max(1, sp.eot / model.live_tokens);
      for (int32_t t = 0; t < d.n_vocab; ++t)
        if (t >= sp.eot || t % step != 0)
          for (int32_t k = 0; k < S; ++k) te[static_cast<size_t>(t) * S + k] *= 0.05f;
    }
  }
  w.tensor("decoder.positional_embedding", GGML_TYPE_F32, {S, d.n_text_ctx}, pe);
  w.tensor("decoder.token_embedding.weight", wtype, {S, d.n_vocab}, te);
  w.tensor("decoder.ln.weight", GGML_TYPE_F32, {S}, ones(S));
  w.tensor("decoder.ln.bias", GGML_TYPE_F32, {S}, zeros(S));
  const auto out_proj = [&](int32_t fan_in, size_t count) {
    if (model.scripted) return zeros(count);
    std::vector<float> m = rand_matrix(fan_in, count);
    for (float& x : m) x *= 0.3f;
    return m;
  };
  for (int l = 0; l < d.n_text_layer; ++l) {
    const std::string b = "decoder.blocks." + std::to_string(l) + ".";
    w.tensor(b + "mlp_ln.weight", GGML_TYPE_F32, {S}, ones(S));
    w.tensor(b + "mlp_ln.bias", GGML_TYPE_F32, {S}, zeros(S));
    w.tensor(b + "mlp.0.weight", wtype, {S, 4 * S}, rand_matrix(S, 4ull * S * S));
    w.tensor(b + "mlp.0.bias", GGML_TYPE_F32, {4 * S}, zeros(4 * S));
    w.tensor(b + "mlp.2.weight", wtype, {4 * S, S}, out_proj(4 * S, 4ull * S * S));
    w.tensor(b + "mlp.2.bias", GGML_TYPE_F32, {S}, zeros(S));
    for (const std::string kind : {"attn", "cross_attn"}) {
      w.tensor(b + kind + "_ln.weight", GGML_TYPE_F32, {S}, ones(S));
      w.tensor(b + kind + "_ln.bias", GGML_TYPE_F32, {S}, zeros(S));
      w.tensor(b + kind + ".query.weight", wtype, {S, S}, rand_matrix(S, 1ull * S * S));
      w.tensor(b + kind + ".query.bias", GGML_TYPE_F32, {S}, zeros(S));
      w.tensor(b + kind + ".key.weight", wtype, {S, S}, rand_matrix(S, 1ull * S * S));
      w.tensor(b + kind + ".value.weight", wtype, {S, S}, rand_matrix(S, 1ull * S * S));
      w.tensor(b + kind + ".value.bias", GGML_TYPE_F32, {S}, zeros(S));
      w.tensor(b + kind + ".out.weight", wtype, {S, S}, out_proj(S, 1ull * S * S));
      w.tensor(b + kind + ".out.bias", GGML_TYPE_F32, {S}, zeros(S));
    }
  }
  w.close();
}

namespace {

VadWeights random_vad(Noise& noise) {
  VadWeights v;
  for (int i = 0; i < 4; ++i) {
    v.conv[i] = noise.fill(3ull * kVadIn[i] * kVadOut[i], 0.05f);
    v.conv_bias[i] = noise.fill(kVadOut[i], 0.05f);
  }
  v.weight_ih = noise.fill(4ull * kVadHidden * kVadHidden, 0.05f);
  v.weight_hh = noise.fill(4ull * kVadHidden * kVadHidden, 0.05f);
  v.bias_ih = noise.fill(4 * kVadHidden, 0.05f);
  v.bias_hh = noise.fill(4 * kVadHidden, 0.05f);
  v.stft = noise.fill(256ull * 258, 0.05f);
  return v;
}

}  // namespace

void write_random_vad_model(const std::string& path, uint32_t seed) {
  Noise noise(seed);
  VadWeights v = random_vad(noise);
  // The recurrent weights are made larger so that the state matters from one window to the next.
  for (float& w : v.weight_hh) w *= 20.0f;
  v.out = noise.fill(kVadHidden, 4.0f);
  v.out_bias = 0.0f;
  write_vad(path, v);
}

void write_fake_vad_model(const std::string& path, bool speech, uint32_t seed) {
  Noise noise(seed);
  VadWeights v = random_vad(noise);
  // The last layer ignores its input: the speech probability is sigmoid(+-12) for every window.
  v.out = std::vector<float>(kVadHidden, 0.0f);
  v.out_bias = speech ? 12.0f : -12.0f;
  write_vad(path, v);
}

void write_loudness_vad_model(const std::string& path) {
  VadWeights v;
  for (int i = 0; i < 4; ++i) {
    v.conv[i].assign(3ull * kVadIn[i] * kVadOut[i], 0.0f);
    v.conv_bias[i].assign(kVadOut[i], 0.0f);
  }
  // Front end: each of the 4 steps of 256 samples has 129 "real" and 129 "imaginary" rows. Bin k < 128
  // reads samples 2k and 2k+1, so its magnitude is the size of that pair of neighbouring samples. (A
  // true Fourier basis would weigh frequencies differently; pairs count every sound alike.)
  v.stft.assign(256ull * 258, 0.0f);
  for (int k = 0; k < 128; ++k) {
    v.stft[static_cast<size_t>(k) * 256 + 2 * k] = 1.0f;
    v.stft[static_cast<size_t>(129 + k) * 256 + 2 * k + 1] = 1.0f;
  }
  // Encoder: channel 0 adds up all bins and all 4 steps; every other channel stays 0. Kernel tap t of
  // a convolution with padding 1 reads input position stride * j + t - 1.
  const auto tap = [&](int layer, int out, int in, int t) -> float& {
    return v.conv[layer][(static_cast<size_t>(out) * kVadIn[layer] + in) * 3 + t];
  };
  for (int k = 0; k < 128; ++k) tap(0, 0, k, 1) = 1.0f;  // 4 steps in, 4 out: the bins' sum of each step
  tap(1, 0, 0, 1) = tap(1, 0, 0, 2) = 1.0f;              // stride 2: steps 0+1 and 2+3
  tap(2, 0, 0, 1) = tap(2, 0, 0, 2) = 1.0f;              // stride 2: all four
  tap(3, 0, 0, 1) = 1.0f;                                // passed on
  // The LSTM: two units with the input and output gates open and the forget gate shut, so nothing
  // carries over from one window to the next. Their cells are +g and -g with g = tanh(4 (S / 3.5 - 1))
  // for the sum S, and the output layer weighs them +12 and -12 after the ReLU: the probability is
  // sigmoid(12 tanh(g)). S is about 640 times the RMS.
  v.weight_ih.assign(4ull * kVadHidden * kVadHidden, 0.0f);
  v.weight_hh.assign(4ull * kVadHidden * kVadHidden, 0.0f);
  v.bias_ih.assign(4 * kVadHidden, 0.0f);
  v.bias_hh.assign(4 * kVadHidden, 0.0f);
  const float kSteep = 4.0f, kLevel = 3.5f, kOpen = 20.0f;
  for (int unit = 0; unit < 2; ++unit) {
    const float sign = unit == 0 ? 1.0f : -1.0f;
    v.bias_ih[0 * kVadHidden + unit] = kOpen;   // input gate
    v.bias_ih[1 * kVadHidden + unit] = -kOpen;  // forget gate
    v.weight_ih[static_cast<size_t>(2 * kVadHidden + unit) * kVadHidden + 0] = sign * kSteep / kLevel;
    v.bias_ih[2 * kVadHidden + unit] = -sign * kSteep;  // cell
    v.bias_ih[3 * kVadHidden + unit] = kOpen;           // output gate
  }
  v.out.assign(kVadHidden, 0.0f);
  v.out[0] = 12.0f;
  v.out[1] = -12.0f;
  v.out_bias = 0.0f;
  write_vad(path, v);
}

}  // namespace quibbet::testing
