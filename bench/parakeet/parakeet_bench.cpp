// Parakeet TDT 0.6B against Whisper tiny, base and small (large-v3-turbo on request) through our
// recogniser, on the same speech, with synthetic models of each one's real shape and random weights:
// the cost of a real model, not its words. Each model runs in a process of its own, loaded once, so
// that its peak resident memory (after the load and the transcriptions) is its own; the processes take
// turns, one at a time, in an order that alternates from round to round, and the median of the counted
// rounds is printed with its ratio to Whisper small's in the same run, so the ratios hold on a busy
// machine even when the absolute times do not. CPU-seconds are the process's user and system time
// over one transcription (every thread). A first round warms every model up and is not counted.
//
// usage: bench_parakeet MODELS_DIR AUDIO.f32...   (16 kHz mono 32-bit float, raw)
// Model files are written into MODELS_DIR once and reused.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <whisper.h>

#include "audio/parakeet_recogniser.h"
#include "audio/whisper_recogniser.h"
#include "basics.h"
#include "whisper/fake_model.h"
#include "whisper/fake_parakeet.h"

namespace {

using namespace quibbet;
using quibbet::bench::load_average;
using quibbet::bench::median;
using quibbet::bench::read_audio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void quiet(ggml_log_level, const char*, void*) {}

bool is_parakeet(const std::string& name) { return name.rfind("parakeet", 0) == 0; }

// Parakeet as published (f16) unless the name asks for q8_0; Whisper in q8_0, as bench/recogniser has it.
std::string weights_of(const std::string& name) {
  if (!is_parakeet(name)) return "q8_0";
  return name.ends_with("-q8_0") ? "q8_0" : "f16";
}

// The model's file in `dir`, written unless a complete one is there already.
fs::path model_file(const fs::path& dir, const std::string& name) {
  const std::string stem = name.ends_with("-q8_0") ? name.substr(0, name.size() - 5) : name;
  return bench::made_once(dir / (stem + "-random-" + weights_of(name) + ".bin"), [&](const std::string& part) {
    if (is_parakeet(name)) {
      testing::write_random_parakeet_model(part, testing::ParakeetShape{}, weights_of(name));
      return;
    }
    testing::FakeWhisperModel m;
    m.size = name;
    m.weights = weights_of(name);
    m.tokens = testing::split_text(" Please send the quarterly report to the whole team before Friday.");
    testing::write_fake_whisper_model(part, m);
  });
}

struct Reply {
  double seconds = 0, cpu = 0, rss = 0;  // rss: the peak so far, MB
};

// One model in a process of its own: it loads, says so, then transcribes the audio whose index it is
// sent (one byte) and answers with the wall and CPU seconds and its peak resident memory so far; a
// byte of 255 makes it end.
[[noreturn]] void worker(const std::string& name, const fs::path& model, const fs::path& vad,
                         const std::vector<std::vector<float>>& audios, int in, int out) {
  try {
    whisper_log_set(quiet, nullptr);
    ggml_log_set(quiet, nullptr);
    load_ggml_backends();
    const auto t = Clock::now();
    LoadedModel loaded = is_parakeet(name) ? load_parakeet(model, vad) : load_whisper(model, vad);
    const double load = std::chrono::duration<double>(Clock::now() - t).count();
    if (write(out, &load, sizeof load) != sizeof load) std::_Exit(1);
    unsigned char which = 0;
    while (read(in, &which, 1) == 1 && which != 255) {
      TranscribeOptions o;
      o.language = "en";
      o.condition_on_previous_text = false;
      o.beam_size = 5;  // Whisper's dictation setting; Parakeet decodes greedily whatever it is
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      loaded.model->transcribe(audios.at(which), o);
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      Reply r{seconds, cpu_seconds() - c0, peak_rss_mb()};
      if (write(out, &r, sizeof r) != sizeof r) std::_Exit(1);
    }
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    std::_Exit(1);
  }
}

struct Worker {
  std::string name;
  pid_t pid = -1;
  int to = -1, from = -1;
  double load = 0, rss = 0;
  std::map<size_t, std::vector<double>> seconds, cpu;  // by audio
};

template <typename T>
T receive(const Worker& w) {
  T value{};
  if (read(w.from, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
    throw std::runtime_error(w.name + " stopped (see its message above)");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_parakeet MODELS_DIR AUDIO.f32...\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  std::vector<std::string> audio_names;
  std::vector<std::vector<float>> audios;
  for (int i = 2; i < argc; ++i) {
    audio_names.push_back(fs::path(argv[i]).stem().string());
    audios.push_back(read_audio(argv[i]));
  }
  std::vector<std::string> names = {"parakeet-tdt-0.6b", "parakeet-tdt-0.6b-q8_0", "tiny", "base", "small"};
  if (const char* wanted = std::getenv("QUIBBET_BENCH_MODELS")) {
    names.clear();
    const std::string list = wanted;
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      std::string n = list.substr(at, comma - at);
      if (n.starts_with("parakeet")) n = "parakeet-tdt-0.6b" + n.substr(std::string("parakeet").size());
      if (!n.empty()) names.push_back(n);
      at = comma + 1;
    }
  }
  int rounds = 5;
  if (const char* r = std::getenv("QUIBBET_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));

  const fs::path vad = dir / "speech.vad";
  if (!fs::exists(vad)) testing::write_fake_vad_model(vad.string(), true);
  std::vector<fs::path> files;
  for (const auto& n : names) files.push_back(model_file(dir, n));

  std::printf("parakeet: load average at start %s, %u hardware threads, %d counted rounds\n", load_average().c_str(),
              std::thread::hardware_concurrency(), rounds);
  std::vector<Worker> workers;
  for (size_t i = 0; i < names.size(); ++i) {  // loaded one after the other, not side by side
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      for (const auto& w : workers) {
        close(w.to);
        close(w.from);
      }
      worker(names[i], files[i], vad, audios, down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    Worker w;
    w.name = names[i];
    w.pid = pid;
    w.to = down[1];
    w.from = up[0];
    w.load = receive<double>(w);
    workers.push_back(std::move(w));
  }

  const auto small = std::find_if(workers.begin(), workers.end(), [](const Worker& w) { return w.name == "small"; });
  std::printf("medians of %d rounds; ratio: to Whisper small in this run; RSS: peak after load and the transcriptions so far\n",
              rounds);
  std::printf("%-22s %-5s %-6s %8s %7s %8s %7s %8s %7s %7s\n", "model", "wts", "audio", "seconds", "ratio", "cpu-s",
              "ratio", "RSS MB", "ratio", "load s");
  const auto print_table = [&](size_t a) {
    std::printf("load average now %s\n", load_average().c_str());
    for (const auto& w : workers) {
      const double s = median(w.seconds.at(a)), c = median(w.cpu.at(a));
      const auto ratio = [&](double mine, double theirs) {
        return small == workers.end() ? std::string("-") : std::to_string(mine / theirs).substr(0, 5);
      };
      const double ss = small == workers.end() ? 1 : median(small->seconds.at(a));
      const double sc = small == workers.end() ? 1 : median(small->cpu.at(a));
      const double sr = small == workers.end() ? 1 : small->rss;
      std::printf("%-22s %-5s %-6s %8.3f %7s %8.3f %7s %8.0f %7s %7.2f\n", w.name.c_str(), weights_of(w.name).c_str(),
                  audio_names[a].c_str(), s, ratio(s, ss).c_str(), c, ratio(c, sc).c_str(), w.rss,
                  ratio(w.rss, sr).c_str(), w.load);
    }
  };
  for (size_t a = 0; a < audios.size(); ++a) {
    for (int r = 0; r <= rounds; ++r) {
      std::vector<size_t> order(workers.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      if (r % 2) std::reverse(order.begin(), order.end());
      for (const size_t i : order) {
        const unsigned char which = static_cast<unsigned char>(a);
        if (write(workers[i].to, &which, 1) != 1) throw std::runtime_error("write failed");
        const Reply reply = receive<Reply>(workers[i]);
        if (r == 0) continue;  // the warm-up round
        workers[i].seconds[a].push_back(reply.seconds);
        workers[i].cpu[a].push_back(reply.cpu);
        workers[i].rss = reply.rss;
      }
    }
    print_table(a);
  }
  for (auto& w : workers) {
    const unsigned char end = 255;
    if (write(w.to, &end, 1) != 1) throw std::runtime_error("write failed");
    int status = 0;
    waitpid(w.pid, &status, 0);
    close(w.to);
    close(w.from);
  }

  std::printf("parakeet: load average at end %s\n", load_average().c_str());
  return 0;
}
