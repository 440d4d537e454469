#include "audio/model_check.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include <ggml.h>

namespace quibbet {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t GGML_MAGIC = 0x67676d6c;  // "ggml", as whisper.cpp's files begin
// Bounds no Whisper model comes near; past them the header is not one.
constexpr int32_t MAX_DIM = 1 << 20;
constexpr int32_t MAX_LAYERS = 256;
constexpr uint32_t MAX_TOKEN_BYTES = 4096;
constexpr int32_t MAX_NAME_BYTES = 1024;

struct Hparams {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// The type of the big matrices for the file types that Whisper files use; nothing for any other
// value (ggml asserts on values it does not know).
std::optional<ggml_type> weights_type(int32_t ftype) {
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_ALL_F32:
    case GGML_FTYPE_MOSTLY_F16:
    case GGML_FTYPE_MOSTLY_BF16:
    case GGML_FTYPE_MOSTLY_Q4_0:
    case GGML_FTYPE_MOSTLY_Q4_1:
    case GGML_FTYPE_MOSTLY_Q5_0:
    case GGML_FTYPE_MOSTLY_Q5_1:
    case GGML_FTYPE_MOSTLY_Q8_0:
    case GGML_FTYPE_MOSTLY_Q2_K:
    case GGML_FTYPE_MOSTLY_Q3_K:
    case GGML_FTYPE_MOSTLY_Q4_K:
    case GGML_FTYPE_MOSTLY_Q5_K:
    case GGML_FTYPE_MOSTLY_Q6_K:
      return ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR));
    default:
      return std::nullopt;
  }
}

bool is_plausible(const Hparams& h) {
  const auto in = [](int32_t v, int32_t hi) { return v >= 1 && v <= hi; };
  return in(h.n_vocab, MAX_DIM) && in(h.n_audio_ctx, MAX_DIM) && in(h.n_audio_state, MAX_DIM) &&
         in(h.n_audio_head, MAX_DIM) && in(h.n_audio_layer, MAX_LAYERS) && in(h.n_text_ctx, MAX_DIM) &&
         h.n_text_state == h.n_audio_state && in(h.n_text_head, MAX_DIM) && in(h.n_text_layer, MAX_LAYERS) &&
         in(h.n_mels, MAX_DIM) && h.ftype >= 0 && weights_type(h.ftype) &&
         h.n_audio_state % ggml_blck_size(*weights_type(h.ftype)) == 0;
}

// Bytes of one tensor record: its header (dims, name length, type, shape, name) and its data.
// Counts past 2^62 (no file is that long) stay there. The first dimension is a whole number of
// the type's blocks (ggml asserts so).
uint64_t record_bytes(size_t name_bytes, ggml_type type, const std::vector<int64_t>& ne) {
  constexpr uint64_t HUGE_SIZE = uint64_t{1} << 62;
  uint64_t data = ggml_row_size(type, ne[0]);
  for (size_t i = 1; i < ne.size(); ++i)
    data = data > HUGE_SIZE / static_cast<uint64_t>(ne[i]) ? HUGE_SIZE : data * static_cast<uint64_t>(ne[i]);
  return 12 + 4 * ne.size() + name_bytes + data;
}

// The tensors whisper.cpp's loader creates for these hyper-parameters, by name, with the bytes each
// record takes in the file (as the loader reads it: the data in the model's own type).
std::map<std::string, uint64_t> expected_records(const Hparams& h) {
  const ggml_type w = *weights_type(h.ftype);
  const ggml_type conv = w == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const ggml_type f32 = GGML_TYPE_F32;
  const int64_t a = h.n_audio_state, t = h.n_text_state;
  std::map<std::string, uint64_t> out;
  const auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    out[name] = record_bytes(name.size(), type, ne);
  };
  add("encoder.positional_embedding", f32, {a, h.n_audio_ctx});
  add("encoder.conv1.weight", conv, {3, h.n_mels, a});
  add("encoder.conv1.bias", f32, {1, a});
  add("encoder.conv2.weight", conv, {3, a, a});
  add("encoder.conv2.bias", f32, {1, a});
  add("encoder.ln_post.weight", f32, {a});
  add("encoder.ln_post.bias", f32, {a});
  add("decoder.positional_embedding", f32, {t, h.n_text_ctx});
  add("decoder.token_embedding.weight", w, {t, h.n_vocab});
  add("decoder.ln.weight", f32, {t});
  add("decoder.ln.bias", f32, {t});
  // One attention block: layer norm, query, key (no bias), value, out.
  const auto attention = [&](const std::string& prefix, const std::string& ln, int64_t n) {
    add(prefix + ln + ".weight", f32, {n});
    add(prefix + ln + ".bias", f32, {n});
    const std::string attn = ln.substr(0, ln.size() - 3);  // "attn_ln" -> "attn"
    for (const char* part : {"query", "key", "value", "out"}) {
      add(prefix + attn + "." + part + ".weight", w, {n, n});
      if (std::string(part) != "key") add(prefix + attn + "." + part + ".bias", f32, {n});
    }
  };
  const auto mlp = [&](const std::string& prefix, int64_t n) {
    add(prefix + "mlp_ln.weight", f32, {n});
    add(prefix + "mlp_ln.bias", f32, {n});
    add(prefix + "mlp.0.weight", w, {n, 4 * n});
    add(prefix + "mlp.0.bias", f32, {4 * n});
    add(prefix + "mlp.2.weight", w, {4 * n, n});
    add(prefix + "mlp.2.bias", f32, {n});
  };
  for (int i = 0; i < h.n_audio_layer; ++i) {
    const std::string prefix = "encoder.blocks." + std::to_string(i) + ".";
    mlp(prefix, a);
    attention(prefix, "attn_ln", a);
  }
  for (int i = 0; i < h.n_text_layer; ++i) {
    const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    mlp(prefix, t);
    attention(prefix, "attn_ln", t);
    attention(prefix, "cross_attn_ln", t);
  }
  return out;
}

class Reader {
 public:
  Reader(const fs::path& path, uint64_t size) : in_(path, std::ios::binary), size_(size) {}
  bool open() const { return static_cast<bool>(in_); }
  uint64_t at() const { return at_; }
  uint64_t left() const { return size_ - at_; }
  // Reads a value; false (and nothing read) when the file ends first.
  template <typename T>
  bool read(T& v) {
    return bytes(&v, sizeof v);
  }
  bool bytes(void* out, uint64_t n) {
    if (n > left()) return false;
    if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) return false;
    at_ += n;
    return true;
  }
  // Moves `n` bytes on; false when the file ends first (then nothing moves). A short step stays in
  // the stream's buffer: a seek empties it, and the vocabulary's some 50,000 tokens, each a length
  // and a short skip, then cost two system calls apiece at every start. Tensor data is sought over.
  bool skip(uint64_t n) {
    if (n > left()) return false;
    at_ += n;
    if (n <= SHORT_SKIP) return static_cast<bool>(in_.ignore(static_cast<std::streamsize>(n)));
    return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(at_)));
  }

 private:
  static constexpr uint64_t SHORT_SKIP = 64 * 1024;
  std::ifstream in_;
  uint64_t size_;
  uint64_t at_ = 0;
};

std::string incomplete_message(uint64_t have, uint64_t want, bool at_least) {
  return "is incomplete (" + std::to_string(have) + " of " + (at_least ? "at least " : "") + std::to_string(want) +
         " bytes)";
}

// Walks the tensor records from where `r` stands to the end of the file (`size` bytes) the way the
// loaders read them, seeking over the data: what is wrong when the file ends inside one or lacks
// one that `expected` (name -> record bytes) calls for, or when a record header is garbage.
// Skips a vocabulary of n_vocab length-prefixed tokens. A file that ends inside it is reported through
// short_of with the bytes known to follow (at least 4 for each token left); a token longer than any
// tokeniser writes means the file is not a model.
template <typename ShortOf>
std::optional<std::string> vocabulary_problem(Reader& r, int32_t n_vocab, const ShortOf& short_of,
                                              const std::string& not_a_model) {
  for (int32_t i = 0; i < n_vocab; ++i) {
    const uint64_t tokens_left = static_cast<uint64_t>(n_vocab - i);
    uint32_t len = 0;
    if (!r.read(len)) return short_of(r.at() + 4 * tokens_left);
    if (len > MAX_TOKEN_BYTES) return not_a_model;
    if (!r.skip(len)) return short_of(r.at() + len + 4 * (tokens_left - 1));
  }
  return std::nullopt;
}

std::optional<std::string> tensor_problem(Reader& r, uint64_t size, const std::map<std::string, uint64_t>& expected,
                                           const std::string& not_a_model) {
  // The tensor records, in the file's order. `end` is where the last record whose header was read
  // ends (or where the first record begins): that plus the records the header calls for that the
  // file does not have is the size the file should have.
  std::map<std::string, bool> seen;
  uint64_t end = r.at();
  bool cut = false;
  while (r.left() > 0) {
    int32_t head[3];  // dims, name bytes, type
    if (!r.bytes(head, sizeof head)) {
      cut = true;
      break;
    }
    const int32_t n_dims = head[0], name_bytes = head[1], type = head[2];
    if (n_dims < 1 || n_dims > 4 || name_bytes < 1 || name_bytes > MAX_NAME_BYTES || type < 0 || type >= GGML_TYPE_COUNT ||
        ggml_blck_size(static_cast<ggml_type>(type)) <= 0 || ggml_type_size(static_cast<ggml_type>(type)) == 0)
      return not_a_model;
    std::array<int32_t, 4> dims{};
    std::string name(static_cast<size_t>(name_bytes), '\0');
    if (!r.bytes(dims.data(), 4ull * static_cast<uint64_t>(n_dims)) || !r.bytes(name.data(), name.size())) {
      cut = true;
      break;
    }
    std::vector<int64_t> ne;
    for (int i = 0; i < n_dims; ++i) {
      if (dims[static_cast<size_t>(i)] < 1 || dims[static_cast<size_t>(i)] > MAX_DIM) return not_a_model;
      ne.push_back(dims[static_cast<size_t>(i)]);
    }
    if (ne[0] % ggml_blck_size(static_cast<ggml_type>(type)) != 0) return not_a_model;
    seen[name] = true;
    end += record_bytes(name.size(), static_cast<ggml_type>(type), ne);  // the whole record, even when cut
    if (!r.skip(end - r.at())) {
      cut = true;
      break;
    }
  }
  uint64_t missing = 0;
  for (const auto& [name, bytes] : expected)
    if (!seen.count(name)) missing += bytes;
  if (cut || missing > 0) return incomplete_message(size, end + missing, false);
  return std::nullopt;
}


// Parakeet TDT files (libparakeet's loader) share the magic and the tensor records, not the header.
struct ParakeetHparams {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_mels, ftype, n_fft;
  int32_t subsampling_factor, n_subsampling_channels, n_conv_kernel, n_pred_dim, n_pred_layers;
  int32_t n_tdt_durations, n_max_tokens;
};
constexpr int32_t MAX_DURATIONS = 64;

bool is_plausible(const ParakeetHparams& h) {
  const auto in = [](int32_t v, int32_t hi) { return v >= 1 && v <= hi; };
  return in(h.n_vocab, MAX_DIM) && in(h.n_audio_ctx, MAX_DIM) && in(h.n_audio_state, MAX_DIM) &&
         in(h.n_audio_head, MAX_DIM) && h.n_audio_state % h.n_audio_head == 0 && in(h.n_audio_layer, MAX_LAYERS) &&
         in(h.n_mels, MAX_DIM) && h.ftype >= 0 && weights_type(h.ftype) && in(h.n_fft, MAX_DIM) &&
         in(h.subsampling_factor, MAX_DIM) && in(h.n_subsampling_channels, MAX_DIM) && in(h.n_conv_kernel, MAX_DIM) &&
         in(h.n_pred_dim, MAX_DIM) && in(h.n_pred_layers, MAX_LAYERS) && in(h.n_tdt_durations, MAX_DURATIONS) &&
         in(h.n_max_tokens, MAX_DIM);
}

// The tensors libparakeet's loader creates for these hyper-parameters, by name, with the bytes each
// record takes in the file.
std::map<std::string, uint64_t> expected_records(const ParakeetHparams& h) {
  const ggml_type w = *weights_type(h.ftype);
  const ggml_type f32 = GGML_TYPE_F32;
  // The prediction and joint networks stay in F32 where their width is no whole number of blocks.
  const ggml_type pw = ggml_blck_size(w) > 1 && h.n_pred_dim % ggml_blck_size(w) != 0 ? f32 : w;
  const int64_t s = h.n_audio_state, c = h.n_subsampling_channels, d = h.n_pred_dim;
  std::map<std::string, uint64_t> out;
  const auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    out[name] = record_bytes(name.size(), type, ne);
  };
  add("encoder.pre_encode.out.weight", w, {(h.n_mels / h.subsampling_factor) * c, s});
  add("encoder.pre_encode.out.bias", f32, {s});
  for (const char* conv : {"0", "2", "3", "5", "6"}) {
    const std::string name = std::string("encoder.pre_encode.conv.") + conv;
    const bool pointwise = conv[0] == '3' || conv[0] == '6';
    add(name + ".weight", f32, pointwise ? std::vector<int64_t>{1, 1, c, c} : std::vector<int64_t>{3, 3, 1, c});
    add(name + ".bias", f32, {1, 1, c, 1});
  }
  for (int i = 0; i < h.n_audio_layer; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    for (const char* norm : {"norm_feed_forward1", "norm_conv", "norm_self_att", "norm_feed_forward2", "norm_out"}) {
      add(p + norm + ".weight", f32, {s});
      add(p + norm + ".bias", f32, {s});
    }
    for (const char* ff : {"feed_forward1", "feed_forward2"}) {
      add(p + ff + ".linear1.weight", w, {s, 4 * s});
      add(p + ff + ".linear2.weight", w, {4 * s, s});
    }
    add(p + "conv.pointwise_conv1.weight", w, {s, 2 * s});
    add(p + "conv.depthwise_conv.weight", f32, {h.n_conv_kernel, s});
    for (const char* bn : {"weight", "bias", "running_mean", "running_var"}) add(p + "conv.batch_norm." + bn, f32, {s});
    add(p + "conv.batch_norm.num_batches_tracked", GGML_TYPE_I32, {1});
    add(p + "conv.pointwise_conv2.weight", w, {s, s});
    add(p + "self_attn.pos_bias_u", f32, {s / h.n_audio_head, h.n_audio_head});
    add(p + "self_attn.pos_bias_v", f32, {s / h.n_audio_head, h.n_audio_head});
    for (const char* m : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
      add(p + "self_attn." + m + ".weight", w, {s, s});
  }
  add("decoder.prediction.embed.weight", pw, {d, h.n_vocab + 1});
  for (int i = 0; i < h.n_pred_layers; ++i) {
    const std::string p = "decoder.prediction.dec_rnn.lstm.";
    add(p + "weight_ih_l" + std::to_string(i), pw, {d, 4 * d});
    add(p + "weight_hh_l" + std::to_string(i), pw, {d, 4 * d});
    add(p + "bias_h_l" + std::to_string(i), f32, {4 * d});
  }
  const int64_t n_joint = static_cast<int64_t>(h.n_vocab) + h.n_tdt_durations + 1;
  add("joint.pred.weight", pw, {d, d});
  add("joint.pred.bias", f32, {d});
  add("joint.enc.weight", w, {s, d});
  add("joint.enc.bias", f32, {d});
  add("joint.joint_net.2.weight", pw, {d, n_joint});
  add("joint.joint_net.2.bias", f32, {n_joint});
  return out;
}

// Whether the file begins as a Parakeet file: the magic, a plausible header and the mel filters'
// dimensions that match it (n_mels rows of n_fft / 2 + 1 bins). Leaves `r` after those dimensions.
bool parakeet_header(Reader& r, ParakeetHparams& h) {
  uint32_t magic = 0;
  int32_t n_mel = 0, n_bins = 0;
  return r.read(magic) && magic == GGML_MAGIC && r.read(h) && is_plausible(h) && r.read(n_mel) && r.read(n_bins) &&
         n_mel == h.n_mels && n_bins == h.n_fft / 2 + 1;
}

}  // namespace

std::optional<std::string> whisper_file_problem(const fs::path& path) {
  const std::string not_a_model = "is not a Whisper model file";
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return "cannot be read (" + ec.message() + ")";
  Reader r(path, size);
  if (!r.open()) return std::string("cannot be read");

  uint32_t magic = 0;
  if (!r.read(magic) || magic != GGML_MAGIC) return not_a_model;
  Hparams h{};
  if (!r.read(h)) return "is incomplete (only " + std::to_string(size) + " bytes)";
  if (!is_plausible(h)) return not_a_model;
  const std::map<std::string, uint64_t> expected = expected_records(h);
  uint64_t tensors = 0;
  for (const auto& [name, bytes] : expected) tensors += bytes;

  // The mel filters and the vocabulary: their length is known only as they are read, so a file
  // that ends there is short of at least what is known by then and every tensor.
  const auto short_of = [&](uint64_t known) { return incomplete_message(size, known + tensors, true); };
  int32_t n_mel = 0, n_fft = 0;
  if (!r.read(n_mel) || !r.read(n_fft)) return short_of(r.at() + 8);
  if (n_mel < 0 || n_fft < 0 || n_mel > MAX_DIM || n_fft > MAX_DIM) return not_a_model;
  const uint64_t filters = 4ull * static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft);
  if (!r.skip(filters)) return short_of(r.at() + filters + 4);
  int32_t n_vocab = 0;
  if (!r.read(n_vocab)) return short_of(r.at() + 4);
  if (n_vocab < 0 || n_vocab > MAX_DIM) return not_a_model;
  if (auto problem = vocabulary_problem(r, n_vocab, short_of, not_a_model)) return problem;

  return tensor_problem(r, size, expected, not_a_model);
}

ModelFamily model_family(const fs::path& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return ModelFamily::whisper;
  Reader r(path, size);
  ParakeetHparams h{};
  return r.open() && parakeet_header(r, h) ? ModelFamily::parakeet : ModelFamily::whisper;
}

std::optional<std::string> parakeet_file_problem(const fs::path& path) {
  const std::string not_a_model = "is not a Parakeet model file";
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return "cannot be read (" + ec.message() + ")";
  Reader r(path, size);
  if (!r.open()) return std::string("cannot be read");
  ParakeetHparams h{};
  if (!parakeet_header(r, h)) return not_a_model;
  const std::map<std::string, uint64_t> expected = expected_records(h);
  uint64_t tensors = 0;
  for (const auto& [name, bytes] : expected) tensors += bytes;

  // Mel filters, window, durations and vocabulary before the tensors, as in whisper_file_problem.
  const auto short_of = [&](uint64_t known) { return incomplete_message(size, known + tensors, true); };
  const uint64_t filters = 4ull * static_cast<uint64_t>(h.n_mels) * static_cast<uint64_t>(h.n_fft / 2 + 1);
  if (!r.skip(filters)) return short_of(r.at() + filters + 4);
  int32_t n_window = 0;
  if (!r.read(n_window)) return short_of(r.at() + 4);
  if (n_window < 0 || n_window > MAX_DIM) return not_a_model;
  const uint64_t window = 4ull * static_cast<uint64_t>(n_window);
  const uint64_t durations = 4ull * static_cast<uint64_t>(h.n_tdt_durations);
  if (!r.skip(window + durations)) return short_of(r.at() + window + durations + 4);
  int32_t n_vocab = 0;
  if (!r.read(n_vocab)) return short_of(r.at() + 4);
  if (n_vocab != h.n_vocab) return not_a_model;
  if (auto problem = vocabulary_problem(r, n_vocab, short_of, not_a_model)) return problem;
  return tensor_problem(r, size, expected, not_a_model);
}

std::optional<std::string> model_file_problem(const fs::path& path) {
  return model_family(path) == ModelFamily::parakeet ? parakeet_file_problem(path) : whisper_file_problem(path);
}

}  // namespace quibbet
