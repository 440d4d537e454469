#include "shell/model_choice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "protocol/words.h"

namespace quibbet::shell {

namespace fs = std::filesystem;

namespace {

// Seconds that 5 s of speech took through our recogniser with the CPU back-end on 2 cores, most
// accurate model first (published LibriSpeech word error rates: Parakeet TDT 0.6B v3 1.94 %, Whisper
// small 3.09 %, base 4.16 %, tiny 5.72 %). Whisper: median of 5 runs of bench/recogniser on a quiet
// machine, synthetic models of each size's real shape, beam 5. Parakeet: bench/parakeet on a quiet
// machine (a random f16 model of the published shape taking turns with Whisper tiny, base and small,
// medians of 5 rounds, two runs) took 1.20 and 1.26 s, while the Whisper models took 3-20 % longer
// than their figures here; its time relative to each of them in the same run, times that model's
// figure here, gives 1.00 to 1.22 s, the median of the six 1.15 s.
// Only measured models are here; the smallest is the choice when none keeps up.
struct Measured {
  std::string_view model;
  double seconds_on_2_cores;
};
constexpr Measured MEASURED[] = {
    {protocol::parakeet::MODEL, 1.15}, {"small", 5.29}, {"base", 1.57}, {"tiny", 0.72}};
constexpr double WAIT_SECONDS = 1.2;  // "about a second"

}  // namespace

MachineFacts this_machine() {
  MachineFacts facts;
  facts.threads = std::max(1u, std::thread::hardware_concurrency());
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {  // the first one set decides, as for the C library
      facts.language = locale_language(value);
      break;
    }
  }
  std::error_code ec;
  if (fs::exists("/dev/nvidia0", ec)) facts.gpu = true;
  // Drivers of real GPUs; a render node of a virtual or software device doesn't count.
  static const std::set<std::string> drivers = {"amdgpu", "i915", "xe", "radeon", "nouveau"};
  for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) != 0) continue;
    const fs::path driver = fs::read_symlink(entry.path() / "device" / "driver", ec);
    if (!ec && drivers.count(driver.filename().string())) facts.gpu = true;
  }
  return facts;
}

std::string locale_language(const std::string& locale) {
  size_t end = 0;
  while (end < locale.size() && locale[end] >= 'a' && locale[end] <= 'z') ++end;
  // ISO 639 codes of two or three letters, then the end or a territory, codeset or modifier.
  if (end < 2 || end > 3 || (end < locale.size() && !std::strchr("_.@", locale[end]))) return "";
  return locale.substr(0, end);
}

std::string first_model(const MachineFacts& machine) {
  if (machine.gpu) return "large-v3-turbo";
  const auto& spoken = protocol::parakeet::LANGUAGES;
  const bool parakeet_speaks = std::find(spoken.begin(), spoken.end(), machine.language) != spoken.end();
  // The encoder dominates and scales with cores up to about eight.
  const double speedup = std::min(machine.threads, 8u) / 2.0;
  for (const auto& m : MEASURED) {
    if (m.model == protocol::parakeet::MODEL && !parakeet_speaks) continue;
    if (m.seconds_on_2_cores / speedup <= WAIT_SECONDS) return std::string(m.model);
  }
  return "tiny";
}

}  // namespace quibbet::shell
