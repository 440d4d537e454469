// The shell program `quibbet` end to end: the real engine as its child, real applications to paste into
// (a GTK text window, xterm), an independent clipboard owner and reader (xclip), a PulseAudio null sink
// with espeak-ng speech as the microphone, and the LM Studio stand-in for command mode.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "../e2e/e2e_support.h"
#include "keys/foreground.h"
#include "process/read_file.h"

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;

// A PNG of random pixels: large enough that both owners hand it over in INCR chunks.
std::string random_png(int side) {
  // A fixed seed makes the pixels, and so the PNG bytes, the same on every run; a row starts with
  // a zero byte, PNG's filter type for none, followed by three bytes for each pixel. With side 300
  // that is 300 × (1 + 900) = 270,300 bytes.
  std::mt19937 random(7);
  std::string raw;
  for (int y = 0; y < side; ++y) {
    raw += '\0';
    for (int x = 0; x < side * 3; ++x) raw += static_cast<char>(random());
  }
  // Stored (uncompressed) deflate blocks inside a zlib stream, so no compressor is needed.
  std::string z = "\x78\x01";
  // The Adler-32 checksum of the uncompressed bytes, which a zlib stream ends with, computed
  // alongside rather than by a library.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored deflate block carries at most 65,535 bytes, so 270,300 bytes become four full blocks
  // and a last one of 8,160.
  for (size_t at = 0; at < raw.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    // The block header byte marks only the last block as final; the length follows in
    // little-endian order, then its one's complement, as stored blocks require.
    z += static_cast<char>(at + n == raw.size() ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
  }
  const uint32_t adler = (b << 16) | a;
  // The checksum goes after the deflate data with its high byte first, unlike the block lengths.
  for (int s = 24; s >= 0; s -= 8) z += static_cast<char>((adler >> s) & 0xFF);

  // The CRC-32 that every PNG chunk carries over its type and data; the mask from 0 - (c & 1) is
  // all ones only when the low bit is set, so the polynomial is applied without a branch.
  auto crc32 = [](const std::string& data) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char ch : data) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) {
    std::string s;
    for (int i = 24; i >= 0; i -= 8) s += static_cast<char>((v >> i) & 0xFF);
    return s;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    // A chunk is its data length, its type, the data and the CRC, with the lengths and CRC
    // big-endian.
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  std::string header = be32(side) + be32(side) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

// Adds to the engine fixture a settings file under the test's own home, a shell started with
// --trace, and helpers that read the "engine> " and "shell> " lines of that trace.
class ShellE2E : public EngineE2E {
 protected:
  fs::path config_dir() {
    // Called for its side effect: the home folder must exist before the config path under it is
    // used.
    engine_env();  // makes this test's home folder
    return home_ / "config";
  }
  fs::path settings_file() { return config_dir() / "quibbet" / "settings.json"; }

  void write_settings(const std::string& json) {
    fs::create_directories(settings_file().parent_path());
    // Written to a temporary file and renamed over the settings, so the shell's watch never reads
    // a half-written file and sees the same replace-by-rename that editors do.
    const fs::path temporary = settings_file().string() + ".tmp";
    std::ofstream(temporary) << json;
    fs::rename(temporary, settings_file());
  }

  // Starts the shell (which starts the engine) and waits until the engine is ready.
  std::unique_ptr<ChildProcess> start_shell(const std::string& settings = R"({"model": "tiny"})",
                                            bool wait_ready = true, std::map<std::string, std::string> more_env = {}) {
    auto env = engine_env();
    env["XDG_CONFIG_HOME"] = config_dir().string();
    for (auto& [k, v] : more_env) env[k] = v;
    // An empty settings text writes nothing, so a test can start the shell with a file it wrote
    // itself or with none at all.
    if (!settings.empty()) write_settings(settings);
    auto shell = std::make_unique<ChildProcess>(std::vector<std::string>{build_dir() + "/quibbet", "--trace"}, env);
    if (wait_ready) {
      // Ready is recognised by the start of the engine's status line; the wait allows 120 s for
      // the engine to load.
      auto ready = shell->wait_line([](const std::string& l) { return l.rfind(R"(engine> {"type": "status", "state": "ready", "detail")", 0) == 0; }, 120);
      if (!ready) ADD_FAILURE() << "no ready: " << ::testing::PrintToString(shell->lines()) << shell->err();
    }
    return shell;
  }

  // The events and commands that the shell's trace shows, parsed.
  static std::vector<OJson> traced(ChildProcess& shell, const std::string& prefix, const std::string& key,
                                   const std::string& value) {
    std::vector<OJson> found;
    // Only lines with the prefix are parsed, and of those only the ones whose key holds the given
    // value are kept; value(key, "") skips lines lacking the key.
    for (const auto& line : shell.lines()) {
      if (line.rfind(prefix, 0) != 0) continue;
      OJson j = OJson::parse(line.substr(prefix.size()));
      if (j.value(key, "") == value) found.push_back(j);
    }
    return found;
  }
  static size_t wait_traced(ChildProcess& shell, const std::string& prefix, const std::string& key,
                            const std::string& value, double seconds = 180, size_t from = 0) {
    // Returns the index of the first matching line at or after from, so a caller can pass an
    // earlier index to skip events from before a change it made.
    auto at = shell.wait_line([&](const std::string& l) {
      if (l.rfind(prefix, 0) != 0) return false;
      return OJson::parse(l.substr(prefix.size())).value(key, "") == value;
    }, seconds, from);
    if (!at) {
      ADD_FAILURE() << "no " << prefix << key << "=" << value << ": " << ::testing::PrintToString(shell.lines());
      return shell.lines().size();
    }
    return *at;
  }

  // Records the scripted speech with the talk key (Shift held for a command).
  void dictate(ChildProcess& shell, bool command = false) {
    // Remembered before the key taps so that the wait below matches this recording, not an earlier
    // one.
    const size_t from = shell.lines().size();
    if (command) key_down("Shift_L");
    tap("Control_R");
    if (command) key_up("Shift_L");
    // The speech is played only once the engine reports recording, so its start is not lost; the
    // second tap stops the recording.
    shell.wait_line([](const std::string& l) { return l.rfind(R"(engine> {"type": "status", "state": "recording")", 0) == 0; }, 10, from);
    pulse_->play_file(speech_wav_);
    tap("Control_R");
  }

  static std::string xclip_out(const std::string& target) {
    // Each line of xclip's output is joined with a newline, so text stored with a trailing newline
    // reads back exactly as it was written.
    ChildProcess xclip({"/usr/bin/xclip", "-selection", "clipboard", "-t", target, "-o"});
    xclip.wait_exit(10);
    std::string out;
    for (const auto& line : xclip.lines()) out += line + "\n";
    return out;
  }
};

TEST_F(ShellE2E, DictationLandsInATextWindowAndTheClipboardImageComesBack) {
  const fs::path image = dir_ / "picture.png";
  const std::string png = random_png(300);
  std::ofstream(image, std::ios::binary) << png;
  // With -quiet xclip stays in the foreground as the clipboard owner until it is replaced; the
  // wait below confirms it offers image/png before the shell starts.
  ChildProcess owner({"/usr/bin/xclip", "-selection", "clipboard", "-t", "image/png", "-i", image.string(), "-quiet"});
  ASSERT_TRUE(wait_until([] { return xclip_out("TARGETS").find("image/png") != std::string::npos; }));

  auto window = open_text_window();
  auto shell = start_shell();
  dictate(*shell);
  const size_t text_at = wait_traced(*shell, "engine> ", "type", "text");
  // Eight characters skip the "engine> " prefix before the JSON.
  const std::string text = OJson::parse(shell->lines()[text_at].substr(8))["text"];
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(wait_until([&] { return window_text(*window) == text; })) << window_text(*window);

  // The shell gives the image back once the window has read the text, every byte of it.
  const fs::path back = dir_ / "back.png";
  EXPECT_TRUE(wait_until([&] { return xclip_out("TARGETS").find("image/png") != std::string::npos; }, 10s));
  // Read through a shell redirect so the binary image goes to a file byte for byte instead of
  // through the line-split output.
  ChildProcess reader({"/bin/sh", "-c", "xclip -selection clipboard -t image/png -o > \"$0\"", back.string()});
  ASSERT_EQ(reader.wait_exit(20), 0) << reader.err();
  const std::string got = read_file(back);
  EXPECT_EQ(got.size(), png.size());
  // Compared with == so that a mismatch does not print both images.
  EXPECT_TRUE(got == png);
  EXPECT_EQ(window_text(*window), text);  // the restored image was not pasted as well
}

// Terminals keep Ctrl+V for their programs: xterm pastes PRIMARY with Shift+Insert, st (as most
// others) the clipboard with Ctrl+Shift+V. Either way the text arrives and the clipboard is kept.
TEST_F(ShellE2E, DictationLandsInTerminalsThroughTheSelectionTheirPasteKeyReads) {
  const struct {
    std::string exe;
    std::vector<std::string> argv;  // the command that reads the pasted bytes follows
  } terminals[] = {
      {"xterm", {"/usr/bin/xterm", "-title", "Terminal", "-e"}},
      {"st", {"/usr/bin/st", "-t", "Terminal", "-e"}},
  };
  for (const auto& terminal : terminals) {
    SCOPED_TRACE(terminal.exe);
    const fs::path typed = dir_ / (terminal.exe + "-typed.txt");
    std::vector<std::string> argv = terminal.argv;
    // Raw mode without echo makes cat write the pasted bytes to the file as they arrive, without
    // line editing; the file path reaches the script as $0.
    for (const std::string& arg : {std::string("/bin/sh"), std::string("-c"),
                                   std::string("stty raw -echo; exec cat > \"$0\""), typed.string()})
      argv.push_back(arg);
    ChildProcess term(argv);
    // The shell pastes into whatever is in front, so dictation starts only once this terminal is
    // the foreground application.
    ASSERT_TRUE(wait_until([&] { return foreground_app().exe == terminal.exe; }, 20s));
    ChildProcess owner({"/usr/bin/xclip", "-selection", "clipboard", "-i", "-quiet"});  // the clipboard holds other text
    owner.write_raw("kept on the clipboard\n");
    owner.close_stdin();
    ASSERT_TRUE(wait_until([] { return xclip_out("UTF8_STRING") == "kept on the clipboard\n"; }));

    auto shell = start_shell();
    dictate(*shell);
    const size_t text_at = wait_traced(*shell, "engine> ", "type", "text");
    const std::string text = OJson::parse(shell->lines()[text_at].substr(8))["text"];
    EXPECT_TRUE(wait_until([&] { return read_file(typed) == text; })) << read_file(typed);
    // After the paste the clipboard must hold the other client's text again, not the dictated
    // text.
    EXPECT_TRUE(wait_until([] { return xclip_out("UTF8_STRING") == "kept on the clipboard\n"; }, 10s));
  }
}

TEST_F(ShellE2E, CommandModeReplacesTheSelectionWithTheRewrite) {
  start_lmstudio();
  auto window = open_text_window("please fix this sentense", /*select_all=*/true);
  auto shell = start_shell(R"({"model": "tiny", "ai": "light"})");
  // Command mode needs the AI tier, so dictation waits until the engine reports it ready.
  ASSERT_TRUE(shell->wait_line([](const std::string& l) { return l == R"(engine> {"type": "ai", "ready": true})"; }, 120));
  dictate(*shell, /*command=*/true);
  const size_t text_at = wait_traced(*shell, "engine> ", "type", "text", 120);
  const OJson answer = OJson::parse(shell->lines()[text_at].substr(8));
  EXPECT_EQ(answer["mode"], "command");
  const auto rewrites = traced(*shell, "shell> ", "cmd", "rewrite");
  ASSERT_EQ(rewrites.size(), 1u);
  // The selected text reached the engine in the single rewrite command, which shows the shell
  // copied the selection first.
  EXPECT_EQ(rewrites[0]["selection"], "please fix this sentense");
  EXPECT_TRUE(wait_until([&] { return window_text(*window) == answer["text"].get<std::string>(); }))
      << window_text(*window);
}

TEST_F(ShellE2E, CommandModeErrorLeavesTheSelectionAloneAndGivesTheClipboardBack) {
  ChildProcess owner({"/usr/bin/xclip", "-selection", "clipboard", "-i", "-quiet"});
  owner.write_raw("the user's clipboard\n");
  owner.close_stdin();
  ASSERT_TRUE(wait_until([] { return xclip_out("UTF8_STRING") == "the user's clipboard\n"; }));
  auto window = open_text_window("keep me as I am", /*select_all=*/true);
  auto shell = start_shell();  // the AI tier is off: the engine answers the rewrite with an error
  const size_t begin = shell->lines().size();
  dictate(*shell, /*command=*/true);
  wait_traced(*shell, "engine> ", "type", "error", 120, begin);
  ASSERT_EQ(traced(*shell, "shell> ", "cmd", "rewrite").size(), 1u) << ::testing::PrintToString(shell->lines());
  // Gives the shell time to paste if it wrongly would, before checking that no paste command went
  // out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(traced(*shell, "shell> ", "cmd", "paste").empty());
  EXPECT_EQ(window_text(*window), "");  // never changed: it reports only changes
  // The copy had put "keep me as I am" on the clipboard.
  EXPECT_TRUE(traced(*shell, "shell> ", "cmd", "rewrite")[0]["selection"] == "keep me as I am");
  // After the failed rewrite the clipboard returns to what the other client held before the copy.
  EXPECT_TRUE(wait_until([] { return xclip_out("UTF8_STRING") == "the user's clipboard\n"; }, 10s));
}

TEST_F(ShellE2E, SettingsFileChangesReachTheEngineAndABrokenFileIsNamed) {
  auto shell = start_shell();
  const size_t begin = shell->lines().size();
  write_settings(R"({"model": "tiny", "hotkey": "right alt", "words": ["Quibbet"]})");
  // Searching from begin skips anything traced while the shell was starting.
  const size_t config_at = wait_traced(*shell, "engine> ", "type", "config", 30, begin);
  EXPECT_EQ(OJson::parse(shell->lines()[config_at].substr(8))["hotkey"], "right alt");
  const auto sent = traced(*shell, "shell> ", "cmd", "config");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["words"], OJson::array({"Quibbet"}));
  // The model is not part of a running config: only the keys the engine takes while running are
  // sent.
  EXPECT_FALSE(sent[0].contains("model"));

  write_settings("{\n  \"model\": \"tiny\",\n  \"hotkey\": \"right ctrl\"\n  \"ai\": \"off\"\n}\n");
  auto complaint = shell->wait_line([](const std::string& l) { return l.find("settings.json line 4:") != std::string::npos; }, 30, config_at);
  EXPECT_TRUE(complaint) << ::testing::PrintToString(shell->lines());
  write_settings(R"({"model": "tiny", "hotkey": 5})");
  complaint = shell->wait_line([](const std::string& l) {
    return l.find("settings.json line 1: \"hotkey\" must be a text") != std::string::npos;
  }, 30, config_at);
  EXPECT_TRUE(complaint) << ::testing::PrintToString(shell->lines());
  // Neither broken file sent a config; the shell kept the last good settings.
  EXPECT_EQ(traced(*shell, "shell> ", "cmd", "config").size(), 1u);
  // A wait that ends without an exit shows the shell is still running after two broken files.
  EXPECT_FALSE(shell->wait_exit(0.2)) << "a broken settings file ended the shell";

  // A key taken out of the file goes back to its default in the running engine.
  const size_t before_removal = shell->lines().size();
  write_settings(R"({"model": "tiny", "words": ["Quibbet"]})");
  const size_t reset_at = wait_traced(*shell, "engine> ", "type", "config", 30, before_removal);
  // With "hotkey" removed the engine reports "right ctrl" again, the value this test takes as its
  // default.
  EXPECT_EQ(OJson::parse(shell->lines()[reset_at].substr(8))["hotkey"], "right ctrl");
}

// 9,000 word rules are more than the engine's command line may carry: they come in a "config" right
// after the start, and they work.
TEST_F(ShellE2E, ThousandsOfWordRulesReachTheEngineAfterItStarts) {
  OJson settings = {{"model", "tiny"}, {"hotkey", "right ctrl"}, {"words", OJson::array()}};
  // 9,001 rules in all; the last one is the only rule the scripted speech is expected to trigger.
  for (int i = 0; i < 9'000; ++i) settings["words"].push_back("word" + std::to_string(i) + " -> replacement " + std::to_string(i));
  settings["words"].push_back("meeting -> rendezvous");
  // Makes sure the rules really take over 128 KiB as compact JSON, so the rules cannot travel in
  // the start argument and must come in the config sent after the start.
  ASSERT_GT(settings.dump().size(), 128u * 1024);
  auto shell = start_shell(settings.dump(2));
  wait_traced(*shell, "engine> ", "type", "config", 60);
  const auto sent = traced(*shell, "shell> ", "cmd", "config");
  // Exactly one config was sent, and it carries every rule unchanged.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["words"], settings["words"]);
  dictate(*shell);
  const size_t text_at = wait_traced(*shell, "engine> ", "type", "text");
  const std::string text = OJson::parse(shell->lines()[text_at].substr(8))["text"];
  // "rendezvous" appears only if the rules sent after the start are in effect when the speech is
  // transcribed.
  EXPECT_NE(text.find("rendezvous"), std::string::npos) << text;
}

TEST_F(ShellE2E, FirstRunWritesTheSettingsAndAModelThatCannotBeFetchedSaysHowToGiveAFile) {
  // The test's home is fresh, so no settings file exists yet.
  ASSERT_FALSE(fs::exists(settings_file()));
  // Nothing can be downloaded in these tests, and no "medium" model is in the cache.
  write_settings(R"({"model": "medium"})");
  // An empty settings text keeps the "medium" file just written, and the shell is not waited on
  // since it is expected to end.
  auto shell = start_shell("", /*wait_ready=*/false);
  ASSERT_EQ(shell->wait_exit(60), 1);
  const auto lines = shell->lines();
  const bool advised = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("give its path as \"model\"") != std::string::npos;
  });
  EXPECT_TRUE(advised) << ::testing::PrintToString(lines);

  fs::remove(settings_file());
  // With no settings file this start is a first run: the shell writes its defaults and says so.
  auto first = start_shell("", /*wait_ready=*/false);
  ASSERT_TRUE(first->wait_line([](const std::string& l) { return l.rfind("Wrote the settings", 0) == 0; }, 30));
  const OJson written = OJson::parse(read_file(settings_file()));
  for (const char* key : {"model", "hotkey", "language", "chinese", "mic", "words", "aiModel", "ai"}) {
    EXPECT_TRUE(written.contains(key)) << key;
  }
}

TEST_F(ShellE2E, NotificationsGoToTheDesktopsNotificationService) {
  ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
  // The private bus prints its address as its first non-empty line; that address goes to both the
  // service and the shell.
  auto at = bus.wait_line([](const std::string& l) { return !l.empty(); }, 10);
  ASSERT_TRUE(at) << bus.err();
  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", bus.lines()[*at]}};
  ChildProcess service({"/usr/bin/python3", QUIBBET_NOTIFICATION_SERVICE}, env);
  // The service prints OWNED once it holds the notification name, so no notification can be sent
  // before it listens.
  ASSERT_TRUE(service.wait_line([](const std::string& l) { return l == "OWNED"; }, 20)) << service.err();

  auto shell = start_shell(R"({"model": "tiny"})", true, env);
  auto ready = service.wait_line([](const std::string& l) { return l.rfind("NOTIFY [\"Quibbet is ready\"", 0) == 0; }, 20);
  EXPECT_TRUE(ready) << ::testing::PrintToString(service.lines()) << service.err();
  // A list where a text is needed is a settings problem, and it is expected as a notification as
  // well.
  write_settings("{\"hotkey\": [\"right alt\"]}");
  auto problem = service.wait_line([](const std::string& l) {
    return l.rfind("NOTIFY [\"Quibbet settings\"", 0) == 0 && l.find("must be a text in double quotes") != std::string::npos;
  }, 20);
  EXPECT_TRUE(problem) << ::testing::PrintToString(service.lines());
}

TEST(ShellWithoutX11, SaysItNeedsAnX11SessionAndFails) {
  // An empty DISPLAY with a Wayland one set stands for a session without X11; the shell must end
  // with status 1 and say why on stderr.
  ChildProcess shell({build_dir() + "/quibbet"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}});
  EXPECT_EQ(shell.wait_exit(10), 1);
  EXPECT_NE(shell.err().find("needs an X11 session"), std::string::npos) << shell.err();
}

}  // namespace
}  // namespace quibbet::testing
