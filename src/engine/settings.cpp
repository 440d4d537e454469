// Settings: the keys of a settings object taken in a fixed order, and the "config" command.
#include "engine/settings.h"

#include <algorithm>

#include "engine/engine.h"
#include "protocol/words.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/words.h"

namespace quibbet {

namespace cfg = protocol::setting;

namespace {

// Present with a value that is not null, false, 0, an empty text, an empty list or an empty object.
bool non_empty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

// A value "as text": a text stays itself, anything else is its JSON spelling.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

const char* tier_name(Tier tier) {
  switch (tier) {
    case Tier::Off: return protocol::tier::OFF.data();
    case Tier::Light: return protocol::tier::LIGHT.data();
    case Tier::Full: return protocol::tier::FULL.data();
  }
  return protocol::tier::OFF.data();
}

Tier tier_from(const Json& value) {
  if (value == protocol::tier::LIGHT) return Tier::Light;
  if (value == protocol::tier::FULL) return Tier::Full;
  return Tier::Off;
}

std::vector<std::string> Settings::languages() const {
  std::vector<std::string> codes;
  if (language == "auto") return codes;
  for (const std::string_view code : split(language, ',')) codes.emplace_back(code);
  return codes;
}

std::vector<std::string_view> Settings::hotkey_parts() const { return split(hotkey, '+'); }

// The keys are taken in this order; a key with a value of the wrong type fails the command, and the
// keys before it stay applied.
void Engine::apply(const Json& settings) {
  const auto has = [&](std::string_view key) { return settings.contains(key); };
  Settings next = *settings_.get();
  bool rebind = false;
  try {
    if (has(cfg::HOTKEY) && non_empty(settings[cfg::HOTKEY])) {
      const std::string given = settings[cfg::HOTKEY].get<std::string>();  // wrong type: fails here
      const std::string lowered = to_lower(given);
      bool accepted = true;
      for (const std::string_view part : split(lowered, '+')) {
        try {
          parts_.keyboard->key_to_scan_codes(std::string(part));
        } catch (const InvalidKeyName&) {
          accepted = false;
          break;
        }
      }
      if (accepted) {
        next.hotkey = lowered;
        rebind = true;
      } else {
        events_.error("There is no key called '" + given + "'");
      }
    }

    if (has(cfg::LANGUAGE) && non_empty(settings[cfg::LANGUAGE])) {
      std::vector<std::string> kept;
      const std::string languages = as_text(settings[cfg::LANGUAGE]);
      for (const std::string_view view : split(languages, ',')) {
        const std::string piece(view);
        if (parts_.is_language(piece) && std::find(kept.begin(), kept.end(), piece) == kept.end())
          kept.push_back(piece);
      }
      std::string joined;
      for (const auto& code : kept) joined += (joined.empty() ? "" : ",") + code;
      next.language = joined.empty() ? "auto" : joined;
    }

    if (has(cfg::CHINESE) && non_empty(settings[cfg::CHINESE])) next.chinese = as_text(settings[cfg::CHINESE]);

    if (has(cfg::MIC)) {
      const Json& v = settings[cfg::MIC];
      next.mic = non_empty(v) ? as_text(v) : std::string();
    }

    if (has(cfg::WORDS)) {
      const Json& v = settings[cfg::WORDS];
      if (!v.is_array()) throw std::invalid_argument("\"words\" must be a list of texts");
      std::vector<std::string> entries;
      for (const auto& entry : v) {
        if (!entry.is_string()) throw std::invalid_argument("\"words\" must be a list of texts");
        entries.push_back(entry.get<std::string>());
      }
      WordList list = parse_words(entries);
      next.words = std::make_shared<const Words>(Words{std::move(list.vocab), std::move(list.rules), keep_words(entries)});
    }

    if (has(cfg::AI_MODEL) && non_empty(settings[cfg::AI_MODEL])) next.ai_model = settings[cfg::AI_MODEL].get<std::string>();

    if (has(cfg::AI)) next.ai = tier_from(settings[cfg::AI]);
  } catch (...) {
    publish(std::move(next), rebind);
    throw;
  }
  publish(std::move(next), rebind);
}

// The one place where the settings change. A new talk key and a new tier are one step with the key
// events and the model loaders: none of them sees half of the change.
void Engine::publish(Settings next, bool rebind) {
  MutexLock lock(state_mu_);
  // `next` was made from the settings as they were when apply began, without the lock (parsing a
  // long word list must not hold up key events). The talk key is the one setting that changes
  // elsewhere meanwhile: a key capture ends on the key-hook thread (replace_hotkey). Unless this
  // change names a talk key itself, the one in force now stays.
  if (!rebind) next.hotkey = settings_.get()->hotkey;
  auto published = std::make_shared<const Settings>(std::move(next));
  settings_.set(published);
  if (rebind) this->rebind(published->hotkey);
  models_.apply(*published);
}

void Engine::replace_hotkey(const std::string& hotkey) {
  Settings next = *settings_.get();
  next.hotkey = hotkey;
  settings_.set(std::make_shared<const Settings>(std::move(next)));
  rebind(hotkey);
}

// A new talk key starts with nothing held.
void Engine::rebind(const std::string& hotkey) {
  set_keys(talk_key_rebound(keys_));
  if (hooked_) parts_.keyboard->combo(hotkey);
}

void Engine::config(const Json& command) {
  Json settings = command;
  settings.erase(cfg::MODEL);  // read once, at construction
  apply(settings);
  events_.config(settings_.get()->config());
  report_mics();
}

}  // namespace quibbet
