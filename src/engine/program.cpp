// The engine program: the process set-up, the settings argument, and the engine on this machine's parts.
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>

#include "audio/memory_release.h"
#include "audio/mics.h"
#include "audio/whisper_recogniser.h"
#include "engine/command_line.h"
#include "engine/entry.h"
#include "engine/wiring.h"
#include "version/version.h"

namespace quibbet {

int run_engine_program(int argc, char** argv, const std::function<void(EngineParts&)>& adjust) {
  share_one_allocator_arena();  // before any thread starts
#ifndef _WIN32
  // A shell that closes its end of our standard output must not kill us with SIGPIPE: the failed
  // write ends the engine quietly instead (emit). An ignored SIGCHLD inherited from the parent would
  // let the system reap our children before we can read their status.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_DFL);
#endif
  quiet_sound_libraries();
  use_binary_standard_streams();
  const std::vector<std::string> args = program_arguments(argc, argv);
  // Never a settings object, so no settings argument changes meaning.
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("quibbet-engine %s\n", VERSION);
    return 0;
  }
  // The keyboard backend first: every keyboard operation goes through this one object.
  std::unique_ptr<Keyboard> keyboard = Keyboard::Default();
  std::setlocale(LC_ALL, "C.UTF-8");  // our streams carry UTF-8 bytes as they are

  Json settings = Json::object();
  if (!args.empty()) {
    try {
      settings = parse_json_bounded(args[0]);
    } catch (const std::exception&) {
      settings = nullptr;
    }
    if (!settings.is_object()) {
      std::fprintf(stderr, "usage: quibbet-engine ['{\"hotkey\": \"right ctrl\", ...}']  (settings as one JSON object)\n");
      return 2;
    }
  }
  // Finding the GPU may take a child process some 30 ms (the Vulkan check): it starts now, and the
  // start-up's other work runs meanwhile until the model's load asks for its answer.
  start_gpu_checks();
  // The check may hang in a driver for its whole time-out: a shell that goes away meanwhile ends the
  // engine then, as the end of its input does once the engine is ready.
  watch_input_during_gpu_checks(0, [] { ::_exit(0); });
  // Never destroyed: threads may write events until the process ends.
  EventWriter* events = new EventWriter();
  try {
    // Never destroyed: after a failure the process ends at once, whatever the engine's threads are
    // doing (a model loader may be waiting on the local AI server).
    EngineParts parts = production_parts(*keyboard, *events);
    if (adjust) adjust(parts);
    Engine* engine = new Engine(settings, std::move(parts));
    engine->run();
  } catch (const std::exception& e) {
    events->close();  // nothing follows the failure
    std::fprintf(stderr, "quibbet-engine: could not start: %s\n", e.what());
    ::_exit(1);
  }
}

}  // namespace quibbet
