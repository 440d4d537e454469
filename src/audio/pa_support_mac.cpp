// Here PortAudio's host APIs load no plug-ins of their own for the device search: nothing to free.
#include "audio/pa_support.h"

namespace quibbet::pa_support {

void release_host_plugins() {}

}  // namespace quibbet::pa_support
