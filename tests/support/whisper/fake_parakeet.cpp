#include "whisper/fake_parakeet.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "whisper/ggml_file.h"

namespace quibbet::testing {
namespace {

using ggml_file::Noise;
using ggml_file::Writer;

const std::string SPACE = "\xE2\x96\x81";  // SentencePiece's word marker, U+2581

// The published model's layout at a few dimensions (it has 24 layers of 1024, 8 heads, 128 mels,
// 256 subsampling channels, kernel 9, a 640-wide prediction network of 2 layers).
constexpr int32_t N_AUDIO_CTX = 5000;  // mel frames one encoder graph is made for, as published
constexpr int32_t N_STATE = 8;
constexpr int32_t N_HEAD = 2;
constexpr int32_t N_LAYER = 1;
constexpr int32_t N_MELS = 16;
constexpr int32_t N_FFT = 64;
constexpr int32_t SUBSAMPLING = 8;
constexpr int32_t SUB_CHANNELS = 4;
constexpr int32_t CONV_KERNEL = 3;
constexpr int32_t PRED_LAYERS = 1;
constexpr uint32_t DURATIONS[] = {0, 1, 2, 3, 4};  // as published
constexpr int32_t N_DURATIONS = 5;
constexpr int32_t MAX_TOKENS = 10;  // per frame, as published
const std::vector<std::string> SPECIALS = {"<unk>", "<s>", "</s>"};

// A one-step memory needs saturated gates and a clear winner at the output.
constexpr float GATE_BIAS = 12.0f;  // sigmoid(12) ~ 1: input and output gates open, forget gate shut
constexpr float CELL_GAIN = 4.0f;   // tanh(4) ~ 1
constexpr float JOINT_GAIN = 10.0f;

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }
std::vector<float> ones(size_t n) { return std::vector<float>(n, 1.0f); }

// A periodic Hann window.
std::vector<float> hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    w[static_cast<size_t>(i)] =
        0.5f *
        (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n)));
  return w;
}

}  // namespace

std::vector<std::string> sentencepiece_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  bool word_open = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      word_open = false;
    } else if (std::strchr(".,!?;:", c)) {
      pieces.emplace_back(1, c);
      word_open = false;
    } else if (word_open) {
      pieces.back() += c;
    } else {
      pieces.push_back(SPACE + c);
      word_open = true;
    }
  }
  return pieces;
}

namespace {

// The header's file type, as whisper.cpp's converter (f32, f16) and Parakeet quantizer (q8_0, with
// the quantization version) write it.
int32_t file_type(ggml_type w) {
  switch (w) {
    case GGML_TYPE_F16:
      return GGML_FTYPE_MOSTLY_F16;
    case GGML_TYPE_Q8_0:
      return GGML_FTYPE_MOSTLY_Q8_0 + GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR;
    default:
      return GGML_FTYPE_ALL_F32;
  }
}

// Everything before the prediction network: magic, hyper-parameters, mel filters, window, TDT
// durations, vocabulary, and the encoder, random with plain norms so that its output stays finite.
void write_header_and_encoder(Writer& out, const ParakeetShape& d, ggml_type w, const std::vector<std::string>& vocab,
                              Noise& noise) {
  const ggml_type f32 = GGML_TYPE_F32;
  const int32_t n_vocab = static_cast<int32_t>(vocab.size());
  out.u32(GGML_FILE_MAGIC);
  for (int32_t v : {n_vocab, N_AUDIO_CTX, d.n_state, d.n_head, d.n_layer, d.n_mels, file_type(w),
                    d.n_fft, SUBSAMPLING, d.subsampling_channels, d.conv_kernel, d.pred_dim, d.pred_layers,
                    N_DURATIONS, MAX_TOKENS})
    out.i32(v);
  const int32_t n_bins = d.n_fft / 2 + 1;
  out.i32(d.n_mels);
  out.i32(n_bins);
  out.floats(ggml_file::mel_filters(d.n_mels, n_bins));
  out.i32(d.n_fft);
  out.floats(hann(d.n_fft));
  for (uint32_t u : DURATIONS) out.u32(u);
  out.i32(n_vocab);
  for (const auto& piece : vocab) {
    out.i32(static_cast<int32_t>(piece.size()));
    out.raw(piece.data(), piece.size());
  }

  const auto random = [&](size_t n) { return noise.fill(n, 0.1f); };
  const int32_t n_state = d.n_state, n_head = d.n_head, sub = d.subsampling_channels;
  const size_t S = static_cast<size_t>(n_state), C = static_cast<size_t>(sub), K = static_cast<size_t>(d.conv_kernel);

  const int32_t n_pre = (d.n_mels / SUBSAMPLING) * sub;
  out.tensor("encoder.pre_encode.out.weight", w, {n_pre, n_state}, random(static_cast<size_t>(n_pre) * S));
  out.tensor("encoder.pre_encode.out.bias", f32, {n_state}, zeros(S));
  for (const char* conv : {"0", "2", "5"}) {
    out.tensor(std::string("encoder.pre_encode.conv.") + conv + ".weight", f32, {3, 3, 1, sub}, random(9 * C));
    out.tensor(std::string("encoder.pre_encode.conv.") + conv + ".bias", f32, {1, 1, sub, 1}, zeros(C));
  }
  for (const char* conv : {"3", "6"}) {
    out.tensor(std::string("encoder.pre_encode.conv.") + conv + ".weight", f32, {1, 1, sub, sub}, random(C * C));
    out.tensor(std::string("encoder.pre_encode.conv.") + conv + ".bias", f32, {1, 1, sub, 1}, zeros(C));
  }
  for (int i = 0; i < d.n_layer; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    const auto norm = [&](const std::string& name) {
      out.tensor(p + name + ".weight", f32, {n_state}, ones(S));
      out.tensor(p + name + ".bias", f32, {n_state}, zeros(S));
    };
    const auto feed_forward = [&](const std::string& name) {
      out.tensor(p + name + ".linear1.weight", w, {n_state, 4 * n_state}, random(4 * S * S));
      out.tensor(p + name + ".linear2.weight", w, {4 * n_state, n_state}, random(4 * S * S));
    };
    norm("norm_feed_forward1");
    feed_forward("feed_forward1");
    norm("norm_conv");
    out.tensor(p + "conv.pointwise_conv1.weight", w, {n_state, 2 * n_state}, random(2 * S * S));
    out.tensor(p + "conv.depthwise_conv.weight", f32, {d.conv_kernel, n_state}, random(K * S));
    out.tensor(p + "conv.batch_norm.weight", f32, {n_state}, ones(S));
    out.tensor(p + "conv.batch_norm.bias", f32, {n_state}, zeros(S));
    out.tensor(p + "conv.batch_norm.running_mean", f32, {n_state}, zeros(S));
    out.tensor(p + "conv.batch_norm.running_var", f32, {n_state}, ones(S));
    out.tensor(p + "conv.batch_norm.num_batches_tracked", f32, {1}, zeros(1));  // as the converter writes it
    out.tensor(p + "conv.pointwise_conv2.weight", w, {n_state, n_state}, random(S * S));
    norm("norm_self_att");
    out.tensor(p + "self_attn.pos_bias_u", f32, {n_state / n_head, n_head}, random(S));
    out.tensor(p + "self_attn.pos_bias_v", f32, {n_state / n_head, n_head}, random(S));
    for (const char* m : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
      out.tensor(p + "self_attn." + m + ".weight", w, {n_state, n_state}, random(S * S));
    norm("norm_feed_forward2");
    feed_forward("feed_forward2");
    norm("norm_out");
  }
}

ggml_type weight_type(const std::string& weights) {
  if (weights == "f32") return GGML_TYPE_F32;
  if (weights == "f16") return GGML_TYPE_F16;
  if (weights == "q8_0") return GGML_TYPE_Q8_0;
  throw std::runtime_error("weights must be f32, f16 or q8_0");
}

}  // namespace

void write_fake_parakeet_model(const std::string& path, const FakeParakeetModel& model) {
  const ggml_type w = weight_type(model.weights);
  if (w == GGML_TYPE_Q8_0) throw std::runtime_error("the scripted model's matrices are too narrow for q8_0");
  const ggml_type f32 = GGML_TYPE_F32;

  // Vocabulary: the control pieces, then one entry per position of the script. Blank is n_vocab.
  std::vector<std::string> vocab = SPECIALS;
  const int32_t first = static_cast<int32_t>(vocab.size());
  for (const auto& piece : model.pieces) {
    if (piece.empty()) throw std::runtime_error("empty piece in the script");
    vocab.push_back(piece);
  }
  const int32_t n_vocab = static_cast<int32_t>(vocab.size());
  const int32_t n_script = static_cast<int32_t>(model.pieces.size());
  const int32_t blank = n_vocab;
  // The prediction network's width holds one basis vector per token and blank.
  const int32_t dim = (n_vocab + 1 + 7) / 8 * 8;
  const int32_t n_joint = n_vocab + 1 + N_DURATIONS;
  // The token the script says after `token` (blank after the last piece; the first after blank).
  const auto next = [&](int32_t token) -> int32_t {
    if (token == blank) return n_script > 0 ? first : blank;
    if (token >= first && token + 1 < first + n_script) return token + 1;
    return blank;
  };

  Writer out(path);
  Noise noise(model.seed);
  ParakeetShape shape;
  shape.n_vocab = n_vocab;
  shape.n_state = N_STATE;
  shape.n_head = N_HEAD;
  shape.n_layer = N_LAYER;
  shape.n_mels = N_MELS;
  shape.n_fft = N_FFT;
  shape.subsampling_channels = SUB_CHANNELS;
  shape.conv_kernel = CONV_KERNEL;
  shape.pred_dim = dim;
  shape.pred_layers = PRED_LAYERS;
  write_header_and_encoder(out, shape, w, vocab, noise);
  const size_t S = N_STATE;

  // Prediction network: token k (blank included) embeds as basis vector k; the LSTM's cell takes it
  // (input gate open, forget gate shut, no recurrence) and its output shows it.
  const size_t D = static_cast<size_t>(dim);
  std::vector<float> embed = zeros(static_cast<size_t>(n_vocab + 1) * D);
  for (int32_t k = 0; k <= n_vocab; ++k) embed[static_cast<size_t>(k) * D + static_cast<size_t>(k)] = 1.0f;
  out.tensor("decoder.prediction.embed.weight", w, {dim, n_vocab + 1}, embed);
  for (int i = 0; i < PRED_LAYERS; ++i) {
    // Gate rows in the order the loader wants them: input, forget, output, cell.
    std::vector<float> ih = zeros(4 * D * D);
    for (size_t k = 0; k < D; ++k) ih[(3 * D + k) * D + k] = CELL_GAIN;
    std::vector<float> bias = zeros(4 * D);
    for (size_t k = 0; k < D; ++k) {
      bias[k] = GATE_BIAS;
      bias[D + k] = -GATE_BIAS;
      bias[2 * D + k] = GATE_BIAS;
    }
    const std::string base = "decoder.prediction.dec_rnn.lstm.";
    out.tensor(base + "weight_ih_l" + std::to_string(i), w, {dim, 4 * dim}, ih);
    out.tensor(base + "weight_hh_l" + std::to_string(i), w, {dim, 4 * dim}, zeros(4 * D * D));
    out.tensor(base + "bias_h_l" + std::to_string(i), f32, {4 * dim}, bias);
  }

  // Joint network: the last token's vector moves to the slot of the token that follows it, which is
  // that token's logit; the encoder adds nothing; duration 0 wins every step.
  std::vector<float> pred = zeros(D * D);
  for (int32_t k = 0; k <= n_vocab; ++k)
    pred[static_cast<size_t>(next(k)) * D + static_cast<size_t>(k)] = JOINT_GAIN;
  out.tensor("joint.pred.weight", w, {dim, dim}, pred);
  out.tensor("joint.pred.bias", f32, {dim}, zeros(D));
  out.tensor("joint.enc.weight", w, {N_STATE, dim}, zeros(S * D));
  out.tensor("joint.enc.bias", f32, {dim}, zeros(D));
  std::vector<float> net = zeros(static_cast<size_t>(n_joint) * D);
  for (int32_t k = 0; k <= n_vocab; ++k) net[static_cast<size_t>(k) * D + static_cast<size_t>(k)] = 1.0f;
  std::vector<float> net_bias = zeros(static_cast<size_t>(n_joint));
  net_bias[static_cast<size_t>(n_vocab + 1)] = 1.0f;  // the duration of index 0, which is 0 frames
  out.tensor("joint.joint_net.2.weight", w, {dim, n_joint}, net);
  out.tensor("joint.joint_net.2.bias", f32, {n_joint}, net_bias);
  out.close();
}

void write_random_parakeet_model(const std::string& path, const ParakeetShape& shape, const std::string& weights,
                                 uint32_t seed) {
  const ggml_type w = weight_type(weights);
  const ggml_type f32 = GGML_TYPE_F32;
  if (shape.n_vocab < 1 || shape.n_head < 1 || shape.n_state % shape.n_head != 0 || shape.n_mels % SUBSAMPLING != 0)
    throw std::runtime_error("not a Parakeet shape");
  std::vector<std::string> vocab = SPECIALS;
  for (int32_t k = static_cast<int32_t>(vocab.size()); k < shape.n_vocab; ++k) vocab.push_back(SPACE + "w" + std::to_string(k));
  vocab.resize(static_cast<size_t>(shape.n_vocab));
  const int32_t n_vocab = shape.n_vocab;
  const int32_t dim = shape.pred_dim;
  const int32_t n_joint = n_vocab + 1 + N_DURATIONS;

  Writer out(path);
  Noise noise(seed);
  write_header_and_encoder(out, shape, w, vocab, noise);
  const auto random = [&](size_t n) { return noise.fill(n, 0.1f); };
  const size_t S = static_cast<size_t>(shape.n_state), D = static_cast<size_t>(dim);

  out.tensor("decoder.prediction.embed.weight", w, {dim, n_vocab + 1}, random(static_cast<size_t>(n_vocab + 1) * D));
  for (int i = 0; i < shape.pred_layers; ++i) {
    const std::string base = "decoder.prediction.dec_rnn.lstm.";
    out.tensor(base + "weight_ih_l" + std::to_string(i), w, {dim, 4 * dim}, random(4 * D * D));
    out.tensor(base + "weight_hh_l" + std::to_string(i), w, {dim, 4 * dim}, random(4 * D * D));
    out.tensor(base + "bias_h_l" + std::to_string(i), f32, {4 * dim}, zeros(4 * D));
  }
  out.tensor("joint.pred.weight", w, {dim, dim}, random(D * D));
  out.tensor("joint.pred.bias", f32, {dim}, zeros(D));
  out.tensor("joint.enc.weight", w, {shape.n_state, dim}, random(S * D));
  out.tensor("joint.enc.bias", f32, {dim}, zeros(D));
  out.tensor("joint.joint_net.2.weight", w, {dim, n_joint}, random(static_cast<size_t>(n_joint) * D));
  // Blank and a duration of one frame outweigh anything the random rows can add up to.
  std::vector<float> net_bias = zeros(static_cast<size_t>(n_joint));
  net_bias[static_cast<size_t>(n_vocab)] = 1000.0f;
  net_bias[static_cast<size_t>(n_vocab + 2)] = 1000.0f;
  out.tensor("joint.joint_net.2.bias", f32, {n_joint}, net_bias);
  out.close();
}

}  // namespace quibbet::testing
