#include "shell/model_choice.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

namespace quibbet::shell {

namespace fs = std::filesystem;

namespace {

// Seconds that 5 s of speech took through our recogniser with the CPU back-end on 2 cores (median of 5
// runs of bench/recogniser on a quiet machine, synthetic models of each size's real shape, beam 5),
// largest model first. Only measured models are here; the smallest is the choice when none keeps up.
struct Measured {
  const char* model;
  double seconds_on_2_cores;
};
constexpr Measured MEASURED[] = {{"small", 5.29}, {"base", 1.57}, {"tiny", 0.72}};
constexpr double WAIT_SECONDS = 1.2;  // "about a second"

}  // namespace

MachineFacts this_machine() {
  MachineFacts facts;
  facts.threads = std::max(1u, std::thread::hardware_concurrency());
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

std::string first_model(const MachineFacts& machine) {
  if (machine.gpu) return "large-v3-turbo";
  // The encoder dominates and scales with cores up to about eight.
  const double speedup = std::min(machine.threads, 8u) / 2.0;
  for (const auto& m : MEASURED) {
    if (m.seconds_on_2_cores / speedup <= WAIT_SECONDS) return m.model;
  }
  return "tiny";
}

}  // namespace quibbet::shell
