// Dictation from the key press to the pasted text, through the real engine binary on real parts.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e_support.h"

namespace quibbet::testing {
namespace {

using Dictation = EngineE2E;

// What the rules make of the scripted transcript: the filler and the stutter go, the spoken
// correction is resolved.
const char* const FINISHED = "So the meeting is at four.";

OJson parse(const std::string& line) { return OJson::parse(line); }

class DictationTest : public EngineE2E {
 protected:
  size_t record(ChildProcess& engine, size_t from, bool speak = true) {
    tap("Control_R");
    size_t at = expect_event(engine, "status", "recording", from);
    if (speak) pulse_->play_file(speech_wav_); else pulse_->play_silence(1.0);
    tap("Control_R");
    return at;
  }
};

TEST_F(DictationTest, FromTalkKeyToPastedText) {
  TestWindow window({.title = "Notes — draft", .executable = "", .pid = true});
  ASSERT_TRUE(window.wait_active());
  KeyListener heard;
  auto engine = start_engine();
  const size_t begin = engine->lines().size();
  const size_t rec = record(*engine, begin);
  const size_t text_at = expect_event(*engine, "text", "", rec);
  const size_t ready_at = expect_event(*engine, "status", "ready", text_at);
  const auto lines = engine->lines();
  // recording (null), hands-free, transcribing, text, ready; level events in between.
  std::vector<std::string> states;
  for (size_t i = begin; i <= ready_at; ++i) {
    const OJson e = parse(lines[i]);
    if (e["type"] == "status") states.push_back(e["state"].get<std::string>() + "/" + e.value("detail", OJson()).dump());
  }
  EXPECT_EQ(states, (std::vector<std::string>{"recording/null", "recording/\"hands-free\"", "transcribing/null",
                                              "ready/null"}));
  EXPECT_EQ(lines[ready_at], R"({"type": "status", "state": "ready"})");
  const OJson text = parse(lines[text_at]);
  EXPECT_EQ(text["text"], FINISHED);
  EXPECT_EQ(text["raw"], "Um, so the the meeting is at three, no wait, I mean four.");
  EXPECT_EQ(text["app"], "quibbet-test-window");
  EXPECT_EQ(text["language"], "en");
  const double seconds = text["seconds"].get<double>();
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 30.0);
  // One level event per block of the recording.
  size_t levels = 0;
  for (size_t i = rec; i < text_at; ++i) levels += is_event(lines[i], "level");
  EXPECT_NEAR(static_cast<double>(levels), seconds / 0.032, 1.0);

  heard.clear();
  engine->write_line(R"({"cmd": "paste", "id": 1})");
  expect_event(*engine, "pasted", "", ready_at);
  EXPECT_TRUE(heard.wait_for([](const auto& keys) {
    return describe(keys).find("+Control_L +v -v -Control_L") != std::string::npos;
  })) << describe(heard.keys());
}

TEST_F(DictationTest, QuietRecordingIsNothingHeard) {
  auto engine = start_engine();
  const size_t rec = record(*engine, engine->lines().size(), /*speak=*/false);
  const size_t at = expect_event(*engine, "status", "ready", rec + 1);
  const OJson e = parse(engine->lines()[at]);
  EXPECT_EQ(e["detail"], "nothing heard");
  EXPECT_TRUE(e.contains("mic"));
  EXPECT_TRUE(events_of(engine->lines(), "text").empty());
}

TEST_F(DictationTest, AMicrophoneGoneSinceTheStartIsNamedWithWhatToDo) {
  // The sound server the microphone came from ends after the engine has listed its devices (a
  // headset unplugged, a source removed): the failure names the microphone and the way out.
  auto server = std::make_unique<PulseServer>();
  std::map<std::string, std::string> env(server->env().begin(), server->env().end());
  auto engine = start_engine(R"({"mic": "pulse"})", env);
  server.reset();
  const size_t from = engine->lines().size();
  tap("Control_R");
  const size_t at = expect_event(*engine, "error", "", from);
  const std::string message = parse(engine->lines()[at])["message"];
  EXPECT_TRUE(message.starts_with(R"(Microphone failed: "pulse" is not available ()")) << message;
  EXPECT_TRUE(message.ends_with(R"(). Choose another microphone in the settings ("mic") or plug it in.)")) << message;
  for (size_t i = from; i < engine->lines().size(); ++i)
    EXPECT_FALSE(is_event(engine->lines()[i], "status", "recording")) << engine->lines()[i];
}

TEST_F(DictationTest, EscAndShortcutsThrowTheRecordingAway) {
  auto engine = start_engine();
  tap("Control_R");
  size_t at = expect_event(*engine, "status", "recording");
  tap("Escape");
  at = expect_event(*engine, "status", "ready", at);
  EXPECT_EQ(parse(engine->lines()[at])["detail"], "cancelled");

  key_down("Control_R");
  at = expect_event(*engine, "status", "recording", at);
  tap("c");
  at = expect_event(*engine, "status", "ready", at);
  EXPECT_EQ(parse(engine->lines()[at])["detail"], "shortcut");
  key_up("Control_R");
  engine->write_line(R"({"cmd": "paste", "id": "after"})");
  const size_t pasted = expect_event(*engine, "pasted", "", at);
  for (size_t i = at + 1; i < pasted; ++i) EXPECT_TRUE(is_event(engine->lines()[i], "level")) << engine->lines()[i];
}

TEST_F(DictationTest, CommandModeRewritesTheSelectionThroughTheLocalAi) {
  start_lmstudio();
  script_chat("Hello, dear world.");
  TestWindow window({.title = "Doc", .executable = "", .pid = true});
  ASSERT_TRUE(window.wait_active());
  KeyListener heard;
  auto engine = start_engine(R"({"ai": "light", "chinese": "simplified"})");
  size_t at = expect_event(*engine, "ai", "", 0, 120);
  // ready true arrives after the stand-in "loaded" the light model
  auto ready = engine->wait_line([](const std::string& l) { return l == R"({"type": "ai", "ready": true})"; }, 120);
  ASSERT_TRUE(ready) << ::testing::PrintToString(engine->lines()) << engine->err();
  EXPECT_EQ(engine->lines()[0], R"({"type": "ai", "ready": false})");

  key_down("Shift_L");
  tap("Control_R");
  key_up("Shift_L");
  at = expect_event(*engine, "status", "recording", *ready);
  EXPECT_EQ(parse(engine->lines()[at])["detail"], "command");
  pulse_->play_file(speech_wav_);
  tap("Control_R");
  at = expect_event(*engine, "command", "", at);
  const OJson command = parse(engine->lines()[at]);
  EXPECT_EQ(command["language"], "en");
  heard.clear();
  engine->write_line(R"({"cmd": "copy"})");
  at = expect_event(*engine, "copied", "", at);
  EXPECT_TRUE(heard.wait_for([](const auto& keys) { return describe(keys).find("+c -c") != std::string::npos; }));
  EXPECT_TRUE(events_of(engine->lines(), "text").empty());
  engine->write_line(OJson{{"cmd", "rewrite"}, {"instruction", command["instruction"]}, {"selection", "hello"},
                           {"language", "en"}}.dump());
  at = expect_event(*engine, "text", "", at);
  const OJson text = parse(engine->lines()[at]);
  EXPECT_EQ(text["mode"], "command");
  EXPECT_EQ(text["seconds"], 0);
  EXPECT_EQ(text["text"], "Hello, dear world.");
  EXPECT_EQ(text["raw"], command["instruction"]);
  expect_event(*engine, "status", "ready", at);
}

TEST_F(DictationTest, LightTierPolishesTheDictationThroughTheLocalAi) {
  start_lmstudio();
  // Every chat request gets this answer, wrapped as small models like to wrap theirs.
  script_chat("<dictation>\n\"So, the meeting is at 4.\"\n</dictation>");
  auto engine = start_engine(R"({"ai": "light"})");
  auto ready = engine->wait_line([](const std::string& l) { return l == R"({"type": "ai", "ready": true})"; }, 120);
  ASSERT_TRUE(ready) << ::testing::PrintToString(engine->lines()) << engine->err();
  const size_t rec = record(*engine, *ready);
  const size_t text_at = expect_event(*engine, "text", "", rec);
  const OJson text = parse(engine->lines()[text_at]);
  EXPECT_EQ(text["text"], "So, the meeting is at 4.");
  EXPECT_EQ(text["raw"], "Um, so the the meeting is at three, no wait, I mean four.");
}

// The HTTP library, the TLS, Kerberos and LDAP libraries it brings and OpenSSL's libcrypto (also the
// downloads' digests), as a process maps them: the files of its /proc/PID/maps whose names begin so.
std::vector<std::string> http_libraries_mapped(pid_t pid) {
  static const char* const prefixes[] = {"libcurl", "libssl", "libcrypto", "libgnutls", "libldap",
                                         "libgssapi_krb5", "libkrb5", "libnghttp2", "libssh2", "librtmp"};
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = std::filesystem::path(line.substr(slash)).filename().string();
    for (const char* prefix : prefixes)
      if (name.starts_with(prefix) && std::find(found.begin(), found.end(), name) == found.end())
        found.push_back(name);
  }
  return found;
}

TEST_F(DictationTest, TheHttpLibraryIsLoadedOnlyWhenTheLocalAiAnswers) {
  // AI off and no server at the AI's port: the start-up check for a model left loaded finds nothing
  // listening without HTTP, and a dictation needs none; the models are on disk, so nothing is
  // downloaded or checked either.
  {
    auto engine = start_engine();
    const size_t rec = record(*engine, engine->lines().size());
    expect_event(*engine, "status", "ready", expect_event(*engine, "text", "", rec));
    EXPECT_EQ(http_libraries_mapped(engine->pid()), std::vector<std::string>{});
    engine->write_line(R"({"cmd": "quit"})");
    engine->wait_exit(10);
  }
  // The light tier with the stand-in server: the same engine loads the library when it is needed, and
  // the dictation is polished through it (which also shows the check above looks at the right names).
  start_lmstudio();
  script_chat("So, the meeting is at 4.");
  auto engine = start_engine(R"({"ai": "light"})");
  auto ready = engine->wait_line([](const std::string& l) { return l == R"({"type": "ai", "ready": true})"; }, 120);
  ASSERT_TRUE(ready) << ::testing::PrintToString(engine->lines()) << engine->err();
  const size_t rec = record(*engine, *ready);
  const size_t text_at = expect_event(*engine, "text", "", rec);
  EXPECT_EQ(parse(engine->lines()[text_at])["text"], "So, the meeting is at 4.");
  const auto mapped = http_libraries_mapped(engine->pid());
  EXPECT_TRUE(std::any_of(mapped.begin(), mapped.end(), [](const std::string& n) { return n.starts_with("libcurl"); }))
      << ::testing::PrintToString(mapped);
}

TEST_F(DictationTest, KeyCaptureSetsANewTalkKey) {
  auto engine = start_engine();
  const size_t before = engine->lines().size();
  engine->write_line(R"({"cmd": "capture-key"})");
  // Commands run in order: once this one is answered, the capture runs.
  engine->write_line(R"({"cmd": "config"})");
  const size_t answered = expect_event(*engine, "mics", "", before);
  key_down("Alt_R");
  key_up("Alt_R");
  size_t at = expect_event(*engine, "config", "", answered + 1);
  const OJson config = parse(engine->lines()[at]);
  EXPECT_EQ(config["hotkey"], "right alt");
  tap("Alt_R");
  expect_event(*engine, "status", "recording", at);
}

struct Footprint {
  int threads = 0, fds = 0;
  long rss_kb = 0;
};

Footprint footprint(pid_t pid) {
  int threads = 0, fds = 0;
  const std::string base = "/proc/" + std::to_string(pid);
  for (const auto& [folder, count] : {std::pair<std::string, int*>{base + "/task", &threads}, {base + "/fd", &fds}}) {
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) *count += e->d_name[0] != '.';
      closedir(d);
    }
  }
  return {threads, fds, resident_kb(pid)};
}

TEST_F(DictationTest, ManyDictationsLeaveNothingBehind) {
  auto engine = start_engine();
  size_t at = engine->lines().size();
  Footprint first, second;
  // Each dictation costs a real recording and a beam-5 transcription (seconds on two shared cores);
  // QUIBBET_E2E_DICTATIONS runs the long version (50 by hand).
  const char* wanted = std::getenv("QUIBBET_E2E_DICTATIONS");
  const int count = wanted ? std::max(2, std::atoi(wanted)) : 6;
  for (int i = 0; i < count; ++i) {
    tap("Control_R");
    at = expect_event(*engine, "status", "recording", at);
    pulse_->play_silence(0.2);
    pulse_->play_file(speech_wav_);
    tap("Control_R");
    at = expect_event(*engine, "text", "", at);
    at = expect_event(*engine, "status", "ready", at);
    // The first dictation allocates what every later one reuses (beam-search state, audio buffers),
    // so memory is compared from the second on.
    if (i == 0) first = footprint(engine->pid());
    if (i == 1) second = footprint(engine->pid());
  }
  const auto last = footprint(engine->pid());
  EXPECT_LE(last.threads, first.threads) << "threads";
  EXPECT_LE(last.fds, first.fds) << "file descriptors";
  // Measured here: under 1 MB of growth over 48 dictations, most of it in one step. What this sees is
  // growth of a megabyte or so per dictation (a transcription state, a copy of the model's buffers):
  // a kept recording of this test (about 100 kB) lands in space freed by earlier ones and does not
  // move the resident size at all over 30 dictations (memory lost outright is the sanitizer build's).
  EXPECT_LE(last.rss_kb - second.rss_kb, 1536 + 32 * count) << "kB of memory kept by " << count - 2 << " dictations";
}

TEST_F(DictationTest, SlowShellLosesNoLevelAndNoDictation) {
  auto engine = start_engine();
  size_t at = engine->lines().size();
  tap("Control_R");
  at = expect_event(*engine, "status", "recording", at);
  engine->pause_reading(true);
  for (int i = 0; i < 5; ++i) pulse_->play_file(speech_wav_);  // about 5 s of speech, nothing read
  engine->pause_reading(false);
  tap("Control_R");
  const size_t text_at = expect_event(*engine, "text", "", at);
  const auto lines = engine->lines();
  size_t levels = 0;
  for (size_t i = at; i < text_at; ++i) levels += is_event(lines[i], "level");
  const double seconds = parse(lines[text_at])["seconds"].get<double>();
  EXPECT_NEAR(static_cast<double>(levels), seconds / 0.032, 1.0);
}

}  // namespace
}  // namespace quibbet::testing
