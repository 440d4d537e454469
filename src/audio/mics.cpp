/*
 * Lists PortAudio's input devices, filters them down to the microphones on offer and picks the one
 * a recording uses. list_mics holds the PortAudio support lock while it initialises, reads every
 * device into DeviceInfo and passes them to keep_mics; survey_mics then adds the names and
 * pick_mic's choice.
 */
#include "audio/mics.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "audio/pa_support.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

// VIRTUAL_MIC: every alternative is a plain phrase, so a case-insensitive substring search is the
// whole match.
constexpr std::array<std::string_view, 7> VIRTUAL_MIC = {
    "virtual", "steam streaming", "todesk", "vb-audio", "cable output", "voicemeeter", "nvidia broadcast",
};

}  // namespace

bool is_virtual_mic(std::string_view name) {
  // The phrases are all lower-case, so lowering the name once makes the search ignore letter case.
  const std::string lower = ascii_lower(name);
  return std::any_of(VIRTUAL_MIC.begin(), VIRTUAL_MIC.end(),
                     [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

std::vector<Mic> keep_mics(const std::vector<DeviceInfo>& devices) {
  std::vector<Mic> kept;
  for (const DeviceInfo& d : devices) {
    if (d.input_channels < 1 || d.host_api != 0) continue;
    if (ascii_lower(d.name).find("sound mapper") != std::string::npos) continue;
    kept.push_back(Mic{d.index, d.name});
  }
  return kept;
}

Mic pick_mic(std::string_view want, const MicList& devices) {
  const std::vector<Mic>& mics = devices.mics;
  if (!want.empty()) {
    for (const Mic& m : mics)
      if (m.name == want) return m;
  }
  // This tests whether a default exists, not its value, so a default at index 0 still counts.
  if (devices.default_input) {
    for (const Mic& m : mics)
      if (m.index == devices.default_input && !is_virtual_mic(m.name)) return m;
  }
  for (const Mic& m : mics)
    if (!is_virtual_mic(m.name)) return m;
  // Every entry is virtual here, so the first is taken anyway.
  if (!mics.empty()) return mics.front();
  return Mic{std::nullopt, "default mic"};
}

MicList list_mics() {
  std::lock_guard guard(pa_support::lock());
  MicList out;
  // On failure, mics stays empty and default_input unset.
  if (auto failure = pa_support::ensure_initialised()) {
    out.failure = std::move(failure);
    return out;
  }
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) {
    out.failure = pa_support::error_text(count);
    return out;
  }
  std::vector<DeviceInfo> devices;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info) continue;
    // A device keeps its own PortAudio index i even when an earlier one was skipped, so a Mic's
    // index always opens that device.
    devices.push_back(DeviceInfo{i, info->name ? info->name : "", info->hostApi, info->maxInputChannels});
  }
  out.mics = keep_mics(devices);
  const PaDeviceIndex def = Pa_GetDefaultInputDevice();
  if (def != paNoDevice) out.default_input = def;
  // Runs only when listing succeeds; the failure returns above skip it.
  pa_support::release_idle_plugins();
  return out;
}

MicSurvey survey_mics(std::string_view want) {
  MicList listed = list_mics();
  MicSurvey report;
  if (listed.failure) {
    report.failure = std::move(listed.failure);
    return report;
  }
  for (const Mic& m : listed.mics) report.names.push_back(m.name);
  report.current = pick_mic(want, listed);
  return report;
}

}  // namespace quibbet
