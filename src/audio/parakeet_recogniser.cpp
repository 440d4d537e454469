#include "audio/parakeet_recogniser.h"

#include <parakeet.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/compute_stop.h"
#include "audio/model_check.h"
#include "audio/model_files_platform.h"
#include "audio/recogniser_shared.h"
#include "protocol/words.h"
#include "text/text_language.h"

namespace quibbet {
namespace {

bool parakeet_speaks(const std::string& code) {
  const auto& codes = parakeet_language_codes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string comma_joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) out += (out.empty() ? "" : ", ") + c;
  return out;
}

std::runtime_error unspoken(const std::vector<std::string>& asked) {
  return std::runtime_error("Parakeet does not speak " + comma_joined(asked) + ": it speaks " +
                            comma_joined(parakeet_language_codes()));
}

class ParakeetRecogniser final : public Recogniser {
 public:
  ParakeetRecogniser(parakeet_context* ctx, std::string vad_path) : ctx_(ctx), voice_(std::move(vad_path)) {}
  ~ParakeetRecogniser() override { parakeet_free(ctx_); }
  ParakeetRecogniser(const ParakeetRecogniser&) = delete;
  ParakeetRecogniser& operator=(const ParakeetRecogniser&) = delete;

  Transcription transcribe(std::span<const float> audio, const TranscribeOptions& o) override {
    if (o.language && !is_whisper_language(*o.language))
      throw std::invalid_argument("unknown language '" + *o.language + "'");
    if (o.language && !parakeet_speaks(*o.language)) throw unspoken({*o.language});
    // The languages the transcript's may be, in order of preference.
    std::vector<std::string> candidates;
    for (const auto& code : o.allowed_languages)
      if (parakeet_speaks(code)) candidates.push_back(code);
    if (!o.language && !o.allowed_languages.empty() && candidates.empty())
      throw unspoken(o.allowed_languages);
    if (o.allowed_languages.empty()) candidates = parakeet_language_codes();
    std::vector<float> speech;
    if (o.vad_filter) {
      speech = voice_.speech_only(audio);
      audio = speech;
    }
    Transcription t;
    const std::string fallback = o.allowed_languages.empty() ? "en" : candidates.front();
    t.info.language = o.language.value_or(fallback);
    if (audio.empty()) return t;  // nothing heard

    parakeet_full_params p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    p.n_threads = recogniser_threads();
    p.no_context = true;  // nothing carries over from an earlier call
    if (o.abort) {
      p.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
      p.abort_callback_user_data = const_cast<std::atomic<bool>*>(o.abort);
    }
    clear_library_error();
    int rc = 0;
    {
      // libparakeet, like whisper.cpp, looks at the flag only between its stages: this lets ggml see
      // it between graph nodes too.
      const StoppingScope quiet(o.abort);
      const ComputeStop inside(o.abort);
      rc = parakeet_full(ctx_, p, audio.data(), static_cast<int>(audio.size()));
    }
    if (o.abort && o.abort->load()) throw std::runtime_error("transcription stopped");
    if (rc != 0)
      throw std::runtime_error("parakeet failed with code " + std::to_string(rc) + library_error());
    const int n = parakeet_full_n_segments(ctx_);
    std::vector<std::string> raw;
    raw.reserve(static_cast<size_t>(n));
    // Callers join segments without a separator, and Whisper's begin with the space before their first
    // word: Parakeet's begin with that word, so the space is put back, or the texts of two pieces of
    // one recording would run together.
    for (int i = 0; i < n; ++i) {
      std::string text = parakeet_full_get_segment_text(ctx_, i);
      if (!text.empty() && text.front() != ' ') text.insert(text.begin(), ' ');
      raw.push_back(std::move(text));
    }
    t.segments = valid_segments(raw);
    if (!o.language) {
      std::string text;
      for (const auto& s : t.segments) text += s.text;
      t.info.language = text_language(text, candidates).value_or(fallback);
    }
    return t;
  }

  LanguageDetection detect_language(std::span<const float>, bool) override {
    throw std::runtime_error("Parakeet reports no language");
  }
  bool detects_language() const override { return false; }
  bool cost_follows_length() const override { return true; }

  std::unique_ptr<VoiceFollower> follow_voice() override { return voice_.follower(); }
  void rest() override { voice_.rest(); }

 private:
  parakeet_context* ctx_;
  VoiceFilter voice_;
};

// libparakeet's own file loader opens a narrow path, which on Windows is read in the ANSI code page
// and cannot name every folder ("C:\Users\Zoë\..."): the model is read through a stream opened by
// the path as the platform spells it (wide there) and handed over by this loader.
parakeet_context* parakeet_from_stream(const std::filesystem::path& model, parakeet_context_params params) {
  std::ifstream in(model, std::ios::binary);
  if (!in) return nullptr;
  parakeet_model_loader loader{};
  loader.context = &in;
  loader.read = [](void* ctx, void* output, size_t size) -> size_t {
    auto& stream = *static_cast<std::ifstream*>(ctx);
    stream.read(static_cast<char*>(output), static_cast<std::streamsize>(size));
    return static_cast<size_t>(stream.gcount());
  };
  loader.eof = [](void* ctx) { return static_cast<std::ifstream*>(ctx)->eof(); };
  loader.close = [](void*) {};  // the stream closes when it goes out of scope
  return parakeet_init_with_params(&loader, params);
}

}  // namespace

const std::vector<std::string>& parakeet_language_codes() {
  static const std::vector<std::string> codes(protocol::parakeet::LANGUAGES.begin(),
                                               protocol::parakeet::LANGUAGES.end());
  return codes;
}

LoadedModel load_parakeet(const std::filesystem::path& model, const std::filesystem::path& vad,
                          const LoadCallbacks& callbacks, const WhisperLoadOptions& options) {
  quiet_whisper_logs();
  if (const auto problem = parakeet_file_problem(model))
    throw std::runtime_error("the model file " + utf8_text(model) + " " + *problem);
  const std::string path = model.string();
  const auto load_on = [&](bool use_gpu, int device,
                           const std::string& failure) -> std::unique_ptr<Recogniser> {
    parakeet_context_params cp = parakeet_context_default_params();
    cp.use_gpu = use_gpu;
    cp.gpu_device = device;
    clear_library_error();
    parakeet_context* ctx = parakeet_from_stream(model, cp);
    if (!ctx) throw std::runtime_error(failure + library_error());
    return std::make_unique<ParakeetRecogniser>(ctx, vad.string());
  };
  return load_on_device(load_on, "could not load the Parakeet model " + path, callbacks, options);
}

}  // namespace quibbet
