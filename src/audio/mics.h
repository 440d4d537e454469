// Microphones: which input devices are offered, and which one a recording uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// Keeps the sound libraries beneath PortAudio (ALSA and JACK on Linux) from printing their own
// messages on standard error while PortAudio probes devices, and JACK from starting a server of its
// own. Our own messages are untouched. Call once at start-up, before other threads run.
void quiet_sound_libraries();

// One input device as PortAudio describes it.
struct DeviceInfo {
  int index = 0;  // position in PortAudio's device list
  std::string name;
  int host_api = 0;
  int input_channels = 0;
};

// A microphone: a device index and its name. No index means PortAudio's default input device.
struct Mic {
  std::optional<int> index;
  std::string name;
  bool operator==(const Mic&) const = default;
};

// The microphones on offer and PortAudio's default input device (none when it has no default).
struct MicList {
  std::vector<Mic> mics;
  std::optional<int> default_input;
  std::optional<std::string> failure;  // PortAudio's text when the devices could not be read
};

// Names of virtual microphones (screen-streaming and routing tools): matched case-insensitively
// anywhere in a device name.
bool is_virtual_mic(std::string_view name);

// The devices that are offered as microphones, in index order: at least one input channel, the
// first host API (index 0: ALSA on Linux, MME on Windows, Core Audio on macOS), and no "sound
// mapper" in the name in any letter case. Devices with the same name are all kept. Pure.
std::vector<Mic> keep_mics(const std::vector<DeviceInfo>& devices);

// The microphone a recording uses for the wanted name ("" for no preference). The first rule that
// applies: an entry named exactly `want`; the default input device when listed and not virtual;
// the first entry that is not virtual; the first entry; otherwise no index with the name
// "default mic". Pure.
Mic pick_mic(std::string_view want, const MicList& devices);

// Reads PortAudio's devices, initialising PortAudio on first use; on failure, an empty list with
// PortAudio's error text. PortAudio reads the devices once, when it initialises: devices that appear
// later are not seen. Any thread; PortAudio calls are serialised internally.
MicList list_mics();

// The microphones on offer and the one the next recording uses: what the shell is told, and what
// start gets.
struct MicSurvey {
  std::vector<std::string> names;      // the listed microphones, in order
  Mic current;                         // pick_mic for the wanted name
  std::optional<std::string> failure;  // PortAudio's text when the devices could not be listed; then
                                       // names is empty and current means nothing
};

// Lists the microphones and picks the one for `want`. Any thread.
MicSurvey survey_mics(std::string_view want);

}  // namespace quibbet
