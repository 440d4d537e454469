#include "engine/transcriber.h"

#include <stdexcept>

#include "text/chinese.h"
#include "text/finish.h"
#include "text/tidy.h"
#include "text/unicode.h"

namespace quibbet {

Transcriber::Transcriber(TranscriberParts parts) : parts_(std::move(parts)) {}

// The one language choice of a recording: the language its first piece with words fixed, as a single
// transcription of the whole recording would decide it once; before that, the recogniser's pick among
// the allowed languages for this audio.
std::optional<std::string> Transcriber::language_for(const std::vector<float>& audio, const Pieces* pieces,
                                                       const Settings& settings) {
  if (pieces)
    if (std::optional<std::string> fixed = pieces->language()) return fixed;
  return parts_.speech->pick_language(audio, settings.languages());
}

// Any stretch of a recording, transcribed the one way: the words of `guess` (a guess of exactly this
// stretch) when it still stands and ran with the settings that hold now; else the recogniser, in the
// recording's language. A tail that a cut left empty (the tap came right at it) has no words.
SpeechPort::Transcript Transcriber::transcribe(const std::vector<float>& audio, const Pieces* pieces,
                                                 const Guess* guess, const Settings& settings,
                                                 const std::atomic<bool>* stop) {
  if (guess)
    if (auto words = guess->transcript_for(settings.languages(), settings.words->vocab)) return std::move(*words);
  if (pieces && audio.empty()) return {{}, pieces->language().value_or("en")};
  return parts_.speech->transcribe(audio, language_for(audio, pieces, settings), settings.languages(),
                                   settings.words->vocab, stop);
}

void Transcriber::run_piece(const PieceJob& job) {
  Pieces& pieces = *job.pieces;
  if (pieces.cancelled() || pieces.failed()) return;  // thrown away, or failed already
  try {
    const auto settings = parts_.settings.get();
    pieces.add(transcribe(job.audio, &pieces, job.adopted.get(), *settings, pieces.stop_flag()));
  } catch (const std::exception& e) {
    pieces.fail(e.what());
  } catch (...) {
    pieces.fail("unknown error");
  }
}

void Transcriber::run_guess(const GuessJob& job) {
  Guess& guess = *job.guess;
  const auto settings = parts_.settings.get();
  std::optional<SpeechPort::Transcript> transcript;
  if (!guess.cancelled() && !job.pieces->cancelled() && !job.pieces->failed()) {
    try {
      transcript = transcribe(job.audio, job.pieces.get(), nullptr, *settings, guess.stop_flag());
    } catch (...) {
      transcript.reset();
    }
  }
  guess.finish(std::move(transcript), settings->languages(), settings->words->vocab);
}

JobEnd Transcriber::run_speech(const SpeechJob& job) {
  const double started = parts_.clock();
  const auto settings = parts_.settings.get();
  const Pieces* pieces = job.audio.pieces.get();
  std::vector<std::string> segments;
  if (pieces) {
    Pieces::Found found = pieces->found();
    if (found.failure) throw std::runtime_error(*found.failure);
    segments = std::move(found.segments);
  }
  // With a guess that stands, the speaker had stopped: the words were ready at the tap.
  const SpeechPort::Transcript transcript =
      transcribe(job.audio.tail, pieces, job.audio.guess.get(), *settings, nullptr);
  segments.insert(segments.end(), transcript.segments.begin(), transcript.segments.end());
  std::string joined;
  for (const auto& s : segments) joined += s;
  const std::string raw = trimmed(joined);  // white space of every script (U+3000, U+00A0, ...)

  if (job.command) {
    const std::string instruction = tidy(raw);
    if (instruction.empty()) return JobEnd::Done;
    parts_.on_command(job.app);
    parts_.events.command(instruction, transcript.language);
    return JobEnd::AwaitsRewrite;
  }

  // The keep list, the Chinese setting and the rules are read when the pipeline gets to them: a
  // setting changed during the job counts for the parts that come after the change.
  Polisher polisher;
  if (settings->ai != Tier::Off && parts_.polish_ready()) {
    polisher = [this, app = job.app](const std::string& text) {
      return parts_.ai->polish(text, app.exe, app.title, parts_.settings.get()->words->keep);
    };
  } else if (settings->ai == Tier::Off && parts_.fix_ready()) {
    polisher = [this](const std::string& text) { return parts_.ai->fix(text); };
  }
  const std::string text = finish_text(
      raw, transcript.language, polisher, [this] { return parts_.settings.get()->chinese; },
      [this]() -> std::shared_ptr<const Rules> {
        std::shared_ptr<const Words> words = parts_.settings.get()->words;
        return std::shared_ptr<const Rules>(words, &words->rules);  // shares the word list's ownership
      });

  parts_.events.text({text, raw, job.app.exe, job.seconds,
                      static_cast<int64_t>((parts_.clock() - started) * 1000.0), transcript.language});
  return JobEnd::Done;
}

void Transcriber::run_rewrite(const RewriteJob& job) {
  const double started = parts_.clock();
  const Tier tier = parts_.settings.get()->ai;
  std::optional<std::string> result;
  if (tier != Tier::Off && parts_.polish_ready()) result = parts_.ai->rewrite(job.instruction, job.selection);
  if (!result) {
    parts_.events.error(tier == Tier::Off ? "Command mode needs AI light or full (> ai); nothing was changed"
                                          : "The AI is still loading or unavailable; nothing was changed");
    return;
  }
  if (parts_.settings.get()->chinese == "traditional" && job.language != "ja" && job.language != "ko")
    result = to_traditional(*result);
  parts_.events.rewritten(*result, job.instruction, static_cast<int64_t>((parts_.clock() - started) * 1000.0),
                          job.language);
}

}  // namespace quibbet
