// PortAudio set-up shared by the microphone list and the recorder. Internal to quibbet_audio.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <portaudio.h>

namespace quibbet::pa_support {

// Held around every PortAudio call outside the stream callback: PortAudio's initialisation and its
// device and stream calls are not made to be called from several threads at once, and the
// microphone list (main thread) and the recorder (key-hook thread) run concurrently.
std::mutex& lock();

// Initialises PortAudio the first time it succeeds; later calls return at once. PortAudio stays
// initialised until the process ends. The caller holds lock(). Returns PortAudio's error text on
// failure (and tries again on the next call). ALSA's host API prints its device probing to stderr.
std::optional<std::string> ensure_initialised();

// PortAudio's text for an error, with the host API's own text when PortAudio has only
// "Unanticipated host error" to say.
std::string error_text(PaError error);

}  // namespace quibbet::pa_support
