// What the engine holds in memory while it waits for the talk key, against a process that holds the
// same model and nothing else, measured side by side in one run.
//
// For each synthetic model (tiny, base): the engine binary (English, no local AI) runs on a private X
// display and a PulseAudio null sink; its resident memory (VmRSS) is read once it says `ready` and
// has settled, and again after a number of dictations of one spoken sentence, each tapped in and out
// with xdotool. Beside it, quibbet-bench-memory-bare loads the same model, makes one warm-up pass and
// waits; it is read at the same points (after its warm-up, and after as many whisper_full calls on
// the sentence as the engine had dictations). Both are started `runs` times, in turns, and the
// figures are medians; the dictations run in the last engine and the last bare process.
// Also printed: the machine's load (/proc/loadavg) before and after, and the mappings (libraries,
// heap, anonymous memory) whose resident size differs most between the engine and the bare process,
// which name what the difference is made of; and the start-up, launch to `ready` for the engine
// against launch to the end of the warm-up pass for the bare process (whisper_init and one
// whisper_full of the sentence), both medians. QUIBBET_BENCH_SMAPS=FOLDER also keeps both processes'
// /proc/PID/smaps after the dictations, each mapping's figures for a closer look.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "dictation_run.h"
#include "engine/engine_process.h"
#include "engine_runs.h"
#include "pulse/pulse_server.h"
#include "x11/x11_harness.h"

using namespace quibbet::testing;
using namespace quibbet::bench;
namespace fs = std::filesystem;

namespace {

const char* const SENTENCE = "The quarterly planning meeting moves to Thursday at four, bring the notes.";

// Resident kB per mapping of a process (/proc/PID/smaps): files by their name without the folder,
// the rest as the kernel names them ("[heap]", "[stack]") or "[anon]".
std::map<std::string, long> resident_by_mapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kb;
  std::string line, name = "[anon]";
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      kb[name] += std::atol(line.c_str() + 4);
      continue;
    }
    // A mapping's header: "ADDR-ADDR PERMS OFFSET DEV INODE [PATH]"; field lines start "Name:".
    const size_t colon = line.find(':');
    const size_t dash = line.find('-');
    if (dash == std::string::npos || (colon != std::string::npos && colon < dash)) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    if (path.empty())
      name = "[anon]";
    else if (path[0] == '[')
      name = path.substr(0, path.find(':')) + (path.find(':') == std::string::npos ? "" : "]");
    else
      name = fs::path(path).filename().string();
  }
  return kb;
}

// The mappings whose resident size differs most between `a` and `b` (a minus b, MB), largest first.
std::string largest_differences(const std::map<std::string, long>& a, const std::map<std::string, long>& b,
                                size_t count) {
  std::map<std::string, long> diff;
  for (const auto& [name, kb] : a) diff[name] += kb;
  for (const auto& [name, kb] : b) diff[name] -= kb;
  std::vector<std::pair<std::string, long>> v(diff.begin(), diff.end());
  std::sort(v.begin(), v.end(),
            [](const auto& x, const auto& y) { return std::labs(x.second) > std::labs(y.second); });
  std::string out;
  long rest = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i < count) {
      char item[160];
      std::snprintf(item, sizeof item, "%s%s %+.1f", out.empty() ? "" : ", ", v[i].first.c_str(),
                    v[i].second / 1024.0);
      out += item;
    } else {
      rest += v[i].second;
    }
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, ", the rest %+.1f", rest / 1024.0);
  return out + tail;
}

// Reads a process's resident memory once it has settled after `ready`: background start-up work
// (the microphone list, the first level events) may still be allocating.
long settled_kb(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return resident_kb(pid);
}

std::unique_ptr<ChildProcess> start_bare(const std::string& model, const std::string& audio,
                                         double& seconds) {
  const double t0 = now_s();
  auto bare = std::make_unique<ChildProcess>(
      std::vector<std::string>{build_dir() + "/quibbet-bench-memory-bare", model, audio});
  if (!bare->wait_line([](const std::string& l) { return l == "ready"; }, 300))
    throw std::runtime_error("the bare process did not load the model: " + bare->err());
  seconds = now_s() - t0;
  return bare;
}

void bare_passes(ChildProcess& bare, int count) {
  for (int i = 0; i < count; ++i) {
    const size_t from = bare.lines().size();
    bare.write_line("run");
    if (!bare.wait_line([](const std::string& l) { return l == "done"; }, 300, from))
      throw std::runtime_error("the bare process failed a pass: " + bare.err());
  }
}

double mb(long kb) { return kb / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
  const int dictations = std::max(0, argc > 2 ? std::atoi(argv[2]) : 30);
  // QUIBBET_BENCH_SIZES=tiny,base,small measures other model sizes.
  std::vector<std::string> sizes = {"tiny", "base"};
  if (const char* wanted = std::getenv("QUIBBET_BENCH_SIZES")) {
    sizes.clear();
    std::istringstream list(wanted);
    for (std::string s; std::getline(list, s, ',');) sizes.push_back(s);
  }
  // QUIBBET_BENCH_ENGINE names another engine binary (in the build folder, beside its back-end
  // modules), to set a change against the engine before it.
  const char* other = std::getenv("QUIBBET_BENCH_ENGINE");
  // QUIBBET_BENCH_MAPPINGS=N names the N largest differences (10).
  const char* shown = std::getenv("QUIBBET_BENCH_MAPPINGS");
  const size_t mappings = shown ? static_cast<size_t>(std::atoi(shown)) : 10;
  const std::string program = other ? other : build_dir() + "/quibbet-engine";
  try {
    BenchRoom room("memory");
    const fs::path& dir = room.dir;
    const std::string fake = build_dir() + "/quibbet-fake-model";
    run_or_die({fake, "--vad", "loudness", "--cache", room.hub(), "--as", "vad", (dir / "vad.bin").string()});
    const std::vector<float> clip = trimmed(speech_samples(SENTENCE, dir.string(), "sentence"));
    const std::string wav = (dir / "sentence.wav").string(), f32 = (dir / "sentence.f32").string();
    write_wav(wav, clip, 16000);
    std::ofstream(f32, std::ios::binary)
        .write(reinterpret_cast<const char*>(clip.data()),
               static_cast<std::streamsize>(clip.size() * sizeof(float)));

    std::printf("engine: %s; load before: %s\n", program.c_str(), load_average().c_str());
    std::printf("sentence: %.2f s; %d starts of each per model (medians), %d dictations in the last\n",
                clip.size() / 16000.0, runs, dictations);
    std::printf("%-6s %11s %10s %9s %7s | %12s %10s %9s %7s | %9s %9s %7s\n", "model", "ready (MB)",
                "bare (MB)", "diff (MB)", "ratio", "after N (MB)", "bare (MB)", "diff (MB)", "ratio",
                "start (s)", "bare (s)", "ratio");
    for (const std::string& size : sizes) {
      const fs::path model = dir / (size + ".bin");
      run_or_die({fake, "--size", size, "--text", " The meeting moves to Thursday at four.", "--cache",
                  room.hub(), "--as", size, model.string()});
      const std::string settings = "{\"model\": \"" + size + "\", \"language\": \"en\"}";
      std::vector<double> ready, bare_ready, start, bare_start;
      std::map<std::string, long> engine_maps, bare_maps;
      long after = 0, bare_after = 0;
      for (int r = 0; r < runs; ++r) {
        const bool last = r == runs - 1;
        // One engine at a time: every engine on the display hears the talk key.
        double bare_s = 0;
        const auto bare = start_bare(model.string(), f32, bare_s);
        bare_start.push_back(bare_s);
        bare_ready.push_back(mb(settled_kb(bare->pid())));
        const double t0 = now_s();
        const auto engine = start_engine(program, settings, room.hub(), room.home());
        start.push_back(now_s() - t0);
        ready.push_back(mb(settled_kb(engine->pid())));
        if (!last) continue;
        const auto engine_ready_maps = resident_by_mapping(engine->pid());
        const auto bare_ready_maps = resident_by_mapping(bare->pid());
        std::printf("  %s after ready, largest differences (MB): %s\n", size.c_str(),
                    largest_differences(engine_ready_maps, bare_ready_maps, mappings).c_str());
        for (int i = 0; i < dictations; ++i) dictate(*engine, room.pulse, wav, 0.1);
        bare_passes(*bare, dictations);
        after = settled_kb(engine->pid());
        bare_after = settled_kb(bare->pid());
        engine_maps = resident_by_mapping(engine->pid());
        bare_maps = resident_by_mapping(bare->pid());
        // QUIBBET_BENCH_SMAPS=FOLDER keeps both processes' /proc/PID/smaps at this point, for a closer look.
        if (const char* keep = std::getenv("QUIBBET_BENCH_SMAPS")) {
          for (const auto& [who, pid] : {std::pair<std::string, pid_t>{"engine", engine->pid()}, {"bare", bare->pid()}})
            std::ofstream(fs::path(keep) / (size + "-" + who + ".smaps"))
                << std::ifstream("/proc/" + std::to_string(pid) + "/smaps").rdbuf();
        }
        engine->write_line("{\"cmd\": \"quit\"}");
        engine->wait_exit(10);
      }
      std::printf("  %s after %d dictations, largest differences (MB): %s\n", size.c_str(), dictations,
                  largest_differences(engine_maps, bare_maps, mappings).c_str());
      const double e = median(ready), b = median(bare_ready);
      const double st = median(start), bst = median(bare_start);
      std::printf("%-6s %11.1f %10.1f %+9.1f %7.3f | %12.1f %10.1f %+9.1f %7.3f | %9.2f %9.2f %7.3f\n",
                  size.c_str(), e, b, e - b, e / b, mb(after), mb(bare_after), mb(after - bare_after),
                  static_cast<double>(after) / bare_after, st, bst, st / bst);
    }
    std::printf("load after: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-memory: %s\n", e.what());
    return 1;
  }
  return 0;
}
