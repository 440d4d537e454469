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

// Streams open in this process, counted by the recorder around Pa_OpenStream / Pa_CloseStream. The
// caller holds lock().
void stream_opened();
void stream_closed();

// Once PortAudio has its device list and no stream is open, the host API's plug-ins and their
// libraries are no longer needed: ALSA's device search opens every device its configuration names
// (loading each plug-in, some with dozens of libraries) and would keep them loaded for the life of
// the process. This lets them go; the device list PortAudio copied stays as it is, and opening a
// stream loads only that device's plug-in again. Does nothing while a stream is open (ALSA's
// plug-ins must not be unloaded under an open device) or before PortAudio is initialised. The
// caller holds lock().
void release_idle_plugins();

// The platform's part of release_idle_plugins (pa_support_x11.cpp and its siblings): frees what the
// host API keeps from its device search. The caller holds lock() and no stream is open.
void release_host_plugins();

// PortAudio's text for an error, with the host API's own text when PortAudio has only
// "Unanticipated host error" to say.
std::string error_text(PaError error);

}  // namespace quibbet::pa_support
