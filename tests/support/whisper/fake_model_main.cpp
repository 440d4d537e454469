// quibbet-fake-model: writes a synthetic Whisper, Parakeet or voice-activity model file (see
// fake_model.h and fake_parakeet.h).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "audio/hub_cache.h"
#include "audio/model_table.h"
#include "whisper/fake_model.h"
#include "whisper/fake_parakeet.h"

namespace {

// Printed to stdout for -h or --help, and appended after the message of every error on stderr.
const char kUsage[] =
    "usage: quibbet-fake-model [options] OUT.bin\n"
    "  --size NAME          tiny, base, small, medium, large-v3, large-v3-turbo; NAME.en for English-only (tiny)\n"
    "  --weights TYPE       q8_0 or f16 (q8_0)\n"
    "  --random             random weights: real compute, nonsense words\n"
    "  --text TEXT          what the scripted model hears (\" Hello world.\")\n"
    "  --tokens A|B|C       the same as exact vocabulary pieces\n"
    "  --language CODE      the language it detects (en)\n"
    "  --languages C=W,...  detection weights, most likely first, e.g. zh=3,en=2\n"
    "  --vocab WORD         an extra vocabulary entry (repeatable), e.g. a hot word\n"
    "  --prompt-positions N decoder positions a prompt takes before start-of-transcript (0)\n"
    "  --seed N             weight noise seed (1)\n"
    "  --vad speech|silence write a voice-activity model that hears all speech or none instead\n"
    "  --vad loudness       one that hears speech where the audio is loud (RMS 0.006 and up)\n"
    "  --parakeet           a scripted Parakeet TDT model instead (--text, --tokens as SentencePiece\n"
    "                       pieces, --weights f32 or f16 (f32) and --seed apply)\n"
    "  --cache DIR --as NAME  also file OUT in a Hugging Face cache folder as model NAME (or \"vad\")\n";

// Keeps empty fields and never returns an empty vector: "a||b" gives "a", "", "b", and "" gives
// one empty string.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "zh=3,en=2" with ',', the separator is found at 4, "zh=3" is pushed and start becomes 5;
  // no separator follows, so the push after the loop adds "en=2".
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

// Options go into a FakeWhisperModel and a few locals. Exactly one kind of file (Parakeet,
// voice-activity or Whisper) is then written to OUT, and is optionally copied into a cache.
// Anything thrown, including a number parse failure, ends with exit code 2.
int main(int argc, char** argv) {
  using namespace quibbet;
  testing::FakeWhisperModel model;
  // The text matters only when --tokens is absent. Its leading space is part of what the model
  // hears.
  std::string text = " Hello world.", vad, out, cache, as;
  // The flags let the choices after the loop ignore option order. --text cannot override --tokens,
  // and Parakeet gets its own weights default only when --weights was not given.
  bool tokens_given = false, parakeet = false, weights_given = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Advances i past the consumed value, so the loop never reads it as an option. An option
      // given as the last argument throws.
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        return argv[++i];
      };
      // A repeated option overrides the earlier one. --language replaces the whole weight list
      // with one entry of weight 1.
      if (arg == "--size") model.size = value();
      else if (arg == "--weights") model.weights = value(), weights_given = true;
      else if (arg == "--random") model.scripted = false;
      else if (arg == "--parakeet") parakeet = true;
      else if (arg == "--text") text = value();
      else if (arg == "--tokens") model.tokens = split(value(), '|'), tokens_given = true;
      else if (arg == "--language") model.languages = {{value(), 1.0f}};
      else if (arg == "--languages") {
        // Drops the default or any earlier --language entry, so only the listed pairs count, in
        // the order given.
        model.languages.clear();
        for (const auto& item : split(value(), ',')) {
          const auto eq = item.find('=');
          if (eq == std::string::npos) throw std::runtime_error("--languages wants CODE=WEIGHT pairs");
          // "en=" or "en=x" makes std::stof throw std::invalid_argument, which is reported like
          // any other error.
          model.languages.emplace_back(item.substr(0, eq), std::stof(item.substr(eq + 1)));
        }
      } else if (arg == "--vocab") model.extra_vocab.push_back(value());
      else if (arg == "--prompt-positions") model.prompt_positions = std::stoi(value());
      else if (arg == "--seed") model.seed = static_cast<uint32_t>(std::stoul(value()));
      else if (arg == "--vad") vad = value();
      else if (arg == "--cache") cache = value();
      else if (arg == "--as") as = value();
      else if (arg == "-h" || arg == "--help") {
        // Help exits at once with 0, even if later arguments would be errors.
        std::fputs(kUsage, stdout);
        return 0;
      } else if (!arg.empty() && arg[0] == '-') throw std::runtime_error("unknown option " + arg);
      else if (out.empty()) out = arg;
      else throw std::runtime_error("more than one output file");
    }
    // Checked only after the loop, so OUT may appear anywhere among the options.
    if (out.empty()) throw std::runtime_error("no output file");
    if (cache.empty() != as.empty()) throw std::runtime_error("--cache and --as go together");
    // Runs after all options are parsed, so --parakeet given after --text still picks the cutting.
    // " Hello world." gives "▁Hello", "▁world", "." for Parakeet.
    if (!tokens_given) model.tokens = parakeet ? testing::sentencepiece_pieces(text) : testing::split_text(text);

    // --parakeet takes precedence over --vad, but the two together are rejected next.
    if (parakeet) {
      if (!vad.empty() || !model.scripted) throw std::runtime_error("--parakeet goes with neither --vad nor --random");
      testing::FakeParakeetModel p;
      p.pieces = model.tokens;
      // f32 is the default because write_fake_parakeet_model throws on q8_0.
      p.weights = weights_given ? model.weights : "f32";
      p.seed = model.seed;
      testing::write_fake_parakeet_model(out, p);
    } else if (!vad.empty()) {
      // --random is not rejected here, and model.scripted plays no part in a voice-activity file.
      if (vad != "speech" && vad != "silence" && vad != "loudness")
        throw std::runtime_error("--vad wants speech, silence or loudness");
      // The loudness model takes no seed; speech and silence use --seed.
      if (vad == "loudness") testing::write_loudness_vad_model(out);
      else testing::write_fake_vad_model(out, vad == "speech", model.seed);
    } else {
      // Every Whisper option (size, weights, tokens, languages, vocab, prompt positions, seed,
      // scripted) reaches the writer through model.
      testing::write_fake_whisper_model(out, model);
    }

    // Runs after OUT is fully written, whichever kind of file it is, so the digests describe the
    // final bytes.
    if (!cache.empty()) {
      // "vad" selects the voice-activity entry. Any other name is looked up as a speech model, and
      // an empty optional means the name is unknown.
      std::optional<ModelFile> file = as == "vad" ? std::optional<ModelFile>(vad_model_file()) : speech_model_file(as);
      if (!file) throw std::runtime_error("unknown model name '" + as + "'");
      const FileDigests digests = file_digests(out);
      std::filesystem::create_directories(cache);
      // The dot-prefixed name is keyed by content. Overwriting lets a rerun with identical output
      // succeed instead of failing on an existing file.
      const std::filesystem::path copy = std::filesystem::path(cache) / (".fake-" + digests.sha256);
      std::filesystem::copy_file(out, copy, std::filesystem::copy_options::overwrite_existing);
      // The file's own SHA-1 stands in for the commit: any 40 hex digits will do.
      place_in_cache(cache, *file, digests.sha1, digests.sha256, copy);
    }
  } catch (const std::exception& e) {
    // The usage text follows the message so a bad invocation shows the accepted options.
    std::fprintf(stderr, "quibbet-fake-model: %s\n%s", e.what(), kUsage);
    return 2;
  }
  return 0;
}
