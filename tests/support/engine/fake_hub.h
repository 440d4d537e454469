// A Hugging Face cache folder for engine tests: synthetic models filed under the names the engine
// asks for, written by quibbet-fake-model.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quibbet::testing {

// Makes `hub` and files in it a speech model named `name` (quibbet-fake-model's `options` say which:
// "--size tiny --text ...", "--parakeet --text ...") and the voice-activity model that hears speech
// where the audio is loud, so that the pauses of real speech are real pauses. The files are first
// written into `dir`, named after the hub's folder and `name`. Throws with the helper's message when it fails.
void hub_with_loudness_vad(const std::filesystem::path& hub, const std::filesystem::path& dir,
                           const std::vector<std::string>& options, const std::string& name);

}  // namespace quibbet::testing
