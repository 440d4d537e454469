/*
 * Tests the shell's standalone pieces by calling each directly, with no display and no engine: the
 * first model chosen from machine facts and locale, the selection targets offered for a text, how
 * control characters are made visible, how a Screen stops drawing once closed, the restart waits
 * of RestartPolicy on a fake clock, the tray menu built from a TrayView, and the Exec value of the
 * autostart entry. The only state the tests share is the process environment, which the locale
 * test changes and then restores.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/clipboard.h"
#include "shell/desktop_entry.h"
#include "shell/model_choice.h"
#include "shell/restart_policy.h"
#include "shell/screen.h"
#include "shell/tray.h"

namespace quibbet::shell {
namespace {

TEST(ModelChoice, GpuTakesTheLargeModelAndTheCpuTheLargestThatKeepsUp) {
  EXPECT_EQ(first_model({true, 2, ""}), "large-v3-turbo");
  const std::string on_two = first_model({false, 2, ""});
  const std::string on_one = first_model({false, 1, ""});
  const std::string on_sixteen = first_model({false, 16, ""});
  // rank gives the four CPU models an order to compare choices by; any other model gets -1, so the
  // check below fails if one core is given a model outside these four.
  const auto rank = [](const std::string& m) {
    return m == "tiny" ? 0 : m == "base" ? 1 : m == "small" ? 2 : m == "parakeet-tdt-0.6b-v3" ? 3 : -1;
  };
  // More cores must never choose a lower rank: rank(1 thread) ≤ rank(2) ≤ rank(16).
  EXPECT_GE(rank(on_one), 0);
  EXPECT_LE(rank(on_one), rank(on_two));
  EXPECT_LE(rank(on_two), rank(on_sixteen));
  // For a user whose language Parakeet speaks: never less accurate, and no less so with more cores.
  const std::string de_on_one = first_model({false, 1, "de"});
  const std::string de_on_two = first_model({false, 2, "de"});
  const std::string de_on_sixteen = first_model({false, 16, "de"});
  // At the same thread count, a "de" locale may only raise the rank over a locale naming no
  // language, and it must still rise with cores.
  EXPECT_GE(rank(de_on_one), rank(on_one));
  EXPECT_GE(rank(de_on_two), rank(on_two));
  EXPECT_LE(rank(de_on_one), rank(de_on_two));
  EXPECT_LE(rank(de_on_two), rank(de_on_sixteen));
}

TEST(ModelChoice, ParakeetOnlyForAUserWhoseLanguageItSpeaks) {
  const std::string parakeet = "parakeet-tdt-0.6b-v3";
  // MachineFacts is filled by position as {gpu, threads, language}, as the case comments and the
  // trace line below show.
  const struct {
    MachineFacts machine;
    bool is_parakeet;
  } cases[] = {
      {{false, 16, "de"}, true},  // keeps up on 8 cores and more
      {{false, 16, "en"}, true},
      {{false, 16, "zh"}, false},  // Chinese: not among its languages
      {{false, 16, "ja"}, false},
      {{false, 16, ""}, false},          // the locale names no language
      {{true, 16, "de"}, false},         // a GPU runs large-v3-turbo
      {{false, 1, "de"}, false},         // one core is too slow for it
  };
  for (const auto& c : cases) {
    // The trace labels each failure with its case, e.g. "de on 16 without a GPU".
    SCOPED_TRACE(c.machine.language + " on " + std::to_string(c.machine.threads) + (c.machine.gpu ? " with" : " without") +
                 " a GPU");
    EXPECT_EQ(first_model(c.machine) == parakeet, c.is_parakeet) << first_model(c.machine);
  }
  // Where Parakeet is not for the user, the choice is Whisper's as if it were not there.
  for (const unsigned threads : {1u, 2u, 4u, 8u, 16u})
    EXPECT_EQ(first_model({false, threads, "zh"}), first_model({false, threads, ""}));
}

TEST(ModelChoice, TheLanguageComesFromTheLocaleThatNamesTheMessages) {
  const struct {
    const char* locale;
    const char* language;
  } cases[] = {
      {"de_DE.UTF-8", "de"}, {"pt_BR", "pt"}, {"zh_CN.GB18030", "zh"}, {"fr@euro", "fr"}, {"en", "en"},
      {"fil_PH.UTF-8", "fil"}, {"C", ""}, {"C.UTF-8", ""}, {"POSIX", ""}, {"", ""}, {"english", ""},
      {"De_DE", ""}, {"d", ""},
  };
  // The cases expect a two- or three-letter lowercase code ahead of any '_', '.' or '@' to be
  // taken, and "C", "POSIX", the empty string, "english", "De_DE" and "d" to give an empty
  // language.
  for (const auto& c : cases) EXPECT_EQ(locale_language(c.locale), c.language) << c.locale;

  // LC_ALL outranks LC_MESSAGES, which outranks LANG; an empty one counts as unset.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto all = saved("LC_ALL"), messages = saved("LC_MESSAGES"), lang = saved("LANG");
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("LC_MESSAGES", "zh_CN.UTF-8", 1);
  // An empty LC_ALL must count as unset, so LC_MESSAGES gives "zh"; without LC_MESSAGES, LANG
  // gives "de"; LC_ALL "C" then outranks LANG and names no language.
  setenv("LC_ALL", "", 1);
  EXPECT_EQ(this_machine().language, "zh");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(this_machine().language, "de");
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(this_machine().language, "");
  // EXPECT rather than ASSERT above means this restore always runs, so later tests in the process
  // see the environment as it was.
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  };
  restore("LC_ALL", all);
  restore("LC_MESSAGES", messages);
  restore("LANG", lang);
}

TEST(TextContent, ServesUtf8EverywhereAndLatin1OnlyWhenItFits) {
  // targets flattens each item into "target=data" so target order and bytes are compared as one
  // vector.
  const auto targets = [](const SelectionContent& c) {
    std::vector<std::string> t;
    for (const auto& item : c.items) t.push_back(item.target + "=" + item.data);
    return t;
  };
  // The STRING target holds é as the single Latin-1 byte 0xE9 instead of its two UTF-8 bytes; the
  // Chinese text has no Latin-1 form, so only three targets remain.
  EXPECT_EQ(targets(text_content("caf\u00e9")),
            (std::vector<std::string>{"UTF8_STRING=caf\u00e9", "text/plain;charset=utf-8=caf\u00e9", "TEXT=caf\u00e9",
                                      "STRING=caf\xe9"}));
  EXPECT_EQ(targets(text_content("\u6e2c\u8a66")).size(), 3u);  // no STRING: not Latin-1
}

TEST(ScreenVisible, ControlCharactersAreShownAndTextStaysAsItIs) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain caf\u00e9 \u6e2c\u8a66 \U0001F600", "plain caf\u00e9 \u6e2c\u8a66 \U0001F600"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1b]0;title\x07", "\\e]0;title^G"},
      {"\x1b[2J\x1b[H", "\\e[2J\\e[H"},
      {"back\rover", "back^Mover"},
      {std::string("nul\0x", 5), "nul^@x"},
      {"del\x7f", "del^?"},
      {"c1 csi \u009b2J", "c1 csi \\u009b2J"},
      {"lone \x9b byte", "lone \\x9B byte"},
      {"overlong esc \xc0\x9b", "overlong esc \\xC0\\x9B"},
      {"cut \xe6\xb8", "cut \\xE6\\xB8"},
  };
  // The NUL case is built with an explicit length of 5, since a string made from the literal alone
  // would end at the NUL.
  for (const auto& c : cases) EXPECT_EQ(Screen::visible(c.in), c.out) << c.in;
}

TEST(ScreenClose, TheLastStatusLineStaysAndTheLastLineGoesBelowIt) {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream collects everything the Screen writes into buf and len, so the whole output
  // compares as one string once flushed.
  std::FILE* out = open_memstream(&buf, &len);
  {
    // As a terminal, a status line is drawn over itself: "\r\033[K" returns to the line start and
    // clears it, which is why the expected output begins with it.
    Screen screen(out, /*terminal=*/true);
    screen.status("Ready");
    // close ends the status line with a newline and writes the last line; the expectation shows
    // that status and level calls after it write nothing.
    screen.close("Stopped.");
    screen.status("Transcribing...");  // nothing is drawn after the last line
    screen.level(0.5);
    std::fflush(out);
    EXPECT_EQ(std::string(buf, len), "\r\033[KReady\nStopped.\n");
  }
  // The stream is closed before buf is freed, since buf belongs to the stream until then.
  std::fclose(out);
  std::free(buf);
}

// Ends of the engine in a row, on a fake clock: when it starts again and when the shell gives up.
TEST(RestartPolicy, StartsAgainAfterAGrowingWaitAndGivesUpOnAnEngineThatKeepsEnding) {
  // The cases show that an end after a run that got ready and lasted more than STEADY_SECONDS
  // starts a fresh count, while a long run that never got ready still counts toward giving up.
  const double STEADY = RestartPolicy::STEADY_SECONDS;
  struct Run {
    double ready_after;  // below zero: never ready
    double ended_after;
  };
  const struct {
    const char* name;
    std::vector<Run> runs;
    // In every case the waits go 0.5, then 1.0, and the third end in a row gives up.
    std::vector<double> waits;  // for each end: the wait before the next start, -1 for giving up
  } cases[] = {
      {"ends before ready every time", {{-1, 1}, {-1, 1}, {-1, 1}}, {0.5, 1.0, -1}},
      {"ends soon after ready", {{2, 5}, {2, 5}, {2, 5}}, {0.5, 1.0, -1}},
      {"ran well, then ended", {{2, STEADY + 5}}, {0.5}},
      {"ran well between quick ends: a fresh count", {{-1, 1}, {-1, 1}, {2, STEADY + 5}, {-1, 1}, {-1, 1}},
       {0.5, 1.0, 0.5, 1.0, -1}},
      {"ran long but never got ready", {{-1, STEADY + 5}, {-1, STEADY + 5}, {-1, STEADY + 5}}, {0.5, 1.0, -1}},
  };
  // Trace of "ends soon after ready": start at 100, ready, end at 105 gives 0.5; start at 105.5,
  // end at 110.5 gives 1.0; start at 111.5, end at 116.5 gives nullopt, recorded as -1, and the
  // loop stops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartPolicy policy;
    double now = 100;
    std::vector<double> waits;
    for (const Run& run : c.runs) {
      policy.started(now);
      // Only whether a run became ready matters here; ready() is called right after started(), not
      // at ready_after.
      if (run.ready_after >= 0) policy.ready();
      now += run.ended_after;
      const auto wait = policy.ended(now);
      waits.push_back(wait.value_or(-1));
      if (!wait) break;
      now += *wait;
    }
    EXPECT_EQ(waits, c.waits);
  }
}

// The icon's menu: which entries are checked, and what choosing each does.
TEST(TrayMenu, ChecksWhatIsInForceAndEachEntryDoesItsChoice) {
  // by_label returns the first item with that label or nullptr, so a missing entry fails the
  // ASSERT instead of being dereferenced.
  const auto by_label = [](const std::vector<TrayMenuItem>& menu,
                           const std::string& label) -> const TrayMenuItem* {
    for (const auto& item : menu) {
      if (item.label == label) return &item;
    }
    return nullptr;
  };
  const auto view = [](std::vector<std::string> mics, std::string mic, std::string ai, bool login = false) {
    TrayView v;
    v.mics = std::move(mics);
    v.mic = std::move(mic);
    v.ai = std::move(ai);
    v.start_at_login = login;
    return v;
  };
  const struct {
    const char* name;
    TrayView view;
    const char* checked_mic;  // "": none
    const char* checked_tier;
  } cases[] = {
      {"a chosen microphone and tier", view({"pulse", "USB_Mic"}, "USB_Mic", "full"), "USB_Mic",
       "Full (the settings' aiModel)"},
      {"the engine takes an unknown tier as off", view({"pulse"}, "pulse", "heavy"), "pulse", "Off"},
      {"no tier in the settings", view({"pulse"}, "pulse", ""), "pulse", "Off"},
      {"a microphone in use that is not listed", view({"pulse"}, "gone", "light"), "",
       "Light (a small model)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The menu is one flat list; a submenu names its entries by id in children, so membership is
    // tested by counting an item's id there.
    const std::vector<TrayMenuItem> menu = tray_menu(c.view);
    std::vector<std::string> mics_checked, tiers_checked;
    const TrayMenuItem* mic_menu = by_label(menu, "Microphone");
    const TrayMenuItem* ai_menu = by_label(menu, "AI");
    ASSERT_TRUE(mic_menu && ai_menu);
    EXPECT_TRUE(mic_menu->enabled);
    ASSERT_EQ(mic_menu->children.size(), c.view.mics.size());
    for (const auto& item : menu) {
      const bool under_mic = std::count(mic_menu->children.begin(), mic_menu->children.end(), item.id) > 0;
      const bool under_ai = std::count(ai_menu->children.begin(), ai_menu->children.end(), item.id) > 0;
      if (under_mic) {
        EXPECT_EQ(item.toggle, TrayMenuItem::Toggle::radio);
        // Each microphone entry is a radio item whose action carries its own label as the value.
        EXPECT_EQ(item.action, (TrayAction{TrayAction::Kind::mic, item.label, false}));
        if (item.checked) mics_checked.push_back(item.label);
      }
      if (under_ai && item.checked) tiers_checked.push_back(item.label);
    }
    // An empty checked_mic means no microphone may be checked, as when the one in use ("gone") is
    // not listed.
    EXPECT_EQ(mics_checked,
              *c.checked_mic ? std::vector<std::string>{c.checked_mic} : std::vector<std::string>{});
    // Exactly one tier is checked; both an unknown tier ("heavy") and an empty one check "Off".
    EXPECT_EQ(tiers_checked, std::vector<std::string>{c.checked_tier});
    ASSERT_EQ(ai_menu->children.size(), 3u);
    std::vector<std::string> tiers;
    // Tier values are gathered in the order of the AI submenu's child ids, which must be off,
    // light, full.
    for (const int id : ai_menu->children) {
      for (const auto& item : menu) {
        if (item.id == id) tiers.push_back(item.action.value);
      }
    }
    EXPECT_EQ(tiers, (std::vector<std::string>{"off", "light", "full"}));
  }
  // Start at login turns over; without microphones their submenu has nothing to offer.
  for (const bool on : {false, true}) {
    const auto menu = tray_menu(view({}, "", "", on));
    const TrayMenuItem* login = by_label(menu, "Start at login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->checked, on);
    // The action carries !on, so choosing the entry turns the setting over.
    EXPECT_EQ(login->action, (TrayAction{TrayAction::Kind::start_at_login, "", !on}));
    // These results are dereferenced unchecked: with an empty microphone list the four labels must
    // still be present.
    EXPECT_FALSE(by_label(menu, "Microphone")->enabled);
    EXPECT_EQ(by_label(menu, "Quit Quibbet")->action.kind, TrayAction::Kind::quit);
    EXPECT_EQ(by_label(menu, "Open settings")->action.kind, TrayAction::Kind::open_settings);
  }
}

// The shell's autostart entry quotes its path as scripts/autostart.sh does (that script's test starts
// such entries through GLib's launcher).
TEST(DesktopEntry, ExecValueQuotesThePathAndRefusesWhatAnEntryCannotCarry) {
  // Expected values quote the path in double quotes; a quote, dollar or backtick gains two
  // backslashes and a backslash becomes four, two layers of escaping, while a percent sign,
  // newline, tab or DEL yields nullopt.
  const struct {
    std::string path;
    std::optional<std::string> exec;
  } cases[] = {
      {"/opt/q/quibbet", R"("/opt/q/quibbet")"},
      {"/home/me/two words/quibbet", R"("/home/me/two words/quibbet")"},
      {R"(/a/quote"d/quibbet)", R"("/a/quote\\"d/quibbet")"},
      {"/a/dollar $HOME/quibbet", R"("/a/dollar \\$HOME/quibbet")"},
      {"/a/back`tick`/quibbet", R"("/a/back\\`tick\\`/quibbet")"},
      {R"(/a/back\slash/quibbet)", R"("/a/back\\\\slash/quibbet")"},
      {"/a/single'quote;semi&amp (paren) <x> *?#~|/quibbet",
       R"("/a/single'quote;semi&amp (paren) <x> *?#~|/quibbet")"},
      {"/a/per%cent/quibbet", std::nullopt},
      {"/a/new\nline/quibbet", std::nullopt},
      {"/a/tab\there/quibbet", std::nullopt},
      {"/a/del\x7f/quibbet", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exec_value(c.path), c.exec);
  }
  // with_exec replaces the @QUIBBET@ placeholder with the given value, and the result ends with a
  // newline that the template lacked.
  EXPECT_EQ(with_exec("[Desktop Entry]\nName=Quibbet\nExec=@QUIBBET@\nTerminal=false", R"("/opt/q/quibbet")"),
            "[Desktop Entry]\nName=Quibbet\nExec=\"/opt/q/quibbet\"\nTerminal=false\n");
}

}  // namespace
}  // namespace quibbet::shell
