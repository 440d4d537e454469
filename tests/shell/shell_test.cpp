// The shell's protocol logic on a fake clock, with fake selections and a recorded engine: when a
// paste gives the clipboard back, command mode, the early snapshot, the engine's end and silence.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "fake_selections.h"
#include "shell/shell.h"

namespace quibbet::shell {
namespace {

// Steps of the fake clock: fine enough to tell READ_GRACE apart.
constexpr double STEP = 0.01;

class Harness {
 public:
  explicit Harness(std::string front = "gedit") : front_(std::move(front)) {
    out_ = open_memstream(&buf_, &len_);
    screen_ = std::make_unique<Screen>(out_, false);
    ShellParts parts;
    parts.send = [this](const Json& c) { sent.push_back(c); };
    parts.selections = &sel;
    parts.front_exe = [this] { return front_; };
    parts.screen = screen_.get();
    parts.notify = [this](const std::string& summary, const std::string& body) {
      notes.push_back(summary + ": " + body);
    };
    parts.clock = [this] { return now; };
    shell = std::make_unique<Shell>(std::move(parts));
  }
  ~Harness() {
    shell.reset();
    std::fclose(out_);
    std::free(buf_);
  }

  void event(const Json& e) { shell->on_event(e); }
  void text(const std::string& t) { event({{"type", "text"}, {"text", t}}); }
  void status(const std::string& state, const std::string& detail = "") {
    Json e = {{"type", "status"}, {"state", state}};
    if (!detail.empty()) e["detail"] = detail;
    event(e);
  }
  // The fake clock moves on to `t` in steps, ticking the shell at each.
  void until(double t) {
    while (now + STEP / 2 < t) {
      now += STEP;
      shell->tick();
    }
  }
  std::string output() {
    std::fflush(out_);
    return std::string(buf_, len_);
  }
  // The commands sent, by name: "paste", "copy", ...
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& c : sent) names.push_back(c.value("cmd", ""));
    return names;
  }
  size_t logged(const std::string& prefix) const {
    for (size_t i = 0; i < sel.log.size(); ++i) {
      if (sel.log[i].rfind(prefix, 0) == 0) return i;
    }
    return std::string::npos;
  }

  FakeSelections sel;
  double now = 0;
  std::vector<Json> sent;
  std::vector<std::string> notes;
  std::unique_ptr<Shell> shell;

 private:
  std::string front_;
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* out_ = nullptr;
  std::unique_ptr<Screen> screen_;
};

// What happens around one paste, at a time after the text arrived (at 0).
struct Step {
  double at;
  enum { pasted, read_clipboard, read_primary } what;
  uint64_t reader = 0;
};

TEST(ShellPaste, GivesTheClipboardBackOnceTheApplicationHasReadTheText) {
  const double GRACE = Shell::READ_GRACE, WAIT = Shell::READ_TIMEOUT;
  const struct {
    const char* name;
    const char* front;
    std::vector<Step> steps;
    double given_back;  // when the selections come back, after the text arrived at 0
  } cases[] = {
      {"the application reads after the paste key", "gedit",
       {{0.1, Step::pasted}, {0.2, Step::read_clipboard, 7}}, 0.2 + GRACE},
      {"it reads twice: the grace counts from the second read", "gedit",
       {{0.1, Step::pasted}, {0.2, Step::read_clipboard, 7}, {0.3, Step::read_clipboard, 7}}, 0.3 + GRACE},
      // A clipboard-history tool reads the moment we take the clipboard; the application, slow to
      // handle the key, reads later. Its read is the one that counts.
      {"a history tool read first, then a slow application", "gedit",
       {{0.02, Step::read_clipboard, 3}, {0.1, Step::pasted}, {0.45, Step::read_clipboard, 7}}, 0.45 + GRACE},
      {"a history tool read and the application never did", "gedit",
       {{0.02, Step::read_clipboard, 3}, {0.1, Step::pasted}}, 0.1 + WAIT},
      {"the history tool reads again after the paste", "gedit",
       {{0.02, Step::read_clipboard, 3}, {0.1, Step::pasted}, {0.2, Step::read_clipboard, 3}}, 0.1 + WAIT},
      {"nobody reads", "gedit", {{0.1, Step::pasted}}, 0.1 + WAIT},
      {"no pasted comes", "gedit", {}, Shell::PASTE_TIMEOUT},
      {"a read before pasted, by nobody else, is not the paste's", "gedit",
       {{0.05, Step::read_clipboard, 7}, {0.1, Step::pasted}}, 0.1 + WAIT},
      {"xterm reads PRIMARY", "xterm", {{0.1, Step::pasted}, {0.2, Step::read_primary, 9}}, 0.2 + GRACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.front);
    h.sel.hold(Selection::clipboard, FakeSelections::text("kept"));
    h.sel.hold(Selection::primary, FakeSelections::text("selected"));
    h.text("hello");
    ASSERT_EQ(h.commands(), std::vector<std::string>{"paste"});
    double given_back = -1;
    for (int i = 1; i * STEP <= Shell::PASTE_TIMEOUT + 1 && given_back < 0; ++i) {
      const double t = i * STEP;
      for (const Step& s : c.steps) {
        if (std::abs(s.at - t) > STEP / 2) continue;
        if (s.what == Step::pasted) h.event({{"type", "pasted"}, {"id", h.sent[0]["id"]}});
        if (s.what == Step::read_clipboard) h.sel.read_by(Selection::clipboard, s.reader);
        if (s.what == Step::read_primary) h.sel.read_by(Selection::primary, s.reader);
      }
      h.until(t);
      if (h.logged("restore clipboard") != std::string::npos) given_back = t;
    }
    EXPECT_NEAR(given_back, c.given_back, 1.5 * STEP);
    EXPECT_NE(h.logged("restore clipboard: kept"), std::string::npos) << testing::PrintToString(h.sel.log);
    EXPECT_EQ(h.logged("restore primary") != std::string::npos, std::string(c.front) == "xterm");
    EXPECT_FALSE(h.shell->busy());
  }
}

TEST(ShellPaste, TextsThatArriveDuringAPasteWaitTheirTurn) {
  Harness h;
  h.sel.hold(Selection::clipboard, FakeSelections::text("kept"));
  h.text("one");
  h.text("two");
  ASSERT_EQ(h.commands(), std::vector<std::string>{"paste"});
  h.event({{"type", "pasted"}, {"id", h.sent[0]["id"]}});
  h.sel.read_by(Selection::clipboard, 7);
  h.until(0.5);
  ASSERT_EQ(h.commands(), (std::vector<std::string>{"paste", "paste"}));
  EXPECT_NE(h.sent[0]["id"], h.sent[1]["id"]);
  // The second text went on the clipboard after the first gave it back, and what comes back after it
  // is still what the user had.
  EXPECT_EQ(h.sel.log, (std::vector<std::string>{"own clipboard: one", "restore clipboard: kept",
                                                 "own clipboard: two"}));
  h.event({{"type", "pasted"}, {"id", h.sent[1]["id"]}});
  h.until(0.5 + Shell::READ_TIMEOUT + 0.1);
  EXPECT_EQ(h.sel.log.back(), "restore clipboard: kept");
}

// What the clipboard held is read when the recording starts, and used at the paste unless another
// client took the clipboard since; formats that could not be kept are named.
TEST(ShellPaste, TheClipboardIsReadWhenTheRecordingStarts) {
  SelectionContent image = {true, {{"image/png", "image/png", 8, "PNG"}}, {}};
  SelectionContent partial = {true, {{"UTF8_STRING", "UTF8_STRING", 8, "caption"}}, {"image/png", "text/html"}};
  const struct {
    const char* name;
    SelectionContent at_start;
    bool taken_meanwhile;
    const char* given_back;
    int snapshots_at_paste;
    const char* note;  // in the output, or "" for none
  } cases[] = {
      {"nobody took the clipboard", image, false, "restore clipboard: image/png", 0, ""},
      {"the user copied during the recording", image, true, "restore clipboard: copied meanwhile", 1, ""},
      {"an owner that gave only part", partial, false, "restore clipboard: caption", 0, "image/png, text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sel.hold(Selection::clipboard, c.at_start);
    h.status("recording");
    EXPECT_EQ(h.sel.snapshots_later, 1);
    if (c.taken_meanwhile) h.sel.take(Selection::clipboard, FakeSelections::text("copied meanwhile"));
    h.status("transcribing", "speech");
    h.text("hello");
    EXPECT_EQ(h.sel.snapshots, c.snapshots_at_paste);
    h.event({{"type", "pasted"}, {"id", h.sent[0]["id"]}});
    h.until(Shell::READ_TIMEOUT + 0.1);
    EXPECT_EQ(h.sel.log.back(), c.given_back);
    if (*c.note) {
      EXPECT_NE(h.output().find(c.note), std::string::npos) << h.output();
      ASSERT_EQ(h.notes.size(), 1u);
      EXPECT_NE(h.notes[0].find(c.note), std::string::npos);
    } else {
      EXPECT_TRUE(h.notes.empty()) << testing::PrintToString(h.notes);
    }
  }
}

// Command mode: "copy", `copied`, the application's copy, "rewrite", the answer pasted over the
// selection, the user's clipboard back. Whatever happens to the copy, a later dictation goes on.
TEST(ShellCommand, EndsWhateverTheCopyGetsAndLaterDictationsGoOn) {
  const Json copied = {{"type", "copied"}};
  const Json failed = {{"type", "error"}, {"message", "Could not send the keys"}};
  const struct {
    const char* name;
    std::vector<std::pair<double, Json>> answers;  // engine events at times after the command
    bool app_copies;                                // the application puts "selected" on the clipboard
    std::vector<std::string> commands;              // sent until the later dictation
    const char* rewritten;                          // the rewrite's selection, when one is sent
  } cases[] = {
      {"copied and the application copies", {{0.05, copied}}, true, {"copy", "rewrite"}, "selected"},
      {"copied but nothing was selected", {{0.05, copied}}, false, {"copy", "rewrite"}, ""},
      {"the copy fails with an error", {{0.05, failed}}, false, {"copy", "paste"}, nullptr},
      {"the copy is never answered", {}, false, {"copy", "paste"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sel.hold(Selection::clipboard, FakeSelections::text("kept"));
    h.event({{"type", "command"}, {"instruction", "make it polite"}, {"language", "en"}});
    ASSERT_EQ(h.commands(), std::vector<std::string>{"copy"});
    for (int i = 1; i * STEP <= Shell::COPIED_TIMEOUT + 0.5; ++i) {
      const double t = i * STEP;
      for (const auto& [at, event] : c.answers) {
        if (std::abs(at - t) > STEP / 2) continue;
        if (c.app_copies) h.sel.take(Selection::clipboard, FakeSelections::text("selected"));
        h.event(event);
      }
      h.until(t);
    }
    h.text("later dictation");
    EXPECT_EQ(h.commands(), c.commands);
    if (c.rewritten) {
      EXPECT_EQ(h.sent[1]["selection"], c.rewritten);
      h.event({{"type", "text"}, {"mode", "command"}, {"text", "polite"}});
      EXPECT_EQ(h.sel.log.front(), "own clipboard: polite");
    } else {
      // The command is over: the clipboard is back and the dictation is on its way.
      EXPECT_EQ(h.sel.log, (std::vector<std::string>{"put back clipboard: kept", "own clipboard: later dictation"}));
    }
  }
}

TEST(ShellEngine, APasteInProgressEndsWhenTheEngineIsLostAndWaitingTextsAreShown) {
  Harness h;
  h.sel.hold(Selection::clipboard, FakeSelections::text("kept"));
  h.text("first");
  h.text("second");
  h.shell->engine_lost();
  EXPECT_FALSE(h.shell->busy());
  EXPECT_EQ(h.sel.log, (std::vector<std::string>{"own clipboard: first", "restore clipboard: kept"}));
  EXPECT_NE(h.output().find("second (not pasted: the engine stopped)"), std::string::npos) << h.output();
  h.until(Shell::PASTE_TIMEOUT + 1);
  EXPECT_EQ(h.commands(), std::vector<std::string>{"paste"});
}

TEST(ShellEngine, ShuttingDownGivesTheClipboardBackThenHandsItOver) {
  Harness h;
  h.sel.hold(Selection::clipboard, FakeSelections::text("kept"));
  h.text("hello");
  h.shell->shut_down();
  EXPECT_EQ(h.sel.log, (std::vector<std::string>{"own clipboard: hello", "restore clipboard: kept", "hand over 2"}));
}

TEST(ShellEngine, SaysWhenTheEngineStopsAnsweringAndWhenItAnswersAgain) {
  Harness h;
  h.text("hello");
  h.until(Shell::ANSWER_WARNING - 0.1);
  EXPECT_EQ(h.output().find("not answering"), std::string::npos);
  h.until(Shell::ANSWER_WARNING + 0.1);
  EXPECT_NE(h.output().find("status: The engine is not answering"), std::string::npos) << h.output();
  ASSERT_EQ(h.notes.size(), 1u);
  EXPECT_NE(h.notes[0].find("not answering"), std::string::npos);
  h.event({{"type", "pasted"}, {"id", h.sent[0]["id"]}});
  EXPECT_NE(h.output().find("The engine answers again."), std::string::npos) << h.output();
  EXPECT_EQ(h.notes.size(), 1u);
}

TEST(ShellEvents, AMachineWithoutGpuIsANoteAndOtherErrorsAreErrors) {
  const struct {
    std::string message;
    bool note;
  } cases[] = {
      {"GPU unavailable, using CPU (no Vulkan loader (libvulkan.so.1: cannot open shared object file))", true},
      {"GPU unavailable, using CPU (no Vulkan driver)", true},
      {"GPU unavailable, using CPU (Vulkan found no GPU device)", true},
      {"GPU unavailable, using CPU (the Vulkan check did not answer)", true},
      {"GPU unavailable, using CPU (Vulkan module missing: /opt/q/libggml-vulkan.so)", false},
      {"GPU unavailable, using CPU (could not load the model on Vulkan0 (out of memory))", false},
      {"Microphone failed: no Vulkan driver", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    h.event({{"type", "error"}, {"message", c.message}});
    EXPECT_EQ(h.output(), (c.note ? "Note: " : "Error: ") + c.message + "\n");
    EXPECT_EQ(h.notes.size(), c.note ? 0u : 1u);
  }
}

TEST(ShellEvents, ControlCharactersFromTheEngineAreShownNotActedOn) {
  Harness h;
  h.text("\x1b]0;owned\x07title \x1b[2J");
  h.event({{"type", "error"}, {"message", "bad \x1b[31mred"}});
  const std::string out = h.output();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("\u00bb \\e]0;owned^Gtitle \\e[2J\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: bad \\e[31mred\n"), std::string::npos) << out;
}

// What the icon shows, step by step: each engine event (or the silence of an engine that does not
// answer) and the state and tooltip after it. An error stays until the next recording.
TEST(ShellIcon, FollowsTheEnginesStateAndKeepsAnErrorUntilTheNextRecording) {
  Harness h;
  const Json ready = {{"type", "status"}, {"state", "ready"}, {"detail", "cpu"}, {"hotkey", "right alt"}};
  const struct {
    const char* step;
    Json event;  // null: the clock moves past the answer warning instead
    TrayState state;
    const char* tooltip;  // a part of it
  } steps[] = {
      {"loading",
       {{"type", "status"}, {"state", "loading"}, {"detail", "loading tiny"}},
       TrayState::loading,
       "loading tiny"},
      {"a note is no error",
       {{"type", "error"}, {"message", "GPU unavailable, using CPU (no Vulkan driver)"}},
       TrayState::loading,
       "loading tiny"},
      {"ready", ready, TrayState::ready, "tap Right Alt"},
      {"recording", {{"type", "status"}, {"state", "recording"}}, TrayState::recording, "Recording"},
      {"transcribing",
       {{"type", "status"}, {"state", "transcribing"}, {"detail", "dictation"}},
       TrayState::transcribing,
       "Transcribing"},
      {"an error",
       {{"type", "error"}, {"message", "Transcription failed: out of memory"}},
       TrayState::error,
       "Error: Transcription failed: out of memory"},
      {"the error outlives ready", ready, TrayState::error, "out of memory"},
      {"the next recording clears it",
       {{"type", "status"}, {"state", "recording"}},
       TrayState::recording,
       "Recording"},
      {"nothing heard",
       {{"type", "status"}, {"state", "ready"}, {"detail", "nothing heard"}, {"mic", "pulse"}},
       TrayState::ready,
       "tap Right Alt"},
      {"a text whose paste is never answered",
       {{"type", "text"}, {"text", "hello"}},
       TrayState::ready,
       "tap Right Alt"},
      {"the engine does not answer", nullptr, TrayState::error, "not answering"},
      {"it answers again", {{"type", "pasted"}, {"id", 1}}, TrayState::ready, "tap Right Alt"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.event.is_null()) {
      h.until(h.now + Shell::ANSWER_WARNING + 0.1);
    } else {
      h.event(s.event);
    }
    const TrayView view = h.shell->look();
    EXPECT_EQ(static_cast<int>(view.state), static_cast<int>(s.state));
    EXPECT_NE(view.tooltip.find(s.tooltip), std::string::npos) << view.tooltip;
  }
}

TEST(ShellIcon, NamesTheEnginesMicrophonesAndTheOneInUse) {
  Harness h;
  EXPECT_TRUE(h.shell->look().mics.empty());
  h.event({{"type", "mics"}, {"list", {"pulse", "default", "USB Mic"}}, {"current", "USB Mic"}});
  EXPECT_EQ(h.shell->look().mics, (std::vector<std::string>{"pulse", "default", "USB Mic"}));
  EXPECT_EQ(h.shell->look().mic, "USB Mic");
  // A later list replaces the earlier one (a microphone unplugged).
  h.event({{"type", "mics"}, {"list", {"pulse", "default"}}, {"current", "default"}});
  EXPECT_EQ(h.shell->look().mics, (std::vector<std::string>{"pulse", "default"}));
  EXPECT_EQ(h.shell->look().mic, "default");
}

}  // namespace
}  // namespace quibbet::shell
