#include "audio/whisper_recogniser.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <ggml-backend.h>
#include <parakeet.h>
#include <whisper.h>

#include "audio/compute_stop.h"
#include "audio/memory_release.h"
#include "audio/model_check.h"
#include "audio/model_files_platform.h"
#include "audio/recogniser_platform.h"
#include "audio/recorder.h"
#include "audio/recogniser_shared.h"
#include "protocol/words.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

namespace fs = std::filesystem;

// The last error whisper.cpp or ggml logged on this thread, to make thrown messages say why.
thread_local std::string last_error;
thread_local ggml_log_level last_level = GGML_LOG_LEVEL_INFO;
// The stop flag of the transcription under way on this thread: once it is set, whisper.cpp's
// complaints about the computation it was asked to stop are no news.
thread_local const std::atomic<bool>* stopping = nullptr;

void forward_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_CONT) level = last_level;
  last_level = level;
  if (stopping && stopping->load()) return;
  if (level == GGML_LOG_LEVEL_ERROR) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last_error = line;
  }
  if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
}

std::string error_suffix() { return last_error.empty() ? std::string() : " (" + last_error + ")"; }

// One per core, but one core fewer while the microphone records (see capture_running).
int thread_count() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, capture_running() ? cores - 1 : cores);
}

// The GPU back-end modules this build ships ("vulkan", "cuda", ...), comma-separated; empty when
// the back-ends are linked in.
#ifndef QUIBBET_GGML_GPU_MODULES
#define QUIBBET_GGML_GPU_MODULES ""
#endif

// The non-empty names of a comma-separated list.
std::vector<std::string> names_in(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string_view name : split(list, ','))
    if (!name.empty()) out.emplace_back(name);
  return out;
}

std::string title_of(const std::string& module) {
  if (module == "cuda") return "CUDA";
  if (module == "vulkan") return "Vulkan";
  if (module == "metal") return "Metal";
  return module;
}

struct Backends {
  std::vector<std::string> gpu_failures;  // why a GPU module gave no device, one text per module
};

// The GPU modules to try, in order: each one this build ships, and the CUDA module, which may also
// come from another build and be copied beside the program (on Windows it needs Microsoft's
// compiler): it is tried when it is there, first, and not missed when not.
std::vector<std::string> gpu_modules(const fs::path& folder) {
  std::vector<std::string> modules = names_in(QUIBBET_GGML_GPU_MODULES);
  std::error_code ec;
  if (std::find(modules.begin(), modules.end(), "cuda") == modules.end() &&
      fs::is_regular_file(folder / ggml_module_file("cuda"), ec))
    modules.insert(modules.begin(), "cuda");
  return modules;
}

// Set once load_backends has begun: checks started after that would never be collected.
std::atomic<bool> backends_loading{false};

// What the wait on the Vulkan check watches besides it (watch_input_during_gpu_checks).
InputWatch input_watch;

// ggml's back-ends, loaded once per process from the modules beside the program: each GPU module,
// then the CPU module. A GPU module that is missing, does not load (no Vulkan loader on the system,
// say) or finds no device is noted and skipped; without the CPU module nothing can run.
const Backends& load_backends() {
  static const Backends backends = [] {
    backends_loading = true;
    Backends b;
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) return b;  // linked in, nothing to load
    const fs::path folder = ggml_module_folder();
    std::error_code ec;
    for (const std::string& module : gpu_modules(folder)) {
      const std::string title = title_of(module);
      const fs::path file = folder / ggml_module_file(module);
      if (!fs::is_regular_file(file, ec)) {
        b.gpu_failures.push_back(title + " module missing: " + utf8_text(file));
        continue;
      }
      if (module == "vulkan") {
        if (std::string why = vulkan_unusable(input_watch); !why.empty()) {
          b.gpu_failures.push_back(why);
          continue;
        }
      }
      last_error.clear();
      const std::string load_name = ggml_module_load_name(file);
      ggml_backend_reg_t reg = ggml_backend_load(load_name.c_str());
      if (!reg) {
        // ggml says "failed to load FILE: WHY" when the system cannot load the module (with no WHY
        // on Windows), and that initialising it returned nothing when the module loaded but found
        // no driver to talk to.
        const std::string prefix = load_name + ":";
        const auto at = last_error.find(prefix);
        std::string why = at == std::string::npos ? last_error : last_error.substr(at + prefix.size());
        why.erase(0, why.find_first_not_of(' '));
        if (last_error.find("returned NULL") != std::string::npos)
          b.gpu_failures.push_back(module == "vulkan" ? std::string(protocol::gpu::NO_DRIVER) : title + " did not start");
        else if (why.empty())
          b.gpu_failures.push_back(title + " module failed to load");
        else
          b.gpu_failures.push_back(title + " module failed to load (" + why + ")");
      } else if (ggml_backend_reg_dev_count(reg) == 0) {
        b.gpu_failures.push_back(title + " found no GPU device");
      }
    }
    last_error.clear();
    const fs::path cpu = folder / ggml_module_file("cpu");
    if (fs::is_regular_file(cpu, ec))
      ggml_backend_load(ggml_module_load_name(cpu).c_str());
    else  // a build with one CPU module per instruction set: ggml picks the best this CPU runs (the
          // folder is read as UTF-8 there)
      ggml_backend_load_all_from_path(utf8_text(folder).c_str());
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
      throw std::runtime_error("could not load ggml's CPU back-end from " + utf8_text(folder) + error_suffix());
    return b;
  }();
  return backends;
}

struct Gpu {
  int index = -1;  // among the GPU devices, as whisper.cpp counts them
  std::string backend;
  std::string name;  // device and description, for messages
  std::string failure;
};

// The GPU to use, discrete before integrated, or why there is none.
Gpu find_gpu(const Backends& backends) {
  struct Candidate {
    ggml_backend_dev_t dev;
    int index;
  };
  std::vector<Candidate> candidates;
  int count = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) candidates.push_back({dev, count++});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return ggml_backend_dev_type(a.dev) == GGML_BACKEND_DEVICE_TYPE_GPU &&
           ggml_backend_dev_type(b.dev) != GGML_BACKEND_DEVICE_TYPE_GPU;
  });
  Gpu gpu;
  std::string first_failure;
  for (const Candidate& c : candidates) {
    const std::string name = std::string(ggml_backend_dev_name(c.dev)) + " (" + ggml_backend_dev_description(c.dev) + ")";
    // whisper.cpp quietly falls back to the CPU when a GPU does not start; try it here to know.
    if (ggml_backend_t backend = ggml_backend_dev_init(c.dev, nullptr)) {
      ggml_backend_free(backend);
      gpu.index = c.index;
      gpu.backend = ggml_backend_reg_name(ggml_backend_dev_backend_reg(c.dev));
      gpu.name = name;
      return gpu;
    }
    if (first_failure.empty()) first_failure = "could not start " + name;
  }
  if (!first_failure.empty()) {
    gpu.failure = first_failure;
    return gpu;
  }
  std::string why;
  for (const auto& f : backends.gpu_failures) why += (why.empty() ? "" : "; ") + f;
  if (why.empty()) {
    bool gpu_backend = false;
    for (size_t i = 0; i < ggml_backend_reg_count(); ++i) {
      const std::string name = ggml_backend_reg_name(ggml_backend_reg_get(i));
      if (name != "CPU" && name != "BLAS") gpu_backend = true;
    }
    why = gpu_backend ? "no GPU found" : "this build has no GPU back-end";
  }
  gpu.failure = why;
  return gpu;
}

// The voice-activity model, on the CPU with one thread: for its many tiny steps (one per 32 ms of
// audio) more threads spend far longer waiting for each other than computing, worst of all with
// fewer cores than that or other programs busy.
whisper_vad_context* open_vad(const std::string& path) {
  if (path.empty()) throw std::runtime_error("no voice-activity model loaded");
  whisper_vad_context_params vp = whisper_vad_default_context_params();
  vp.n_threads = 1;
  vp.use_gpu = false;
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(path.c_str(), vp);
  if (!vad) throw std::runtime_error("could not load the voice-activity model" + error_suffix());
  return vad;
}

// whisper.cpp's voice-activity model keeps its recurrent state between calls that do not reset it:
// one call per window gives the probabilities of one call over the whole recording.
class WhisperVoiceFollower final : public VoiceFollower {
 public:
  explicit WhisperVoiceFollower(whisper_vad_context* vad) : vad_(vad) {}
  ~WhisperVoiceFollower() override { whisper_vad_free(vad_); }
  WhisperVoiceFollower(const WhisperVoiceFollower&) = delete;
  WhisperVoiceFollower& operator=(const WhisperVoiceFollower&) = delete;

  void restart() override { whisper_vad_reset_state(vad_); }

  float next(std::span<const float> window) override {
    window = window.first(std::min(window.size(), WINDOW));
    last_error.clear();
    if (window.empty() || !whisper_vad_detect_speech_no_reset(vad_, window.data(), static_cast<int>(window.size())) ||
        whisper_vad_n_probs(vad_) != 1)
      throw std::runtime_error("voice-activity detection failed" + error_suffix());
    return whisper_vad_probs(vad_)[0];
  }

 private:
  whisper_vad_context* vad_;
};

class WhisperRecogniser final : public Recogniser {
 public:
  WhisperRecogniser(whisper_context* ctx, std::string vad_path) : ctx_(ctx), voice_(std::move(vad_path)) {}
  ~WhisperRecogniser() override { whisper_free(ctx_); }
  WhisperRecogniser(const WhisperRecogniser&) = delete;
  WhisperRecogniser& operator=(const WhisperRecogniser&) = delete;

  Transcription transcribe(std::span<const float> audio, const TranscribeOptions& o) override {
    // However the call ends (a guess stopped on the way throws), the scratch it freed goes back to
    // the system rather than waiting in this thread's arena for the next dictation.
    const struct GiveBack {
      ~GiveBack() { return_free_memory(); }
    } give_back;
    if (o.language && !is_whisper_language(*o.language))
      throw std::invalid_argument("unknown language '" + *o.language + "'");
    whisper_full_params p =
        whisper_full_default_params(o.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
    p.n_threads = thread_count();
    p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
    p.language = o.language ? o.language->c_str() : nullptr;
    p.detect_language = false;
    p.beam_search.beam_size = std::max(1, o.beam_size);
    p.no_context = true;  // nothing carries over from an earlier call

    // Hot words are the initial prompt, with a leading space as Whisper tokenises its prompts.
    std::vector<whisper_token> prompt;
    if (o.hotwords) {
      const std::string text(trim_ascii(*o.hotwords));
      if (!text.empty()) prompt = tokenize(" " + text);
    }
    p.prompt_tokens = prompt.empty() ? nullptr : prompt.data();
    p.prompt_n_tokens = static_cast<int>(prompt.size());
    if (!o.condition_on_previous_text) {
      // Each window sees the hot words and nothing it decoded before: the prompt is carried to every
      // window and the context budget holds exactly the marker plus the prompt.
      p.carry_initial_prompt = true;
      p.n_max_text_ctx = prompt.empty() ? 0 : static_cast<int>(prompt.size()) + 1;
    }

    // The filter runs here rather than inside whisper_full, which would run it on a fixed four threads
    // (see open_vad).
    std::vector<float> speech;
    if (o.vad_filter) {
      speech = voice_.speech_only(audio);
      audio = speech;
    }
    if (o.abort) {
      p.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
      p.abort_callback_user_data = const_cast<std::atomic<bool>*>(o.abort);
    }
    int n = 0;
    if (!audio.empty()) {
      last_error.clear();
      stopping = o.abort;
      int rc = 0;
      {
        // whisper.cpp sees the flag only between the encoder's stages: this lets ggml see it
        // between graph nodes, so a stop does not wait for a whole encoder pass.
        const ComputeStop inside(o.abort);
        rc = whisper_full(ctx_, p, audio.data(), static_cast<int>(audio.size()));
      }
      stopping = nullptr;
      if (o.abort && o.abort->load()) throw std::runtime_error("transcription stopped");
      if (rc != 0) throw std::runtime_error("whisper failed with code " + std::to_string(rc) + error_suffix());
      n = whisper_full_n_segments(ctx_);
    }
    std::vector<std::string> raw;
    raw.reserve(n);
    for (int i = 0; i < n; ++i) raw.emplace_back(whisper_full_get_segment_text(ctx_, i));
    Transcription t;
    t.segments = valid_segments(raw);
    // With no segments (nothing heard, or the filter kept nothing) whisper.cpp may not have decided
    // a language in this call, and its record would be the previous call's.
    if (!whisper_is_multilingual(ctx_))
      t.info.language = "en";
    else if (n == 0)
      t.info.language = o.language.value_or("en");
    else
      t.info.language = whisper_lang_str(whisper_full_lang_id(ctx_));
    return t;
  }

  LanguageDetection detect_language(std::span<const float> audio, bool vad_filter) override {
    if (!whisper_is_multilingual(ctx_)) throw std::runtime_error("this model knows only English");
    std::vector<float> speech;
    if (vad_filter) {
      speech = voice_.speech_only(audio);
      audio = speech;
    }
    last_error.clear();
    if (whisper_pcm_to_mel(ctx_, audio.data(), static_cast<int>(audio.size()), thread_count()) != 0)
      throw std::runtime_error("could not compute the spectrogram" + error_suffix());
    std::vector<float> probs(whisper_lang_max_id() + 1, 0.0f);
    if (whisper_lang_auto_detect(ctx_, 0, thread_count(), probs.data()) < 0)
      throw std::runtime_error("language detection failed" + error_suffix());

    // Only the languages this model has tokens for (older models lack the newest codes).
    const int known = whisper_model_n_vocab(ctx_) - 51765 - 1;
    LanguageDetection d;
    for (int id = 0; id < std::min<int>(known, static_cast<int>(probs.size())); ++id)
      d.all.emplace_back(whisper_lang_str(id), probs[id]);
    std::stable_sort(d.all.begin(), d.all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (d.all.empty()) throw std::runtime_error("language detection gave nothing");
    d.language = d.all.front().first;
    d.probability = d.all.front().second;
    return d;
  }

  std::unique_ptr<VoiceFollower> follow_voice() override { return voice_.follower(); }
  void rest() override { voice_.rest(); }

 private:
  std::vector<whisper_token> tokenize(const std::string& text) {
    const int needed = -whisper_tokenize(ctx_, text.c_str(), nullptr, 0);
    std::vector<whisper_token> tokens(std::max(needed, 0));
    if (!tokens.empty()) {
      const int got = whisper_tokenize(ctx_, text.c_str(), tokens.data(), static_cast<int>(tokens.size()));
      tokens.resize(std::max(got, 0));
    }
    return tokens;
  }

  whisper_context* ctx_;
  VoiceFilter voice_;
};

}  // namespace

std::string library_error() { return error_suffix(); }
void clear_library_error() { last_error.clear(); }

StoppingScope::StoppingScope(const std::atomic<bool>* abort) { stopping = abort; }
StoppingScope::~StoppingScope() { stopping = nullptr; }

int recogniser_threads() { return thread_count(); }

VoiceFilter::VoiceFilter(std::string vad_path) : path_(std::move(vad_path)) {}
VoiceFilter::~VoiceFilter() {
  if (vad_) whisper_vad_free(vad_);
}

std::unique_ptr<VoiceFollower> VoiceFilter::follower() { return std::make_unique<WhisperVoiceFollower>(open_vad(path_)); }

void VoiceFilter::rest() {
  if (vad_) whisper_vad_free(std::exchange(vad_, nullptr));
  return_free_memory();
}

std::vector<float> VoiceFilter::speech_only(std::span<const float> audio) {
  if (!vad_) vad_ = open_vad(path_);
  whisper_vad_segments* segments = whisper_vad_segments_from_samples(
      vad_, whisper_vad_default_params(), audio.data(), static_cast<int>(audio.size()));
  if (!segments) throw std::runtime_error("voice-activity detection failed" + error_suffix());
  std::vector<float> speech;
  const int n = whisper_vad_segments_n_segments(segments);
  for (int i = 0; i < n; ++i) {
    // Segment times are in centiseconds.
    const auto at = [&](float cs) {
      return std::clamp<size_t>(static_cast<size_t>(std::max(0.0f, cs) * (WHISPER_SAMPLE_RATE / 100)), 0, audio.size());
    };
    const size_t a = at(whisper_vad_segments_get_segment_t0(segments, i));
    const size_t b = at(whisper_vad_segments_get_segment_t1(segments, i));
    if (b > a) speech.insert(speech.end(), audio.begin() + a, audio.begin() + b);
  }
  whisper_vad_free_segments(segments);
  return speech;
}

void quiet_whisper_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(forward_log, nullptr);
    parakeet_log_set(forward_log, nullptr);
    ggml_log_set(forward_log, nullptr);
  });
}

std::vector<Segment> valid_segments(const std::vector<std::string>& raw) {
  std::vector<Segment> out;
  out.reserve(raw.size());
  std::string carry;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string s = carry + raw[i];
    carry.clear();
    if (i + 1 < raw.size()) {
      // An unfinished multi-byte character at the end waits for its continuation in the next segment.
      size_t k = s.size();
      size_t continuation = 0;
      while (k > 0 && continuation < 3 && is_continuation_byte(s[k - 1])) {
        --k;
        ++continuation;
      }
      if (k > 0) {
        const auto lead = static_cast<unsigned char>(s[k - 1]);
        const size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
        if (need > continuation + 1) {
          carry = s.substr(k - 1);
          s.resize(k - 1);
        }
      }
    }
    out.push_back({make_valid_utf8(s)});
  }
  return out;
}

void load_ggml_backends() { load_backends(); }

void watch_input_during_gpu_checks(int fd, std::function<void()> closed) {
  input_watch = InputWatch{fd, std::move(closed)};
}

void start_gpu_checks() {
  if (backends_loading) return;  // too late: nothing would collect the answers
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) return;  // linked in: no module to check
  const fs::path folder = ggml_module_folder();
  const std::vector<std::string> modules = gpu_modules(folder);
  std::error_code ec;
  if (std::find(modules.begin(), modules.end(), "vulkan") != modules.end() &&
      fs::is_regular_file(folder / ggml_module_file("vulkan"), ec))
    start_vulkan_check();
}

void warm_up_pass(Recogniser& model) {
  TranscribeOptions warm;
  warm.language = "en";
  model.transcribe(std::vector<float>(WHISPER_SAMPLE_RATE, 0.0f), warm);
}

LoadedModel load_on_best_device(const DeviceChoice& choice) {
  std::string failure = choice.no_gpu;
  if (choice.gpu) {
    try {
      LoadedModel loaded = choice.gpu();
      if (choice.first_pass) choice.first_pass(loaded);
      return loaded;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (choice.report) choice.report(std::string(protocol::gpu::GPU_UNAVAILABLE) + failure + ")");
  return choice.cpu();
}

LoadedModel load_on_device(const RecogniserMaker& load_on, const std::string& cpu_failure,
                           const LoadCallbacks& callbacks, const WhisperLoadOptions& options) {
  const Backends& backends = load_backends();
  const auto warm_up = [&](LoadedModel& loaded) {
    if (options.before_warm_up) options.before_warm_up(loaded.device);
    if (options.warm_up) warm_up_pass(*loaded.model);
  };

  DeviceChoice choice;
  Gpu gpu;
  if (options.gpu) {
    gpu = find_gpu(backends);
    choice.no_gpu = gpu.failure;
  }
  if (gpu.index >= 0) {
    choice.gpu = [&] {
      return LoadedModel{load_on(true, gpu.index, "could not load the model on " + gpu.name), gpu_device_text(gpu.backend)};
    };
    // A GPU may fail only once the model runs on it (out of memory, a driver fault): the warm-up
    // pass there belongs to loading it, and its failure leaves the model to the CPU.
    choice.first_pass = [&](LoadedModel& loaded) {
      try {
        warm_up(loaded);
      } catch (const std::exception& e) {
        throw std::runtime_error("the warm-up failed on " + gpu.name + ": " + e.what());
      }
    };
  }
  choice.cpu = [&] { return LoadedModel{load_on(false, 0, cpu_failure), "cpu"}; };
  if (options.gpu && report_gpu_fallback() && callbacks.on_error) choice.report = callbacks.on_error;

  LoadedModel loaded = load_on_best_device(choice);
  if (loaded.device == "cpu")
    warm_up(loaded);  // on the CPU its failure ends the start-up
  else
    std::fprintf(stderr, "quibbet: speech recognition on %s\n", gpu.name.c_str());
  return loaded;
}

LoadedModel load_whisper(const std::filesystem::path& model, const std::filesystem::path& vad,
                         const LoadCallbacks& callbacks, const WhisperLoadOptions& options) {
  quiet_whisper_logs();
  // Before anything else: a cut file would otherwise load as a model that hears nothing.
  if (const auto problem = whisper_file_problem(model))
    throw std::runtime_error("the model file " + utf8_text(model) + " " + *problem);
  const std::string path = model.string();
  const auto load_on = [&](bool use_gpu, int device, const std::string& failure) -> std::unique_ptr<Recogniser> {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = use_gpu;
    cp.gpu_device = device;
    last_error.clear();
    whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), cp);
    if (!ctx) throw std::runtime_error(failure + error_suffix());
    return std::make_unique<WhisperRecogniser>(ctx, vad.string());
  };
  return load_on_device(load_on, "could not load the Whisper model " + path, callbacks, options);
}

}  // namespace quibbet
