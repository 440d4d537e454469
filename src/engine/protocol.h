// The forms of the engine's protocol as tables: every event the writer can build with its members in
// order, and every command the loop accepts with the members it reads. The event writer builds each
// event from its form and the command loop dispatches through the command table, so these tables are
// what the engine does; docs/protocol.md describes the same forms and a test holds the two together.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "engine/events.h"

namespace quibbet {

// The JSON types a member may have, spelled as docs/protocol.md spells them (value_type_name).
enum class ValueType { String, StringOrNull, Number, Integer, Boolean, StringList, Any };
std::string_view value_type_name(ValueType type);
// Whether `value` is of `type`. Pure.
bool has_type(ValueType type, const Json& value);

struct Member {
  std::string_view name;
  ValueType type;
  // The values the member may take. Exactly one: an event's member that always has it (the writer
  // fills it in). None: any value of its type.
  std::vector<Json> values;

  bool fixed() const { return values.size() == 1; }
  // Of the type and, where the values are listed, one of them.
  bool admits(const Json& value) const;
};

// Every event form the writer builds.
enum class EventId {
  Loading, Started, Ready, Recording, Transcribing, Stopped, NothingHeard,
  Error, Level, Mics, Config, AiLoading, Ai, Text, Rewritten, Command, Pasted, Copied, Undone,
};

struct EventForm {
  EventId id;
  std::string_view label;  // names the form among those of its type, for people
  std::string_view type;   // the value of the event's first member, "type"
  std::vector<Member> members;  // the members after "type", in the order they are written
};

// Every form, each id once, in EventId order.
const std::vector<EventForm>& event_forms();
const EventForm& event_form(EventId id);

// The event of form `id`: "type", then each member, the fixed ones from the form and the others from
// `given` in order. Throws std::logic_error when `given` does not hold one value per member that is
// not fixed (a writer that does not match its form). Pure; any thread.
Json make_event(EventId id, std::initializer_list<Json> given);

// Whether `event` is of `form`: "type" and then exactly the form's members, in order, each admitted.
bool conforms(const EventForm& form, const Json& event);

// Every command the loop acts on; any other "cmd" is ignored.
enum class CommandId { Paste, Copy, Undo, Quit, Config, CaptureKey, Rewrite };

struct CommandForm {
  CommandId id;
  std::string_view name;        // the value of "cmd"
  std::vector<Member> members;  // what the engine reads besides "cmd"; each may be left out
};

const std::vector<CommandForm>& command_forms();
// The form whose name is `name`, or none.
const CommandForm* find_command(std::string_view name);

// Whether `command` names `form` and holds nothing but its members, each admitted (members it leaves
// out count as given).
bool conforms(const CommandForm& form, const Json& command);

}  // namespace quibbet
