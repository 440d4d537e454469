/*
 * Builds the protocol's event and command tables and the checks made against them. Each table is
 * built once, on first use; the event table must list its forms in EventId order, which lets
 * event_form find a form by position. make_event fills an event's members in the form's order,
 * taking fixed values from the form and the rest from its caller. The two conforms overloads test
 * JSON against a form: events strictly member by member in order, commands key by key, with any
 * member allowed to be absent.
 */
#include "engine/protocol.h"

#include <stdexcept>
#include <string>

#include "protocol/words.h"

namespace quibbet {

namespace m = protocol::member;
namespace st = protocol::state;
namespace dt = protocol::detail;
namespace cfg = protocol::setting;

// Every enumerator returns inside the switch; the line after it is reached only by a value outside
// the enumerators.
std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::String: return "string";
    case ValueType::StringOrNull: return "string or null";
    case ValueType::Number: return "number";
    case ValueType::Integer: return "integer";
    case ValueType::Boolean: return "boolean";
    case ValueType::StringList: return "list of strings";
    case ValueType::Any: return "any";
  }
  return "any";
}

// Integer accepts only JSON integers, so 3.0 is a Number but not an Integer; StringList accepts an
// empty array, since its loop then finds no item that is not a string.
bool has_type(ValueType type, const Json& value) {
  switch (type) {
    case ValueType::String: return value.is_string();
    case ValueType::StringOrNull: return value.is_string() || value.is_null();
    case ValueType::Number: return value.is_number();
    case ValueType::Integer: return value.is_number_integer();
    case ValueType::Boolean: return value.is_boolean();
    case ValueType::StringList:
      if (!value.is_array()) return false;
      for (const Json& item : value)
        if (!item.is_string()) return false;
      return true;
    case ValueType::Any: return true;
  }
  return false;
}

// An empty values list admits any value of the type; otherwise the value must equal a listed one
// and agree with it on being a float.
bool Member::admits(const Json& value) const {
  if (!has_type(type, value)) return false;
  if (values.empty()) return true;
  for (const Json& v : values)
    if (v == value && v.is_number_float() == value.is_number_float()) return true;  // 0 is not 0.0 on the wire
  return false;
}

namespace {

// Turns a protocol word into a JSON string, so it can be stored in a form or compared with a
// value.
Json word(std::string_view w) { return Json(std::string(w)); }

// With exactly one listed value the member is fixed, and make_event writes that value itself.
Member str(std::string_view name, std::vector<Json> values = {}) { return {name, ValueType::String, std::move(values)}; }

// The state a status event names when a recording ended without a job: what the engine does next.
std::vector<Json> idle_states() { return {word(st::READY), word(st::TRANSCRIBING)}; }

// Shared by the config event and the config command, so both accept the same three tier words.
std::vector<Json> tiers() { return {word(protocol::tier::OFF), word(protocol::tier::LIGHT), word(protocol::tier::FULL)}; }

// This list's order must match EventId, or event_forms throws. Forms sharing a type, such as the
// status ones, differ in their fixed state and detail values.
std::vector<EventForm> make_event_forms() {
  namespace ev = protocol::event;
  using V = ValueType;
  return {
      {EventId::Loading, "loading", ev::STATUS, {str(m::STATE, {word(st::LOADING)}), str(m::DETAIL)}},
      {EventId::Started, "start-up done", ev::STATUS,
       {str(m::STATE, {word(st::READY)}), str(m::DETAIL), str(m::HOTKEY)}},
      {EventId::Ready, "every job done", ev::STATUS, {str(m::STATE, {word(st::READY)})}},
      {EventId::Recording, "recording", ev::STATUS,
       {str(m::STATE, {word(st::RECORDING)}),
        {m::DETAIL, V::StringOrNull, {Json(nullptr), word(dt::HANDS_FREE), word(dt::COMMAND)}}}},
      {EventId::Transcribing, "transcribing", ev::STATUS,
       {str(m::STATE, {word(st::TRANSCRIBING)}), {m::DETAIL, V::StringOrNull, {Json(nullptr), word(dt::COMMAND)}}}},
      {EventId::Stopped, "recording thrown away", ev::STATUS,
       {str(m::STATE, idle_states()), str(m::DETAIL, {word(dt::CANCELLED), word(dt::SHORTCUT)})}},
      {EventId::NothingHeard, "nothing heard", ev::STATUS,
       {str(m::STATE, idle_states()), str(m::DETAIL, {word(dt::NOTHING_HEARD)}), str(m::MIC)}},
      {EventId::Error, "error", ev::ERROR_EVENT, {str(m::MESSAGE)}},
      {EventId::Level, "level", ev::LEVEL, {{m::V, V::Number, {}}}},
      {EventId::Mics, "microphones", ev::MICS, {{m::LIST, V::StringList, {}}, str(m::CURRENT)}},
      {EventId::Config, "settings", ev::CONFIG,
       {str(m::HOTKEY), str(m::LANGUAGE), str(m::CHINESE),
        str(m::AI, tiers())}},
      {EventId::AiLoading, "AI model loading", ev::AI, {{m::READY, V::Boolean, {Json(false)}}, str(m::DETAIL)}},
      {EventId::Ai, "AI model ready or not", ev::AI, {{m::READY, V::Boolean, {}}}},
      {EventId::Text, "dictation", ev::TEXT,
       {str(m::TEXT), str(m::RAW), str(m::APP), {m::SECONDS, V::Number, {}}, {m::MS, V::Integer, {}},
        str(m::LANGUAGE)}},
      {EventId::Rewritten, "rewritten selection", ev::TEXT,
       {str(m::TEXT), str(m::RAW), str(m::MODE, {word(dt::COMMAND)}), {m::SECONDS, V::Integer, {Json(0)}},
        {m::MS, V::Integer, {}}, str(m::LANGUAGE)}},
      {EventId::Command, "spoken instruction", ev::COMMAND, {str(m::INSTRUCTION), str(m::LANGUAGE)}},
      {EventId::Pasted, "pasted", ev::PASTED, {{m::ID, V::Any, {}}}},
      {EventId::Copied, "copied", ev::COPIED, {}},
      {EventId::Undone, "undone", ev::UNDONE, {}},
  };
}

// No command member here has exactly one listed value, so every one is read from the command as
// given.
std::vector<CommandForm> make_command_forms() {
  namespace cmd = protocol::command;
  using V = ValueType;
  return {
      {CommandId::Paste, cmd::PASTE, {{m::ID, V::Any, {}}}},
      {CommandId::Copy, cmd::COPY, {}},
      {CommandId::Undo, cmd::UNDO, {}},
      {CommandId::Quit, cmd::QUIT, {}},
      // The settings, listed in the order Engine::apply takes them.
      {CommandId::Config, cmd::CONFIG,
       {str(cfg::HOTKEY), str(cfg::LANGUAGE), str(cfg::CHINESE), {cfg::MIC, V::StringOrNull, {}},
        {cfg::WORDS, V::StringList, {}}, str(cfg::AI_MODEL),
        str(cfg::AI, tiers())}},
      {CommandId::CaptureKey, cmd::CAPTURE_KEY, {}},
      {CommandId::Rewrite, cmd::REWRITE,
       {{m::INSTRUCTION, V::StringOrNull, {}}, {m::SELECTION, V::StringOrNull, {}},
        {m::LANGUAGE, V::StringOrNull, {}}}},
  };
}

}  // namespace

// The static local is built on the first call; a table entry whose id differs from its index
// throws logic_error, which would otherwise make event_form return the wrong form.
const std::vector<EventForm>& event_forms() {
  static const std::vector<EventForm> forms = [] {
    std::vector<EventForm> made = make_event_forms();
    for (size_t i = 0; i < made.size(); ++i)
      if (static_cast<size_t>(made[i].id) != i) throw std::logic_error("event forms out of EventId order");
    return made;
  }();
  return forms;
}

// at throws std::out_of_range for an id beyond the table.
const EventForm& event_form(EventId id) { return event_forms().at(static_cast<size_t>(id)); }

// Example: Loading has a fixed state and a free detail, so make_event(EventId::Loading, {"x"})
// yields type, the loading state and "x" as detail; passing no values throws "too few", and two
// values throw "too many".
Json make_event(EventId id, std::initializer_list<Json> given) {
  const EventForm& form = event_form(id);
  Json e = Json::object();
  e[m::TYPE] = word(form.type);
  // Only members that are not fixed consume a given value, in order.
  const Json* next = given.begin();
  for (const Member& member : form.members) {
    if (member.fixed()) {
      e[member.name] = member.values.front();
    } else {
      if (next == given.end()) throw std::logic_error("too few members for the event " + std::string(form.label));
      e[member.name] = *next++;
    }
  }
  if (next != given.end()) throw std::logic_error("too many members for the event " + std::string(form.label));
  return e;
}

// The size check counts "type" plus each member, so a missing or extra key fails here, and the
// walk below can never step past the last key. Keys are compared by position in the object's
// iteration order.
bool conforms(const EventForm& form, const Json& event) {
  if (!event.is_object() || event.size() != form.members.size() + 1) return false;
  auto it = event.begin();
  if (it.key() != m::TYPE || *it != word(form.type)) return false;
  for (const Member& member : form.members) {
    ++it;
    if (it.key() != member.name || !member.admits(*it)) return false;
  }
  return true;
}

// No order check here: commands are found by name, not by position.
const std::vector<CommandForm>& command_forms() {
  static const std::vector<CommandForm> forms = make_command_forms();
  return forms;
}

// A linear search of the static table; the pointer stays valid for the program's life, and an
// unknown name gives nullptr.
const CommandForm* find_command(std::string_view name) {
  for (const CommandForm& form : command_forms())
    if (form.name == name) return &form;
  return nullptr;
}

// A command without "cmd" gets a null default, which never equals the form's name. Example: a
// paste command with an "id" of 7 conforms, since id admits any value; adding a key the form does
// not list fails it.
bool conforms(const CommandForm& form, const Json& command) {
  if (!command.is_object() || command.value(m::CMD, Json()) != word(form.name)) return false;
  for (const auto& [key, value] : command.items()) {
    if (key == m::CMD) continue;
    bool known = false;
    for (const Member& member : form.members)
      if (member.name == key) known = member.admits(value);
    if (!known) return false;
  }
  return true;
}

}  // namespace quibbet
