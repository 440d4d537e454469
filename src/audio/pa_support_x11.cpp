// Linux: PortAudio's ALSA host API.
#include <dlfcn.h>

#include "audio/pa_support.h"

namespace quibbet::pa_support {

void release_host_plugins() {
  // ALSA keeps its parsed configuration and every plug-in that a device of it opened until
  // snd_config_update_free_global, which PortAudio itself calls only in Pa_Terminate; the next
  // device opened reads the configuration again. Looked up by name, as PortAudio loads ALSA for us.
  using FreeGlobal = int (*)();
  static const auto free_global =
      reinterpret_cast<FreeGlobal>(dlsym(RTLD_DEFAULT, "snd_config_update_free_global"));
  if (free_global) free_global();
}

}  // namespace quibbet::pa_support
