/*
 * Loads a speech model, picks the language to transcribe a recording in, and lists Whisper's
 * language codes. load_model resolves the model and the voice-activity model, then hands both to
 * the loader for the model's family. pick_language skips detection when it can and otherwise ranks
 * the allowed codes by the detected probabilities.
 */
#include "audio/recogniser.h"

#include <algorithm>
#include <map>

#include <whisper.h>

#include "audio/model_check.h"
#include "audio/model_download.h"
#include "audio/parakeet_recogniser.h"
#include "audio/whisper_recogniser.h"

namespace quibbet {

LoadedModel load_model(const std::string& name, const LoadCallbacks& callbacks) {
  const auto model = usable_whisper_model(name, callbacks.on_status);
  const auto vad = resolve_vad_model(callbacks.on_status);
  // Only the Parakeet family is tested for. Every other model, Whisper included, goes to
  // load_whisper.
  if (model_family(model) == ModelFamily::parakeet) return load_parakeet(model, vad, callbacks);
  return load_whisper(model, vad, callbacks);
}

std::optional<std::string> pick_language(Recogniser& model, std::span<const float> audio,
                                         const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::nullopt;
  if (allowed.size() == 1) return allowed.front();
  if (!model.detects_language()) return std::nullopt;
  std::map<std::string, float> probability;
  try {
    for (const auto& [code, p] : model.detect_language(audio, true).all) probability.emplace(code, p);
  } catch (const std::exception&) {
    // A failed detection still answers, with the most preferred code.
    return allowed.front();
  }
  const auto of = [&](const std::string& code) {
    auto it = probability.find(code);
    // A code the detection did not list counts as 0. So when no allowed code was scored, the first
    // allowed code wins.
    return it == probability.end() ? 0.0f : it->second;
  };
  // max_element keeps the first of equal values: earlier allowed codes win ties.
  return *std::max_element(allowed.begin(), allowed.end(),
                           [&](const std::string& a, const std::string& b) { return of(a) < of(b); });
}

const std::vector<std::string>& whisper_language_codes() {
  // The list is built once, on the first call, from whisper.cpp's table.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v;
    // The bound is inclusive: whisper_lang_max_id is the last valid id, not a count.
    for (int id = 0; id <= whisper_lang_max_id(); ++id) v.emplace_back(whisper_lang_str(id));
    return v;
  }();
  return codes;
}

bool is_whisper_language(std::string_view code) {
  const auto& codes = whisper_language_codes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace quibbet
