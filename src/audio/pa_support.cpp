#include "audio/pa_support.h"

#ifdef __linux__
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#endif

#include "audio/mics.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUIBBET_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIBBET_LEAK_CHECKER 1
#endif
#endif
#ifdef QUIBBET_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace quibbet {

#ifdef __linux__
namespace {

// ALSA's error handler type: snd_lib_error_handler_t.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}
void jack_quiet(const char*) {}

}  // namespace
#endif

void quiet_sound_libraries() {
#ifdef __linux__
  // JACK would try to start a server when PortAudio looks for one.
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  // PortAudio loads these libraries with us; looked up by name so that neither is needed to build.
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  if (auto set = reinterpret_cast<int (*)(AlsaHandler)>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")))
    set(alsa_quiet);
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<void (*)(void (*)(const char*))>(dlsym(RTLD_DEFAULT, name))) set(jack_quiet);
  }
#endif
}

}  // namespace quibbet

namespace quibbet::pa_support {
namespace {
bool pa_initialised = false;  // guarded by lock()
int open_streams = 0;         // guarded by lock()

// Blocks allocated on this thread while one lives are never reported by the leak checker (in builds
// that have one).
struct LeakCheckPause {
#ifdef QUIBBET_LEAK_CHECKER
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
#endif
};
}  // namespace

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string> ensure_initialised() {
  if (pa_initialised) return std::nullopt;
  PaError err;
  {
    // ALSA's device search loads every plug-in its configuration names, and libraries of theirs
    // allocate as they load (those of the a52 plug-in, 12 KB). release_idle_plugins unloads them again,
    // once per process, and then nothing the leak checker can see points at those blocks any more:
    // they were never ours to free.
    [[maybe_unused]] LeakCheckPause pause;
    err = Pa_Initialize();
  }
  if (err != paNoError) return error_text(err);
  pa_initialised = true;
  return std::nullopt;
}

void stream_opened() { ++open_streams; }

void stream_closed() {
  --open_streams;
  release_idle_plugins();
}

void release_idle_plugins() {
  if (pa_initialised && open_streams == 0) release_host_plugins();
}

std::string error_text(PaError error) {
  std::string text = Pa_GetErrorText(error);
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host && host->errorText && *host->errorText) {
      text += ": ";
      text += host->errorText;
    }
  }
  return text;
}

}  // namespace quibbet::pa_support
