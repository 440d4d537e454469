// Accepting recordings, running jobs in order, and the pending count behind "ready".
#include "engine_fixture.h"
#include "text/chinese.h"
#include "text/words.h"

namespace quibbet::testing {
namespace {

// The plain "ready" status, with no detail member. Lines in events.lines() end in a newline, so
// whole-line comparisons below use READY + "\n".
const std::string READY = R"({"type": "status", "state": "ready"})";

// Keeps, in order, every line that contains needle anywhere, so a fragment such as "transcribing"
// counts status lines whatever else they carry. An empty needle keeps every line.
std::vector<std::string> filtered(const std::vector<std::string>& lines, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

TEST_F(EngineTest, ShortOrQuietRecordingsAreNothingHeard) {
  // Each case sits on one side of a limit. At peak 0.9, 7 blocks are rejected and 8 accepted. At
  // 100 blocks, peak 0.149 is rejected and 0.15 accepted. An empty recording of 0 blocks is
  // rejected too.
  struct Case {
    int blocks;
    double peak;
    bool accepted;
  } cases[] = {{7, 0.9, false}, {8, 0.9, true}, {100, 0.149, false}, {100, 0.15, true}, {0, 0.0, false}};
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.blocks << " blocks, peak " << c.peak);
    // Cleared per case, so lines_of only sees this case's events and not those of the cases before
    // it.
    events.clear();
    mic->blocks = c.blocks;
    mic->peak = c.peak;
    // Two taps start and then stop a hands-free recording.
    tap("right ctrl");
    tap("right ctrl");
    // Waited for before either branch: a rejected recording ends with a ready status that has a
    // detail, so it never matches READY and waiting for it would fail.
    ASSERT_TRUE(wait_idle());
    if (c.accepted) {
      ASSERT_TRUE(wait_line(READY));
      EXPECT_EQ(lines_of({"text"}).size(), 1u);
    } else {
      // A rejection still ends in "ready", but with detail "nothing heard" and the microphone's
      // name, and no text event at all.
      EXPECT_EQ(lines_of({"status"}).back(),
                R"({"type": "status", "state": "ready", "detail": "nothing heard", "mic": "Test Mic"})");
      EXPECT_TRUE(lines_of({"text"}).empty());
    }
  }
}

TEST_F(EngineTest, ARecordingThatLostAudioSaysSoAndIsStillTranscribed) {
  start();
  // Lost blocks do not stop the job: exactly one error line reports them, and the text still
  // follows.
  mic->dropped = 3;
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_EQ(lines_of({"error"}), std::vector<std::string>{
                                     R"({"type": "error", "message": "Audio was lost: 3 of 103 blocks of the recording were dropped"})"});
  EXPECT_EQ(lines_of({"text"}).size(), 1u);
}

TEST_F(EngineTest, TextEventMembersAndSeconds) {
  // Seconds come from the block count at 0.032 s a block. 8 blocks give 0.256, printed as "0.26";
  // 100 give "3.2"; and 1000 give "32.0", which keeps one decimal.
  const std::pair<int, const char*> cases[] = {{8, "0.26"}, {100, "3.2"}, {1000, "32.0"}};
  // With the fix model failing to load and no AI tier set, nothing rewrites the transcript, so
  // "text" and "raw" are both "Hello world.".
  ai->load_failures["quibbet-fix"] = "no fix model";
  start(Json{{"words", {"Tahini"}}, {"language", "en"}});
  for (const auto& [blocks, seconds] : cases) {
    events.clear();
    mic->blocks = blocks;
    tap("right ctrl");
    tap("right ctrl");
    ASSERT_TRUE(wait_line(READY));
    const auto texts = lines_of({"text"});
    ASSERT_EQ(texts.size(), 1u);
    const std::string expected_prefix = std::string(R"({"type": "text", "text": "Hello world.", "raw": "Hello world.", )") +
                                        R"("app": "notepad", "seconds": )" + seconds + R"(, "ms": )";
    EXPECT_EQ(texts[0].substr(0, expected_prefix.size()), expected_prefix);
    EXPECT_NE(texts[0].find(R"(, "language": "en"})"), std::string::npos) << texts[0];
  }
  // The recogniser was called in the configured language, and the word list {"Tahini"} reached it
  // as the hotword string "Tahini.".
  ASSERT_FALSE(speech->calls.empty());
  EXPECT_EQ(speech->calls.back().language, "en");
  EXPECT_EQ(speech->calls.back().hotwords, "Tahini.");
  // The language was picked from a list that held only "en".
  EXPECT_EQ(speech->picked_from.back(), std::vector<std::string>{"en"});
}

TEST_F(EngineTest, TranscriptsAreTrimmedOfUnicodeWhiteSpace) {
  // Whisper may hand back ideographic (U+3000) or no-break (U+00A0) spaces around the words.
  speech->segments = {"\u3000", "Hello.", "\u00a0\u3000"};
  ai->load_failures["quibbet-fix"] = "no fix model";
  start(Json{{"language", "en"}});
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  const auto texts = lines_of({"text"});
  ASSERT_EQ(texts.size(), 1u);
  // rfind from position 0 returning 0 tests that the line starts with the prefix. The spaces on
  // both sides of "Hello." are gone from both text and raw.
  EXPECT_EQ(texts[0].rfind(R"({"type": "text", "text": "Hello.", "raw": "Hello.", )", 0), 0u) << texts[0];
}

TEST_F(EngineTest, TwoDictationsGiveOneReadyAfterTheSecond) {
  start();
  // Holding the recogniser keeps the first job unfinished, so the second dictation queues behind
  // it and the pending count reaches 2.
  speech->hold = true;
  events.clear();
  tap("right ctrl");
  tap("right ctrl");
  tap("right ctrl");
  tap("right ctrl");
  EXPECT_EQ(probe().pending(), 2);
  speech->release();
  ASSERT_TRUE(wait_line(READY));
  ASSERT_TRUE(wait_idle());
  const auto lines = events.lines();
  EXPECT_EQ(lines_of({"text"}).size(), 2u);
  EXPECT_EQ(filtered(lines, "transcribing").size(), 2u);
  // "ready" comes only when the count falls back to zero: once, after the second job, and as the
  // very last line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), READY + "\n"), 1);
  EXPECT_EQ(lines.back(), READY + "\n");
}

TEST_F(EngineTest, NoReadyWhileANewRecordingRuns) {
  start();
  speech->hold = true;
  tap("right ctrl");
  tap("right ctrl");
  tap("right ctrl");  // a new recording starts while the first is transcribed
  speech->release();
  ASSERT_TRUE(events.wait_for([](const Json& e) { return e["type"] == "text"; }));
  ASSERT_TRUE(wait_idle());
  // The first job's text arrives, but no "ready" follows, because a recording is still running.
  EXPECT_TRUE(filtered(events.lines(), READY + "\n").empty());
  EXPECT_TRUE(probe().recording());
}

TEST_F(EngineTest, TheRecogniserRestsOnlyOnceNothingWaitsForIt) {
  // Three dictations: the second starts while the first is transcribed, the third is tapped twice
  // before the second's job has run. The recogniser may give back what its calls use only after the
  // last job, never while a recording runs or a job waits (the next call would load it again).
  start();
  speech->hold = true;
  tap("right ctrl");
  tap("right ctrl");
  tap("right ctrl");  // the second recording starts while the first is transcribed
  speech->release();
  ASSERT_TRUE(events.wait_for([](const Json& e) { return e["type"] == "text"; }));
  ASSERT_TRUE(wait_idle());
  speech->hold = true;
  tap("right ctrl");
  // Waiting until the second job is inside the recogniser makes sure the third dictation queues
  // behind it rather than running first.
  ASSERT_TRUE(speech->wait_calls(2));
  tap("right ctrl");
  tap("right ctrl");  // the third waits behind the second
  speech->release();
  // The rest comes before "ready": the engine the shell sees waiting holds what it holds while it waits.
  ASSERT_TRUE(wait_line(READY)) << ::testing::PrintToString(speech->get_steps());
  // One "rest" and only after the third "transcribe". A rest between jobs would force the next
  // call to load the recogniser again.
  EXPECT_EQ(speech->get_steps(), (std::vector<std::string>{"transcribe", "transcribe", "transcribe", "rest"}));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(lines_of({"text"}).size(), 3u);
  EXPECT_EQ(speech->get_steps().size(), 4u);
  EXPECT_EQ(events.lines().back(), READY + "\n");
}

TEST_F(EngineTest, FailedJobReportsAndTheWorkerGoesOn) {
  start();
  // The failure text is reported after "Transcription failed: ". The reset and the second
  // dictation then check that the worker keeps taking jobs.
  speech->fail = "decoder exploded";
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_EQ(lines_of({"error"}),
            std::vector<std::string>{R"({"type": "error", "message": "Transcription failed: decoder exploded"})"});
  speech->fail.reset();
  events.clear();
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_EQ(lines_of({"text"}).size(), 1u);
}

TEST_F(EngineTest, CommandModeWaitsForTheRewrite) {
  start(Json{{"ai", "full"}});
  ASSERT_TRUE(wait_line(R"({"type": "ai", "ready": true})"));
  app = {"xterm", "bash"};
  // Shift held during the starting tap makes this dictation a command. The engine sends a command
  // event and keeps the job pending until the shell answers with a rewrite.
  down("shift");
  tap("right ctrl");
  up("shift");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(R"({"type": "command", "instruction": "Hello world.", "language": "en"})"));
  EXPECT_EQ(probe().pending(), 1);
  EXPECT_EQ(probe().cmd_exe(), "xterm");
  // The command's application is a terminal ("xterm"), so copy sends no keys. No "ready" appears
  // while the rewrite is awaited.
  engine->handle_line(R"({"cmd": "copy"})");
  EXPECT_TRUE(keyboard.sent().empty());  // a terminal gets no Ctrl+C
  EXPECT_TRUE(filtered(events.lines(), READY).empty());
  // The answer is in simplified Chinese; with language "en" it comes out converted to traditional
  // "漢語". "raw" is the instruction, and "seconds" is 0.
  ai->rewrite_answer = "汉语";
  engine->handle_line(R"({"cmd": "rewrite", "instruction": "make it formal", "selection": "hey", "language": "en"})");
  ASSERT_TRUE(wait_line(READY));
  const auto texts = lines_of({"text"});
  ASSERT_EQ(texts.size(), 1u);
  const std::string prefix =
      R"({"type": "text", "text": "漢語", "raw": "make it formal", "mode": "command", "seconds": 0, "ms": )";
  EXPECT_EQ(texts[0].substr(0, prefix.size()), prefix);
  EXPECT_NE(texts[0].find(R"("language": "en"})"), std::string::npos);
  // Each rewrite is recorded as instruction|selection.
  EXPECT_EQ(ai->get(&FakeAi::rewrites), std::vector<std::string>{"make it formal|hey"});
  EXPECT_EQ(filtered(events.lines(), "transcribing\", \"detail\": \"command\"").size(), 1u);
}

TEST_F(EngineTest, ShiftWhileTheKeyIsHeldMakesTheRecordingACommand) {
  start();
  down("right ctrl");
  // Shift tapped while the key is held turns the recording into a command. Releasing the key then
  // leaves it hands-free.
  tap("shift");
  up("right ctrl");  // hands-free, as a command now
  tap("right ctrl");
  ASSERT_TRUE(wait_line(R"({"type": "command", "instruction": "Hello world.", "language": "en"})"));
  EXPECT_EQ(filtered(events.lines(), "transcribing\", \"detail\": \"command\"").size(), 1u);
  EXPECT_TRUE(lines_of({"text"}).empty());
}

TEST_F(EngineTest, CommandModeWithOnlyFillersEndsQuietly) {
  start();
  speech->segments = {"um"};
  down("shift");
  tap("right ctrl");
  tap("right ctrl");
  up("shift");
  ASSERT_TRUE(wait_line(READY));
  // A transcript of only a filler word ends with no command and no error, and the pending count
  // goes back to zero.
  EXPECT_TRUE(lines_of({"command", "error"}).empty());
  EXPECT_EQ(probe().pending(), 0);
}

TEST_F(EngineTest, RewriteAnswersWithoutAModel) {
  start();
  // A rewrite with no AI tier gets an error. It was never counted, so the count stays at zero and
  // "ready" still follows.
  engine->handle_line(R"({"cmd": "rewrite", "instruction": "x"})");
  ASSERT_TRUE(wait_line(READY));  // a stray rewrite: the count stays at zero, "ready" still follows
  EXPECT_EQ(lines_of({"error"}),
            std::vector<std::string>{
                R"({"type": "error", "message": "Command mode needs AI light or full (> ai); nothing was changed"})"});
  EXPECT_EQ(probe().pending(), 0);

  events.clear();
  // With loads held, the tier is "full" but no model is ready, so the rewrite gets a different
  // error.
  ai->hold_loads = true;
  engine->handle_line(R"({"cmd": "config", "ai": "full"})");
  engine->handle_line(R"({"cmd": "rewrite", "instruction": "x"})");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_EQ(lines_of({"error"}),
            std::vector<std::string>{
                R"({"type": "error", "message": "The AI is still loading or unavailable; nothing was changed"})"});
}

TEST_F(EngineTest, RewriteConvertsToTraditionalExceptJapaneseAndKorean) {
  ai->rewrite_answer = "汉语";
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(R"({"type": "ai", "ready": true})"));
  // Japanese and Korean keep the simplified answer. English, an empty language and Chinese convert
  // it to traditional.
  const std::pair<const char*, const char*> cases[] = {
      {"ja", "汉语"}, {"ko", "汉语"}, {"en", "漢語"}, {"", "漢語"}, {"zh", "漢語"}};
  for (const auto& [language, text] : cases) {
    events.clear();
    engine->handle_line(Json{{"cmd", "rewrite"}, {"instruction", "i"}, {"language", language}}.dump());
    ASSERT_TRUE(wait_line(READY));
    ASSERT_EQ(lines_of({"text"}).size(), 1u) << language;
    EXPECT_NE(lines_of({"text"})[0].find(std::string("\"text\": \"") + text + "\""), std::string::npos) << language;
  }
  events.clear();
  // Setting chinese to "simplified" turns the conversion off, even for "zh".
  engine->handle_line(R"({"cmd": "config", "chinese": "simplified"})");
  engine->handle_line(R"({"cmd": "rewrite", "instruction": "i", "language": "zh"})");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_NE(lines_of({"text"})[0].find("\"text\": \"汉语\""), std::string::npos);
}

// The converter's dictionaries cost memory for as long as the engine runs: they load with the first
// text that is converted, not at start, nor for texts that stay as they are.
TEST_F(EngineTest, TheChineseConverterLoadsWithTheFirstTextItConverts) {
  // Whether the dictionaries are loaded is shared across the process, so an earlier conversion
  // makes this test unable to see the first load.
  if (traditional_loaded()) GTEST_SKIP() << "an earlier test in this process converted a text";
  ai->rewrite_answer = "汉语";
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(R"({"type": "ai", "ready": true})"));
  EXPECT_FALSE(traditional_loaded()) << "at start";
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  ASSERT_EQ(lines_of({"text"}).size(), 1u);
  events.clear();
  engine->handle_line(R"({"cmd": "rewrite", "instruction": "i", "language": "ja"})");
  ASSERT_TRUE(wait_line(READY));
  // Neither the English dictation nor the Japanese rewrite converted anything, so nothing has
  // loaded yet.
  EXPECT_FALSE(traditional_loaded()) << "after an English dictation and a Japanese rewrite";
  events.clear();
  engine->handle_line(R"({"cmd": "rewrite", "instruction": "i", "language": "zh"})");
  ASSERT_TRUE(wait_line(READY));
  ASSERT_EQ(lines_of({"text"}).size(), 1u);
  EXPECT_NE(lines_of({"text"})[0].find("\"text\": \"漢語\""), std::string::npos) << lines_of({"text"})[0];
  EXPECT_TRUE(traditional_loaded());
}

TEST_F(EngineTest, PolisherChoiceFollowsTierAndReadiness) {
  // "light" and ready: the polish model, with the app and the keep list.
  start(Json{{"ai", "light"}, {"words", {"Quibbet"}}});
  ASSERT_TRUE(wait_line(R"({"type": "ai", "ready": true})"));
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  // Each polish is recorded as text|app|window title|a count, which is 1 here for the list
  // {"Quibbet"}. Only the polisher ran, not the fixer.
  EXPECT_EQ(ai->get(&FakeAi::polishes), std::vector<std::string>{"Hello world.|notepad|Notes - Notepad|1"});
  EXPECT_NE(lines_of({"text"})[0].find(R"("text": "Polished.")"), std::string::npos);
  EXPECT_TRUE(ai->get(&FakeAi::fixes).empty());
}

TEST_F(EngineTest, WordListChangedDuringAJobCountsForThePolishAndTheRules) {
  speech->segments = {" the planet is earth"};
  ai->polish_answer = "The planet is Earth.";
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(R"({"type": "ai", "ready": true})"));
  speech->hold = true;
  tap("right ctrl");
  tap("right ctrl");
  // Waiting for the first recogniser call proves the job has started before the new word list is
  // sent.
  ASSERT_TRUE(wait_until([&] { return !speech->get_calls().empty(); }));
  // The job is transcribing; the word list arrives now.
  const std::vector<std::string> words = {"planet -> world", "Quibbet"};
  engine->handle_line(Json{{"cmd", "config"}, {"words", words}}.dump());
  speech->release();
  ASSERT_TRUE(wait_line(READY));
  // The polish saw the transcript " the planet is earth" trimmed and capitalised, and the keep
  // count of the list sent during the job. After the polish, the rule "planet -> world" turns "The
  // planet is Earth." into "The world is Earth.".
  EXPECT_EQ(ai->get(&FakeAi::polishes),
            std::vector<std::string>{"The planet is earth|notepad|Notes - Notepad|" +
                                     std::to_string(keep_words(words).size())});
  EXPECT_NE(lines_of({"text"})[0].find(R"("text": "The world is Earth.")"), std::string::npos) << lines_of({"text"})[0];
}

TEST_F(EngineTest, FixModelServesTheOffTier) {
  start();
  // With no tier configured, only the fix model loads. It then cleans every transcript, and no
  // polish runs.
  ASSERT_TRUE(ai->wait_loads(1));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(probe().fix_ready());
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_EQ(ai->get(&FakeAi::fixes), std::vector<std::string>{"Hello world."});
  EXPECT_TRUE(ai->get(&FakeAi::polishes).empty());
  EXPECT_TRUE(lines_of({"ai"}).empty());  // the fix model is silent
}

TEST_F(EngineTest, FailedPolishModelMeansNoPolisherAtAll) {
  // The load failure's message is passed on as an error line. Afterwards neither polish nor fix
  // runs, and the transcript is sent unchanged.
  ai->load_failures["quibbet-polish"] = "LM Studio could not load it; using plain cleanup";
  start(Json{{"ai", "light"}});
  ASSERT_TRUE(wait_line(R"({"type": "error", "message": "LM Studio could not load it; using plain cleanup"})"));
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_TRUE(ai->get(&FakeAi::polishes).empty());
  EXPECT_TRUE(ai->get(&FakeAi::fixes).empty());
  EXPECT_NE(lines_of({"text"})[0].find(R"("text": "Hello world.")"), std::string::npos);
}

}  // namespace
}  // namespace quibbet::testing
