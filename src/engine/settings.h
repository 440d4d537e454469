// The engine's settings as one value: a change builds a new value and replaces the old one whole,
// so a reader on any thread sees one consistent set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/events.h"
#include "protocol/words.h"
#include "text/rules.h"

namespace quibbet {

// How much the local AI does: nothing, the small polish model, or the user's chosen model.
enum class Tier { Off, Light, Full };
const char* tier_name(Tier tier);
// "light" and "full" name their tiers; anything else is off.
Tier tier_from(const Json& value);

// The word list compiled for its three users.
struct Words {
  std::string vocab;               // hot words for the recogniser
  Rules rules;                     // the finishing pipeline's word rules
  std::vector<std::string> keep;   // words the AI polish must keep as written
};

struct Settings {
  std::string hotkey{protocol::defaults::HOTKEY};      // lower case, key names joined by "+"
  std::string language{protocol::defaults::LANGUAGE};  // "auto" or whisper codes joined by ","
  std::string chinese{protocol::defaults::CHINESE};
  std::string mic;                    // empty: the system's default
  std::shared_ptr<const Words> words = std::make_shared<const Words>();
  std::string ai_model{protocol::defaults::AI_MODEL};
  Tier ai = Tier::Off;

  // The whisper codes a dictation may be in; empty for "auto".
  std::vector<std::string> languages() const;
  // The parts of the talk key.
  std::vector<std::string_view> hotkey_parts() const;
  ConfigEvent config() const { return {hotkey, language, chinese, tier_name(ai)}; }
};

}  // namespace quibbet
