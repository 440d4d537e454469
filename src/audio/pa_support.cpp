#include "audio/pa_support.h"

namespace quibbet::pa_support {
namespace {
bool _initialised = false;  // guarded by lock()
}  // namespace

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string> ensure_initialised() {
  if (_initialised) return std::nullopt;
  const PaError err = Pa_Initialize();
  if (err != paNoError) return error_text(err);
  _initialised = true;
  return std::nullopt;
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
