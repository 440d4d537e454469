// The command loop from the bytes the shell writes to the event lines the engine writes back: one
// engine, started up on fakes (keyboard, recogniser, local AI) and the real text pipeline, reads
// the input as its standard input. Besides "no crash, no hang", every event must be one line of
// valid UTF-8 holding a JSON object whose first member is "type".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "fakes/engine_fakes.h"
#include "fakes/engine_probe.h"
#include "fakes/fake_keyboard.h"
#include "text/utf8.h"

namespace {

using namespace quibbet;

[[noreturn]] void fail(const char* why, const std::string& line) {
  std::fprintf(stderr, "%s: %.300s\n", why, line.c_str());
  std::abort();
}

void check(const std::string& line) {
  if (line.empty() || line.back() != '\n') fail("an event without its newline", line);
  const std::string body = line.substr(0, line.size() - 1);
  if (body.find('\n') != std::string::npos) fail("an event over several lines", line);
  if (!is_valid_utf8(body)) fail("an event that is not UTF-8", line);
  const Json event = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!event.is_object() || event.empty() || event.begin().key() != "type" || !event.begin()->is_string())
    fail("an event that is not an object led by \"type\"", line);
}

// A keyboard that knows the usual names and keeps nothing (a long run must not grow).
class QuietKeyboard : public Keyboard {
 public:
  void hook(Callback) override {}
  void send(const std::string&) override {}
  bool is_pressed(const std::string&) override { return false; }
  void key_to_scan_codes(const std::string& name) override {
    if (!testing::FakeKeyboard::known(name)) throw InvalidKeyName(name);
  }
};

// A local AI that is always there and keeps nothing.
class QuietAi : public AiPort {
 public:
  Status ensure_model(const ModelRequest&, const Progress& progress) override {
    progress("loading");
    return Status::ok();
  }
  bool loaded(const std::string&) override { return true; }
  void unload(const std::string&) override {}
  std::optional<std::string> polish(const std::string& text, const std::string&, const std::string&,
                                    const std::vector<std::string>&) override {
    return text;
  }
  std::optional<std::string> fix(const std::string& text) override { return text; }
  std::optional<std::string> rewrite(const std::string& instruction, const std::string& selection) override {
    return instruction + selection;
  }
};

struct Exited {};

Engine& engine() {
  static QuietKeyboard keyboard;
  static std::atomic<double> now{1000.0};
  static EventWriter events(check);
  static Engine* e = [] {
    EngineParts parts;
    parts.keyboard = &keyboard;
    parts.events = &events;
    parts.is_language = testing::test_language;
    parts.load_speech = [](const std::string&, const auto&, const auto&) {
      LoadedSpeech l;
      l.model = std::make_unique<testing::FakeSpeech>();
      l.device = "cpu";
      return l;
    };
    parts.ai = std::make_shared<QuietAi>();
    parts.clock = [] { return now.load(); };
    parts.sleep = [](double s) { now = now + s; };
    parts.exit = [](int) { throw Exited{}; };
    auto* engine = new Engine(Json::object(), std::move(parts));
    engine->start_up();
    return engine;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine& e = engine();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    e.command_loop(in);  // ends by "quit" or at the end of the input, as the process would
  } catch (const Exited&) {
  }
  // Let the jobs and model loaders that the input started finish, so a failure belongs to its input.
  while (EngineProbe{e}.pending() > 0 || !EngineProbe{e}.loaders_idle()) std::this_thread::yield();
  return 0;
}
