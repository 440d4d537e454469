// Settings: the keys of a settings object taken in a fixed order, and the "config" command.
#include <sstream>

#include "engine/engine.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

// Present with a value that is not null, false, 0, an empty text, an empty list or an empty object.
bool _non_empty(const Json& v) {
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
std::string _as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

void Engine::apply(const Json& settings) {
  const auto has = [&](const char* key) { return settings.contains(key); };

  if (has("hotkey") && _non_empty(settings["hotkey"])) {
    const std::string given = settings["hotkey"].get<std::string>();  // wrong type: fails here
    const std::string lowered = parts_.text.lower(given);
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
      set_hotkey(lowered);
    } else {
      Json e = event("error");
      e["message"] = "There is no key called '" + given + "'";
      emit(e);
    }
  }

  if (has("language") && _non_empty(settings["language"])) {
    std::vector<std::string> kept;
    const std::string languages = _as_text(settings["language"]);
    for (const std::string_view view : split(languages, ',')) {
      const std::string piece(view);
      if (parts_.text.is_language(piece) && std::find(kept.begin(), kept.end(), piece) == kept.end())
        kept.push_back(piece);
    }
    std::string joined;
    for (const auto& code : kept) joined += (joined.empty() ? "" : ",") + code;
    language_.set(joined.empty() ? "auto" : joined);
  }

  if (has("chinese") && _non_empty(settings["chinese"])) chinese_.set(_as_text(settings["chinese"]));

  if (has("mic")) {
    const Json& v = settings["mic"];
    mic_.set(_non_empty(v) ? _as_text(v) : std::string());
  }

  if (has("words")) {
    const Json& v = settings["words"];
    if (!v.is_array()) throw std::invalid_argument("\"words\" must be a list of texts");
    std::vector<std::string> entries;
    for (const auto& entry : v) {
      if (!entry.is_string()) throw std::invalid_argument("\"words\" must be a list of texts");
      entries.push_back(entry.get<std::string>());
    }
    words_.set(std::make_shared<const TextPort::Words>(parts_.text.parse_words(entries)));
  }

  if (has("aiModel") && _non_empty(settings["aiModel"])) ai_model_.set(settings["aiModel"].get<std::string>());

  if (has("ai")) {
    const Json& v = settings["ai"];
    std::string tier = "off";
    if (v.is_string() && (v == "light" || v == "full")) tier = v.get<std::string>();
    _switch_tier(tier);
  }
}

void Engine::set_hotkey(const std::string& hotkey) {
  std::lock_guard<std::mutex> lock(state_mu_);
  _set_hotkey(hotkey);
}

// A new talk key starts with nothing held; a key event never sees half of the change.
void Engine::_set_hotkey(const std::string& hotkey) {
  hotkey_.set(hotkey);
  down_.set({});
  if (parts_.mac) parts_.keyboard->combo(hotkey);
}

void Engine::_emit_config() {
  Json e = event("config");
  e["hotkey"] = hotkey_.get();
  e["language"] = language_.get();
  e["chinese"] = chinese_.get();
  e["ai"] = ai_.get();
  emit(e);
}

void Engine::_config(const Json& command) {
  Json settings = command;
  settings.erase("model");  // read once, at construction
  apply(settings);
  _emit_config();
  _emit_mics();
}

}  // namespace quibbet
