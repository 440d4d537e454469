// The speech model that the first settings file names: one this machine can run while a person waits.
#pragma once

#include <string>

namespace quibbet::shell {

struct MachineFacts {
  bool gpu = false;      // a GPU that the recogniser can use
  unsigned threads = 1;  // hardware threads for the CPU back-end
  // The user's language as a two-letter code ("de" for a de_AT.UTF-8 locale); empty when the locale
  // names none ("C", "POSIX" or unset).
  std::string language;
};

// What this machine has: an NVIDIA device node, or a render node of a GPU driver that Vulkan serves;
// the language of the locale that names the messages' language (LC_ALL, else LC_MESSAGES, else LANG).
MachineFacts this_machine();

// The language code of a locale name: "pt" for "pt_BR.UTF-8", "de" for "de@euro"; empty for "C",
// "POSIX", "C.UTF-8" or anything else that is not a language.
std::string locale_language(const std::string& locale);

// "large-v3-turbo" with a GPU; on the CPU, the most accurate measured model whose transcription of 5 s
// of speech should take about a second or less with this many threads (scaled from figures measured
// on a 2-core machine, see the README), else "tiny". The first settings file lets the engine detect
// the language among all, so Parakeet (the most accurate when it keeps up) is picked only for a user
// whose language it speaks; an unknown language keeps to Whisper, which speaks them all.
std::string first_model(const MachineFacts& machine);

}  // namespace quibbet::shell
