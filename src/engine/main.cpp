// quibbet-engine: the dictation engine, run as a child process of the desktop shell.
#include <clocale>
#include <cstdio>
#include <exception>

#include "engine/entry.h"
#include "engine/wiring.h"

int main(int argc, char** argv) {
  using namespace quibbet;
  use_binary_standard_streams();
  const std::vector<std::string> args = program_arguments(argc, argv);
  // The keyboard backend first: every keyboard operation goes through this one object.
  std::unique_ptr<Keyboard> keyboard = Keyboard::Default();
  std::setlocale(LC_ALL, "C.UTF-8");  // our streams carry UTF-8 bytes as they are

  Json settings = Json::object();
  if (!args.empty()) {
    try {
      settings = Json::parse(args[0]);
    } catch (const std::exception&) {
      settings = nullptr;
    }
    if (!settings.is_object()) {
      std::fprintf(stderr, "usage: quibbet-engine ['{\"hotkey\": \"right ctrl\", ...}']  (settings as one JSON object)\n");
      return 2;
    }
  }
  try {
    Engine engine(settings, production_parts(*keyboard));
    engine.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibbet-engine: could not start: %s\n", e.what());
    return 1;
  }
}
