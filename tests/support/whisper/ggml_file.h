// The pieces that every synthetic ggml model file shares (fake_model.cpp, fake_parakeet.cpp): the
// file writer with ggml's tensor records, reproducible noise and mel filters.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quibbet::testing::ggml_file {

// Small, fast, reproducible noise.
class Noise {
 public:
  // The seed is scrambled so that nearby seeds diverge. The +1 makes seed 0 start at 1, because a
  // zero state would keep xorshift at zero forever.
  explicit Noise(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // One xorshift64* step. The top 24 bits of r divided by 2^23 lie in [0, 2); subtracting 1 gives
  // [-1, 1), which is scaled by amplitude. For example, r >> 40 = 2^23 yields 0.
  float uniform(float amplitude) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
    return amplitude * (static_cast<float>(r >> 40) / static_cast<float>(1ull << 23) - 1.0f);
  }
  // Values are drawn in order, so the same seed and the same sequence of calls give byte-identical
  // weights.
  std::vector<float> fill(size_t n, float amplitude) {
    std::vector<float> v(n);
    for (auto& x : v) x = uniform(amplitude);
    return v;
  }

 private:
  uint64_t state_;
};

// Fields are written in host byte order with no padding or alignment, and an existing file is
// truncated.
class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + path);
  }
  void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void u32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void raw(const void* p, size_t n) {
    out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
  }
  void floats(const std::vector<float>& v) { raw(v.data(), v.size() * sizeof(float)); }

  // One tensor record: dims, name length, type, shape (ggml order: fastest dimension first), name, data.
  void tensor(const std::string& name, ggml_type type, const std::vector<int32_t>& shape,
              const std::vector<float>& data) {
    // n is the element count, the product of the shape's entries; a mismatch with data throws
    // before anything is written.
    int64_t n = 1;
    for (int32_t d : shape) n *= d;
    if (static_cast<int64_t>(data.size()) != n) throw std::runtime_error("bad data size for " + name);
    i32(static_cast<int32_t>(shape.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(static_cast<int32_t>(type));
    for (int32_t d : shape) i32(d);
    raw(name.data(), name.size());
    switch (type) {
      case GGML_TYPE_F32:
        floats(data);
        break;
      case GGML_TYPE_F16: {
        std::vector<ggml_fp16_t> half(data.size());
        // Converts all n values in one row call, two bytes each.
        ggml_fp32_to_fp16_row(data.data(), half.data(), n);
        raw(half.data(), half.size() * sizeof(ggml_fp16_t));
        break;
      }
      case GGML_TYPE_Q8_0: {
        // Quantizes in rows of shape[0] elements, which must fill whole Q8_0 blocks of 32.
        // ggml_row_size gives each row's byte length.
        const int64_t per_row = shape[0];
        const int64_t rows = n / per_row;
        std::vector<uint8_t> q(ggml_row_size(type, per_row) * rows);
        ggml_quantize_chunk(type, data.data(), q.data(), 0, rows, per_row, nullptr);
        raw(q.data(), q.size());
        break;
      }
      default:
        throw std::runtime_error("unsupported tensor type");
    }
  }

  // Stream write errors are not checked per call, so a failure surfaces only here; callers must
  // call close to learn of it.
  void close() {
    out_.close();
    if (!out_) throw std::runtime_error("write failed: " + path_);
  }

 private:
  std::string path_;
  std::ofstream out_;
};

// Triangular filters on the mel scale over `n_fft` frequency bins from 0 to 8 kHz (201 bins for
// Whisper's 400-point FFT at 16 kHz), row after row.
inline std::vector<float> mel_filters(int n_mels, int n_fft) {
  // The common 2595·log10(1 + f/700) mel scale, with hz as its inverse.
  const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> edges(n_mels + 2);
  // n_mels + 2 edges spaced evenly in mel from 0 Hz to 8 kHz; filter m rises from edges[m], peaks
  // at edges[m+1] and falls to edges[m+2].
  for (int i = 0; i < n_mels + 2; ++i) edges[i] = hz(mel(8000.0) * i / (n_mels + 1));
  std::vector<float> f(static_cast<size_t>(n_mels) * n_fft, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    for (int k = 0; k < n_fft; ++k) {
      // Bin k maps to k/(n_fft−1)·8000 Hz, so the last bin is exactly 8 kHz. With 201 bins, the
      // spacing is 40 Hz.
      const double freq = 8000.0 * k / (n_fft - 1);
      const double up = (freq - edges[m]) / (edges[m + 1] - edges[m]);
      const double down = (edges[m + 2] - freq) / (edges[m + 2] - edges[m + 1]);
      // The smaller of the rising and falling slopes, clamped at 0, gives a triangle of peak 1 and
      // zero outside its two neighbouring edges.
      f[static_cast<size_t>(m) * n_fft + k] = static_cast<float>(std::max(0.0, std::min(up, down)));
    }
  }
  return f;
}

}  // namespace quibbet::testing::ggml_file
