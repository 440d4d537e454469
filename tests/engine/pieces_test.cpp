// Long recordings cut into pieces while they run: where the cuts fall, and what the shell sees of a
// dictation transcribed in pieces (the same events as one transcribed whole).
#include <sstream>

#include "engine/pieces.h"
#include "engine_fixture.h"

namespace quibbet::testing {
namespace {

const std::string READY = R"({"type": "status", "state": "ready"})";

// Windows written as runs: "S12" twelve windows of speech, "Q4" four of silence, "L1" one of speech
// quieter than the rest, with "/" switching between a worker that is idle (a pause may cut) and one
// that is busy. Returns the cuts the cutter made.
std::vector<size_t> cuts_of(const std::string& script, CutRules rules) {
  PieceCutter cutter(rules);
  std::vector<size_t> cuts;
  bool idle = true;
  std::istringstream in(script);
  std::string run;
  while (in >> run) {
    if (run == "/") {
      idle = !idle;
      continue;
    }
    const char kind = run[0];
    const int count = std::stoi(run.substr(1));
    for (int i = 0; i < count; ++i) {
      const float speech = kind == 'Q' ? 0.01f : kind == 'M' ? 0.4f : 0.99f;
      const float loudness = kind == 'Q' ? 1e-6f : kind == 'L' ? 0.001f : 0.01f;
      if (auto cut = cutter.next(speech, loudness, idle).cut) cuts.push_back(*cut);
    }
  }
  return cuts;
}

TEST(PieceCutter, CutsAtPausesAfterEnoughSpeechAndNeverPastTheLongestPiece) {
  const CutRules rules{.speech = 10, .pause = 4, .longest = 40};
  struct Case {
    const char* name;
    const char* script;
    std::vector<size_t> cuts;
  } cases[] = {
      {"a pause after enough speech: the middle of the pause", "S12 Q4 S3", {14}},
      {"a longer pause still cuts once", "S12 Q20 S3", {14}},
      {"too little speech before the pause", "S8 Q6 S3", {}},
      {"a gap shorter than a pause does not cut", "S12 Q3 S5 Q4", {22}},
      {"an unsure window breaks the silence as speech would", "S12 Q2 M1 Q2 S2", {}},
      {"speech is counted again from the cut", "S12 Q4 S8 Q4 S2 Q4", {14, 32}},
      {"silence before the speech does not count as speech", "Q10 S6 Q4", {}},
      {"a busy worker holds the cut until it is free, still in the pause", "/ S12 Q6 / Q2", {15}},
      {"a busy worker: the longest piece is cut at its quietest window", "/ S30 L1 S20", {30}},
      {"no quiet window: the latest of the equally loud", "/ S45", {39}},
      {"the quietest point is looked for in the second half only", "/ S5 L1 S40", {39}},
      {"after a forced cut the rest counts towards the next piece", "/ S30 L1 S20 / S1 Q4", {30, 54}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cuts_of(c.script, rules), c.cuts);
  }
}

// The rules for a recogniser whose cost follows the audio's length, beside today's window rules on the
// same speech: phrases of two seconds (62 windows) and pauses of 0.6 s (19 windows) are the common case.
// A cut at a pause falls where the guess started 12 windows into it ends, which the cut adopts.
TEST(PieceCutter, ForACostThatFollowsLengthEveryPauseAfterASecondOfSpeechCuts) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<size_t> at_every_pause, window;
  } cases[] = {
      {"phrases with pauses: a cut in each pause", "S62 Q19 S62 Q19 S62", {74, 155}, {}},
      {"a long pause cuts once", "S62 Q60 S62", {74}, {}},
      {"gaps under half a second never cut", "S62 Q15 S62 Q15 S62", {}, {}},
      {"less than a second of speech is not a piece", "S20 Q20 S20 Q20 S5", {68}, {}},
      {"a lone word after a cut waits for what follows", "S62 Q19 S10 Q19 S62 Q19", {74, 180}, {}},
      {"a busy worker: the cut waits for it, still in the pause", "/ S62 Q18 / Q2", {71}, {}},
      {"ten seconds of speech: both rules cut there", "S320 Q20 S10", {332}, {332}},
      {"no pause at all: both cut at the longest piece", "S1000", {936}, {936}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cuts_of(c.script, CutRules::at_every_pause()), c.at_every_pause);
    EXPECT_EQ(cuts_of(c.script, CutRules{}), c.window);
  }
}

// The same scripts with guesses: "+" switches whether the last guess handed over is still running
// (no new guess starts then). Returns what the cutter decided, window by window.
std::vector<std::string> steps_of(const std::string& script, CutRules rules) {
  PieceCutter cutter(rules);
  std::vector<std::string> steps;
  bool idle = true, running = false;
  size_t window = 0;
  std::istringstream in(script);
  std::string run;
  while (in >> run) {
    if (run == "/" || run == "+") {
      bool& flag = run == "/" ? idle : running;
      flag = !flag;
      continue;
    }
    const char kind = run[0];
    const int count = std::stoi(run.substr(1));
    for (int i = 0; i < count; ++i, ++window) {
      const float speech = kind == 'Q' ? 0.01f : kind == 'M' ? 0.4f : 0.99f;
      const float loudness = kind == 'Q' ? 1e-6f : kind == 'L' ? 0.001f : 0.01f;
      const size_t from = cutter.last_cut();
      const PieceStep step = cutter.next(speech, loudness, idle, running);
      const std::string at = " at " + std::to_string(window);
      if (step.drop_guess) steps.push_back("drop" + at);
      if (step.cut) steps.push_back("cut " + std::to_string(*step.cut) + (step.adopt_guess ? " adopting" : ""));
      if (step.start_guess) {
        EXPECT_EQ(cutter.guess_end(), window + 1);
        steps.push_back("guess " + std::to_string(from) + "-" + std::to_string(window + 1));
      }
    }
  }
  return steps;
}

TEST(PieceCutter, StartsGuessesAtPausesDropsThemOnSpeechAndCutsWhereTheyEnd) {
  struct Case {
    const char* name;
    size_t guess_after;
    const char* script;
    std::vector<std::string> steps;
    size_t guess_after_most = 24;
  } cases[] = {
      {"the cut at the pause falls where the guess ends and takes it", 2, "S12 Q6", {"guess 0-14", "cut 14 adopting"}},
      {"a guess late in the pause: still its end", 4, "S12 Q6", {"guess 0-16", "cut 16 adopting"}},
      {"a guess at the pause's first window", 1, "S12 Q6", {"guess 0-13", "cut 13 adopting"}},
      {"the pause cuts before a guess would start: the middle", 6, "S12 Q6", {"cut 15"}},
      {"speech drops the guess", 2, "S5 Q3 S1", {"guess 0-7", "drop at 8"}},
      {"an unsure window keeps the guess but the cut lands after it", 2, "S12 Q2 M1 Q6",
       {"guess 0-14", "drop at 20", "cut 18"}},
      {"a standing guess lets the pause cut while the worker is busy", 2, "S12 Q2 / Q4",
       {"guess 0-14", "cut 14 adopting"}},
      {"a busy worker: no guess, and no cut at the pause", 2, "/ S12 Q8", {}},
      {"no new guess while the last one still runs", 2, "S5 Q3 S1 + Q3 + Q1",
       {"guess 0-7", "drop at 8", "guess 0-13"}},
      {"silence before any speech starts no guess", 2, "Q6 S1 Q2", {"guess 0-9"}},
      {"after a cut the next guess covers the stretch since it", 2, "S12 Q6 S3 Q2",
       {"guess 0-14", "cut 14 adopting", "guess 14-23"}},
      {"the longest piece cut elsewhere drops the guess", 2, "S5 Q2 M33", {"guess 0-7", "drop at 39", "cut 39"}},
      {"a guess talked over: the next waits twice as long", 2, "S5 Q3 S1 Q3 S1 Q5",
       {"guess 0-7", "drop at 8", "guess 0-17"}},
      {"each guess talked over doubles the wait, up to the most", 2, "S5 Q2 S1 Q4 S1 Q5 S1 Q5",
       {"guess 0-7", "drop at 7", "guess 0-12", "drop at 12", "guess 0-18", "drop at 18", "guess 0-24"}, 5},
      {"the wait stays longer after a cut", 2, "S5 Q2 S1 S12 Q6 S1 Q4",
       {"guess 0-7", "drop at 7", "guess 0-24", "cut 24 adopting", "guess 24-31"}},
      {"a guess dropped by a cut elsewhere leaves the wait as it was", 2, "S5 Q2 M33 S1 Q2",
       {"guess 0-7", "drop at 39", "cut 39", "guess 39-43"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(steps_of(c.script, {.speech = 10,
                                  .pause = 6,
                                  .longest = 40,
                                  .guess_after = c.guess_after,
                                  .guess_after_most = c.guess_after_most}),
              c.steps);
  }
  // Windows heard after the tap cut nothing; speech among them drops the guess, silence keeps it.
  PieceCutter cutter({.speech = 10, .pause = 6, .longest = 40, .guess_after = 2});
  for (int i = 0; i < 7; ++i) (void)cutter.next(i < 5 ? 0.99f : 0.01f, 0.01f, true);
  ASSERT_EQ(cutter.guess_end(), 7u);
  EXPECT_FALSE(cutter.drop_at_end(0.4f));
  EXPECT_EQ(cutter.guess_end(), 7u);
  EXPECT_TRUE(cutter.drop_at_end(0.9f));
  EXPECT_EQ(cutter.guess_end(), std::nullopt);
  EXPECT_FALSE(cutter.drop_at_end(0.9f));
}

// The samples of a run of windows: loud (speech for the fake follower) or digital silence.
std::vector<float> windows(size_t n, float value) { return std::vector<float>(n * 512, value); }
std::vector<float> talking(size_t n) { return windows(n, 0.1f); }
std::vector<float> silence(size_t n) { return windows(n, 0.0f); }

class PiecesTest : public EngineTest {
 protected:
  // Speech enough for a piece (344 windows, 11 s) and a pause of about a second (31 windows): a guess
  // starts 12 windows into the pause, and the cut that follows takes it as the piece.
  static constexpr size_t SPOKEN = 344, PAUSE = 31, CUT = SPOKEN + 12;

  void hear(const std::vector<float>& samples) { mic->hear(samples); }
  // Speech enough for a piece, then the pause that cuts it.
  void speak_a_piece() {
    hear(talking(SPOKEN));
    hear(silence(PAUSE));
  }
  // Lets the follower see that the worker has nothing to do.
  bool worker_done() {
    return wait_until([&] { return probe().worker_idle(); });
  }
  std::vector<size_t> call_samples() {
    std::lock_guard<std::mutex> lock(speech->mu);
    std::vector<size_t> out;
    for (const auto& c : speech->calls) out.push_back(c.samples);
    return out;
  }
};

TEST_F(PiecesTest, ALongDictationIsTranscribedInPiecesAndReportedOnce) {
  speech->answers = {{" One", " two."}, {" Three."}, {" Four."}};
  ai->load_failures["quibbet-fix"] = "no fix model";
  start(Json{{"language", "en,de"}});
  events.clear();
  tap("right ctrl");
  speak_a_piece();
  ASSERT_TRUE(speech->wait_calls(1));
  ASSERT_TRUE(worker_done());
  speak_a_piece();
  ASSERT_TRUE(speech->wait_calls(2));
  ASSERT_TRUE(worker_done());
  hear(talking(100));
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));

  const size_t total = 2 * (SPOKEN + PAUSE) + 100;
  const size_t second_cut = SPOKEN + PAUSE + SPOKEN + 12;
  EXPECT_EQ(call_samples(), (std::vector<size_t>{CUT * 512, (second_cut - CUT) * 512, (total - second_cut) * 512}));
  // The language is chosen once, on the first piece, and every piece is transcribed in it.
  EXPECT_EQ(speech->picked_from.size(), 1u);
  EXPECT_EQ(speech->get_calls(), (std::vector<std::string>{"en|", "en|", "en|"}));
  const auto texts = lines_of({"text"});
  ASSERT_EQ(texts.size(), 1u);
  const std::string prefix = R"({"type": "text", "text": "One two. Three. Four.", "raw": "One two. Three. Four.", )"
                             R"("app": "notepad", "seconds": 27.2, "ms": )";
  EXPECT_EQ(texts[0].substr(0, prefix.size()), prefix);
  // Recording, hands-free, transcribing, ready: the pieces show nothing.
  EXPECT_EQ(lines_of({"status"}).size(), 4u);
  EXPECT_EQ(lines_of({"error"}).size(), 0u);
}

// A recogniser whose cost follows the audio's length gets its recordings cut at every pause: each
// phrase is transcribed once, in the pause after it, and the tap finds only the last one left.
TEST_F(PiecesTest, ARecogniserWhoseCostFollowsLengthHasEveryPhraseCutOff) {
  speech->length_cost = true;
  speech->answers = {{" One."}, {" Two."}, {" Three."}};
  start();
  events.clear();
  tap("right ctrl");
  constexpr size_t PHRASE = 62;  // two seconds
  for (size_t n = 1; n <= 2; ++n) {
    hear(talking(PHRASE));
    hear(silence(PAUSE));
    ASSERT_TRUE(speech->wait_calls(n));
    ASSERT_TRUE(worker_done());
  }
  hear(talking(PHRASE));
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  // Each cut falls where the guess that started 12 windows into the pause ends.
  const size_t first = PHRASE + 12, second = 2 * PHRASE + PAUSE + 12, total = 3 * PHRASE + 2 * PAUSE;
  EXPECT_EQ(call_samples(), (std::vector<size_t>{first * 512, (second - first) * 512, (total - second) * 512}));
  const auto texts = lines_of({"text"});
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(R"("raw": "One. Two. Three.")"), std::string::npos) << texts[0];
}

TEST_F(PiecesTest, ShortDictationsAndBrokenFollowersLeaveTheRecordingWhole) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    bool follower_fails;
  };
  std::vector<float> short_one = talking(250);  // 8 s, then a pause and a little more
  for (const auto& part : {silence(PAUSE), talking(30)}) short_one.insert(short_one.end(), part.begin(), part.end());
  std::vector<float> long_one = talking(SPOKEN);
  for (const auto& part : {silence(PAUSE), talking(30)}) long_one.insert(long_one.end(), part.begin(), part.end());
  const Case cases[] = {{"shorter than a piece", short_one, false}, {"the follower fails", long_one, true}};
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    speech->follower->fail = c.follower_fails;
    tap("right ctrl");
    hear(c.audio);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the follower has read it all
    tap("right ctrl");
    ASSERT_TRUE(wait_line(READY));
    // (A guess at the pause may have come before: the speech after it made it stale.)
    EXPECT_EQ(call_samples().back(), c.audio.size());
    EXPECT_EQ(lines_of({"text"}).size(), 1u);
  }
}

TEST_F(PiecesTest, EarlierDictationsFinishFirstAndTheLongestPieceFitsTheWindow) {
  speech->hold = true;
  speech->answers = {{" First."}, {" Second"}, {" part."}};
  ai->load_failures["quibbet-fix"] = "no fix model";
  start();
  tap("right ctrl");
  tap("right ctrl");  // the first dictation's job waits in the recogniser
  ASSERT_TRUE(speech->wait_calls(1));
  tap("right ctrl");
  // 34 s without a pause, a little quieter around 20 s: the worker is busy, so only the longest
  // piece is cut, at its quietest window.
  std::vector<float> talk = talking(640);
  for (size_t i = 0; i < 512; ++i) talk[640 * 512 - 512 + i] = 0.05f;  // window 639
  const std::vector<float> rest = talking(420);
  talk.insert(talk.end(), rest.begin(), rest.end());
  hear(talk);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  speech->release();
  ASSERT_TRUE(speech->wait_calls(2));
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_EQ(call_samples(), (std::vector<size_t>{51200, 639 * 512, (1060 - 639) * 512}));
  const auto texts = lines_of({"text"});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(R"("text": "First.")"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find(R"("text": "Second part.")"), std::string::npos) << texts[1];
}

TEST_F(PiecesTest, CancellingStopsTheBackgroundPieceAndNothingReachesTheShell) {
  speech->hold = true;
  speech->answers = {{" Lost."}};
  start();
  tap("right ctrl");
  speak_a_piece();
  ASSERT_TRUE(speech->wait_calls(1));  // the piece is being transcribed
  tap("esc");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(speech->mu);
    return speech->aborted == 1;
  }));
  ASSERT_TRUE(worker_done());
  EXPECT_EQ(lines_of({"status"}).back(), R"({"type": "status", "state": "ready", "detail": "cancelled"})");

  speech->release();
  events.clear();
  mic->blocks = 100;
  tap("right ctrl");
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  const auto texts = lines_of({"text"});
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(R"("raw": "Hello world.")"), std::string::npos) << texts[0];
  EXPECT_EQ(call_samples().size(), 2u);
}

TEST_F(PiecesTest, AFailedPieceFailsTheDictationOnce) {
  speech->fail = "the model broke";  // the guess at the first pause fails too, and is forgotten
  start();
  tap("right ctrl");
  speak_a_piece();
  ASSERT_TRUE(speech->wait_calls(1));
  ASSERT_TRUE(worker_done());
  speak_a_piece();
  hear(talking(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  tap("right ctrl");
  ASSERT_TRUE(wait_line(READY));
  EXPECT_EQ(lines_of({"error"}),
            std::vector<std::string>{R"({"type": "error", "message": "Transcription failed: the model broke"})"});
  EXPECT_TRUE(lines_of({"text"}).empty());
  EXPECT_EQ(call_samples().size(), 2u);  // the guess and the piece; nothing after the failure
}

// Dictations that end with the speaker falling silent: the words are transcribed during the pause.
TEST_F(PiecesTest, AGuessAtThePauseIsTheDictationWhenNoSpeechFollows) {
  struct Case {
    const char* name;
    bool held;  // the guess is still running at the tap
  };
  speech->answers = {{" Ready", " early."}, {" Ready", " early."}};
  ai->load_failures["quibbet-fix"] = "no fix model";
  start();
  for (const Case c : {Case{"done before the tap", false}, Case{"still running at the tap", true}}) {
    SCOPED_TRACE(c.name);
    events.clear();
    const size_t before = call_samples().size();
    speech->hold = c.held;
    tap("right ctrl");
    hear(talking(100));
    hear(silence(40));
    ASSERT_TRUE(speech->wait_calls(before + 1));
    if (!c.held) { ASSERT_TRUE(worker_done()); }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest of the pause is read
    tap("right ctrl");
    if (c.held) speech->release();
    ASSERT_TRUE(wait_line(READY));
    // One transcription: the guess, of the speech and the first 12 windows of the pause.
    EXPECT_EQ(call_samples().size(), before + 1);
    EXPECT_EQ(call_samples().back(), 112u * 512);
    const auto texts = lines_of({"text"});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(R"("raw": "Ready early.", "app": "notepad", "seconds": 4.48)"), std::string::npos)
        << texts[0];
  }
}

TEST_F(PiecesTest, SpeechAfterTheGuessStopsItAndTheTapTranscribesAgain) {
  struct Case {
    const char* name;
    size_t read_first_ms;  // how long the follower may read before the tap
  };
  speech->answers = {{" Half."}, {" Whole", " thing."}, {" Half."}, {" Whole", " thing."}};
  start();
  for (const Case c : {Case{"the follower hears the speech", 150}, Case{"speech just before the tap", 0}}) {
    SCOPED_TRACE(c.name);
    events.clear();
    const size_t before = call_samples().size();
    speech->hold = c.read_first_ms > 0;  // the guess is under way when the speech comes back
    tap("right ctrl");
    hear(talking(100));
    hear(silence(20));
    ASSERT_TRUE(speech->wait_calls(before + 1));
    if (!speech->hold) { ASSERT_TRUE(worker_done()); }
    hear(talking(3));
    if (c.read_first_ms > 0) {
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(speech->mu);
        return speech->aborted == 1;
      }));
    }
    tap("right ctrl");
    speech->release();
    ASSERT_TRUE(wait_line(READY));
    EXPECT_EQ(call_samples().size(), before + 2);
    EXPECT_EQ(call_samples().back(), 123u * 512);
    const auto texts = lines_of({"text"});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(R"("raw": "Whole thing.")"), std::string::npos) << texts[0];
  }
}

}  // namespace
}  // namespace quibbet::testing
