/*
 * Builds a test hub by running quibbet-fake-model twice, once for the speech model and once for
 * the loudness voice-activity model, and throws if either run fails.
 */
#include "engine/fake_hub.h"

#include <stdexcept>

#include "engine/engine_process.h"

namespace quibbet::testing {

void hub_with_loudness_vad(const std::filesystem::path& hub, const std::filesystem::path& dir,
                           const std::vector<std::string>& options, const std::string& name) {
  std::filesystem::create_directories(hub);
  const std::string fake = build_dir() + "/quibbet-fake-model";
  // A hub at /tmp/hub with name "tiny" writes hub-tiny.bin and hub-tiny-loudness.bin into dir.
  const std::string stem = hub.filename().string() + "-" + name;
  std::vector<std::string> speech{fake};
  speech.insert(speech.end(), options.begin(), options.end());
  speech.insert(speech.end(), {"--cache", hub.string(), "--as", name, (dir / (stem + ".bin")).string()});
  const std::vector<std::string> vad{fake, "--vad", "loudness", "--cache", hub.string(), "--as", "vad",
                                     (dir / (stem + "-loudness.bin")).string()};
  for (const auto& argv : {speech, vad}) {
    ChildProcess p(argv);
    // A run that is still going after 120 s gives nullopt, which is not 0, so it also throws; the
    // destructor then kills it.
    if (p.wait_exit(120) != 0) throw std::runtime_error("quibbet-fake-model failed: " + p.err());
  }
}

}  // namespace quibbet::testing
