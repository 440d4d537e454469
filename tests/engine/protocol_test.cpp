// The protocol's tables against what the writer writes, and docs/protocol.md against the tables.
#include "engine/protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "engine/events.h"

namespace quibbet {
namespace {

// ---- The writer builds each event of its form.

struct WriterCase {
  // The form the written line must conform to. Several cases share a form so that each variant of
  // a writer method is checked, for example each RecordingMode.
  EventId form;
  std::function<void(EventWriter&)> write;
};

// Each line written must conform to its own form and to no other form. Every form in event_forms()
// must be built by at least one case, so adding a form without adding a case here fails the test.
TEST(EventForms, EveryWriterMethodBuildsExactlyItsFormAndEveryFormIsBuilt) {
  // The cases include edge values: empty strings, an empty mic list and a null pasted id. The two
  // ready overloads give different forms: with a device and a key the line is Started, with no
  // arguments it is Ready.
  const WriterCase cases[] = {
      {EventId::Loading, [](EventWriter& w) { w.loading("loading base"); }},
      {EventId::Started, [](EventWriter& w) { w.ready("cpu", "right ctrl"); }},
      {EventId::Ready, [](EventWriter& w) { w.ready(); }},
      {EventId::Recording, [](EventWriter& w) { w.recording(RecordingMode::Held); }},
      {EventId::Recording, [](EventWriter& w) { w.recording(RecordingMode::HandsFree); }},
      {EventId::Recording, [](EventWriter& w) { w.recording(RecordingMode::Command); }},
      {EventId::Transcribing, [](EventWriter& w) { w.transcribing(false); }},
      {EventId::Transcribing, [](EventWriter& w) { w.transcribing(true); }},
      {EventId::Stopped, [](EventWriter& w) { w.stopped(EngineState::Ready, "cancelled"); }},
      {EventId::Stopped, [](EventWriter& w) { w.stopped(EngineState::Transcribing, "shortcut"); }},
      {EventId::NothingHeard, [](EventWriter& w) { w.nothing_heard(EngineState::Ready, "Test Mic"); }},
      {EventId::NothingHeard, [](EventWriter& w) { w.nothing_heard(EngineState::Transcribing, ""); }},
      {EventId::Error, [](EventWriter& w) { w.error("Bad command: x"); }},
      {EventId::Level, [](EventWriter& w) { w.level(0.25); }},
      {EventId::Mics, [](EventWriter& w) { w.mics({"Test Mic", "Other"}, "Test Mic"); }},
      {EventId::Mics, [](EventWriter& w) { w.mics({}, "default mic"); }},
      {EventId::Config, [](EventWriter& w) { w.config({"right ctrl", "auto", "traditional", "light"}); }},
      {EventId::AiLoading, [](EventWriter& w) { w.ai_loading("downloading 40%"); }},
      {EventId::Ai, [](EventWriter& w) { w.ai(true); }},
      {EventId::Ai, [](EventWriter& w) { w.ai(false); }},
      {EventId::Text, [](EventWriter& w) { w.text({"Hi.", "hi", "kate", 1.234, 812, "en"}); }},
      {EventId::Text, [](EventWriter& w) { w.text({"", "", "", 2.0, 0, "de"}); }},
      {EventId::Rewritten, [](EventWriter& w) { w.rewritten("Dear Sir,", "make it formal", 950, "en"); }},
      {EventId::Command, [](EventWriter& w) { w.command("make it formal", "en"); }},
      {EventId::Pasted, [](EventWriter& w) { w.pasted(7); }},
      {EventId::Pasted, [](EventWriter& w) { w.pasted(nullptr); }},
      {EventId::Copied, [](EventWriter& w) { w.copied(); }},
      {EventId::Undone, [](EventWriter& w) { w.undone(); }},
  };
  std::set<EventId> built;
  for (const WriterCase& c : cases) {
    std::string line;
    // The sink keeps only the last line written, and each case gets a fresh writer and string, so
    // output cannot carry over from one case to the next.
    EventWriter writer([&](const std::string& l) { line = l; });
    c.write(writer);
    const EventForm& form = event_form(c.form);
    SCOPED_TRACE(std::string(form.label) + ": " + line);
    // If the writer's output is not JSON, Json::parse throws and the test fails.
    const Json event = Json::parse(line);
    EXPECT_TRUE(conforms(form, event));
    // Exclusivity matters because a reader classifies a line by which form it conforms to. A line
    // that matched two forms would be ambiguous.
    for (const EventForm& other : event_forms()) {
      if (other.id != form.id) {
        EXPECT_FALSE(conforms(other, event)) << "also a " << other.label;
      }
    }
    built.insert(c.form);
  }
  for (const EventForm& form : event_forms()) EXPECT_TRUE(built.count(form.id)) << "no case builds " << form.label;
}

// make_event checks its values against the form. Level with no values and Ready with one value too
// many both throw logic_error.
TEST(EventForms, AWriterThatDoesNotMatchItsFormIsCaught) {
  EXPECT_THROW(make_event(EventId::Level, {}), std::logic_error);
  EXPECT_THROW(make_event(EventId::Ready, {"cpu"}), std::logic_error);
  // The fixed members come from the form, the others in order: exactly the bytes on the wire.
  EXPECT_EQ(event_line(make_event(EventId::Rewritten, {"A.", "a", int64_t{5}, "en"})),
            R"({"type": "text", "text": "A.", "raw": "a", "mode": "command", "seconds": 0, "ms": 5, "language": "en"})");
}

// ---- docs/protocol.md describes every form with the same members.
//
// Reading the document: each ```json block holds example lines of one form; the first table after
// the block (| member | type | values | meaning |) lists that form's members after "type" or "cmd",
// in order. Lines "engine> {...}" and "shell> {...}" in any block are exchanges taken from runs.

struct Row {
  // member is the first code span of the first cell, or the plain cell text if it has none. type
  // is the second cell as written, and is empty if the row has only one cell.
  std::string member, type;
  std::vector<Json> values;  // the `...` items of the values column
};

// line is the 1-based line of the document, used in every problem message.
struct Example {
  int line = 0;
  Json value;
};

struct Block {
  std::vector<Example> examples;
  std::vector<Row> table;
  bool has_table = false;
};

struct Doc {
  std::vector<Block> blocks;       // the ```json blocks
  std::vector<Example> events;     // engine> lines
  std::vector<Example> commands;   // shell> lines
  // Lines and values that are not JSON are collected here instead of throwing. line_problems then
  // reports them together with its own findings.
  std::vector<std::string> problems;
};

// Strips only spaces and tabs. A line of nothing else gives "". For example, "  a b \t" gives "a
// b".
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Drops the leading '|' and splits on '|'. The trailing '|' adds no cell, but an empty cell
// between pipes stays as "". For example, "| `a` | string | |" gives "`a`", "string" and "".
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) out.push_back(trim(cell));
  return out;
}

// Pairs backticks in order and ignores a final unmatched one. For example, "`\"on\"`, `true`"
// gives "\"on\"" and "true".
std::vector<std::string> code_spans(const std::string& cell) {
  std::vector<std::string> out;
  for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a + 1)) {
    const size_t b = cell.find('`', a + 1);
    if (b == std::string::npos) break;
    out.push_back(cell.substr(a + 1, b - a - 1));
    a = b;
  }
  return out;
}

Doc read_doc(std::istream& in) {
  Doc doc;
  std::string line;
  int number = 0;
  // In JsonBlock, non-blank lines are examples of the open block. In OtherBlock, only engine> and
  // shell> lines are collected.
  enum { Prose, JsonBlock, OtherBlock } where = Prose;
  Block* open = nullptr;  // the last json block, until its table or a heading
  // Stays true while consecutive '|' lines continue the table. It tells the block's own table
  // apart from a later one.
  bool in_table = false;
  // A bad line is recorded with its line number and reading goes on, so one broken example does
  // not hide the rest.
  const auto parse = [&](const std::string& text, std::vector<Example>& into) {
    try {
      into.push_back({number, Json::parse(text)});
    } catch (const std::exception& e) {
      doc.problems.push_back("line " + std::to_string(number) + " is not JSON: " + text);
    }
  };
  while (std::getline(in, line)) {
    ++number;
    // Any line starting with ``` is a fence, whatever tag follows. Inside a block, a fence always
    // closes it.
    const bool fence = line.rfind("```", 0) == 0;
    if (where != Prose) {
      if (fence) {
        where = Prose;
        continue;
      }
      // Exchange lines are taken from any block and never become examples of a json block's form.
      // The prefix lengths 8 and 7 are those of "engine> " and "shell> ".
      if (line.rfind("engine> ", 0) == 0) parse(line.substr(8), doc.events);
      else if (line.rfind("shell> ", 0) == 0) parse(line.substr(7), doc.commands);
      else if (where == JsonBlock && !trim(line).empty()) parse(line, open->examples);
      continue;
    }
    if (fence) {
      where = line == "```json" ? JsonBlock : OtherBlock;
      if (where == JsonBlock) {
        doc.blocks.emplace_back();
        open = &doc.blocks.back();
      }
      in_table = false;
      continue;
    }
    // A heading ends the block's reach, so a table under a later heading is not taken as this
    // block's.
    if (line.rfind("#", 0) == 0) open = nullptr;
    if (line.rfind("|", 0) == 0) {
      // Table lines are skipped when no block is open, or when the block already has a table and
      // this line starts a different one.
      if (!open || (open->has_table && !in_table)) continue;
      open->has_table = true;
      in_table = true;
      const std::vector<std::string> c = cells(line);
      // Skips the header row, which must begin with "member", and the separator row.
      if (c.empty() || c[0] == "member" || c[0].rfind("---", 0) == 0) continue;
      Row row;
      row.member = code_spans(c[0]).empty() ? c[0] : code_spans(c[0]).front();
      row.type = c.size() > 1 ? c[1] : "";
      // Each code span in the values column is parsed as JSON, so `"on"` is a string and `true` is
      // a boolean. A row without that column has no values.
      if (c.size() > 2) {
        for (const std::string& v : code_spans(c[2])) {
          try {
            row.values.push_back(Json::parse(v));
          } catch (const std::exception&) {
            doc.problems.push_back("line " + std::to_string(number) + ": value `" + v + "` is not JSON");
          }
        }
      }
      open->table.push_back(std::move(row));
    } else {
      // Any line that does not start with '|', a blank one included, ends the current table.
      in_table = false;
    }
  }
  return doc;
}

Doc the_doc() {
  std::ifstream in(QUIBBET_PROTOCOL_DOC);
  Doc doc = read_doc(in);
  // A file that cannot be opened fails its first read without reaching eof, so it is reported here
  // rather than read as an empty document.
  if (!in.eof()) doc.problems.push_back("cannot read " QUIBBET_PROTOCOL_DOC);
  return doc;
}

// Joins the names with ", " for comparison with the table's list and for messages. An empty list
// gives "(none)".
std::string names(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) out += (out.empty() ? "" : ", ") + std::string(m.name);
  return out.empty() ? "(none)" : out;
}

// The table rows of a block against the members of its form: the same names in the same order, the
// type as the code names it, and the listed values (the fixed one, or every one it may take).
void table_problems(const Block& block, const std::vector<Member>& members, const std::string& form,
                    std::vector<std::string>& problems) {
  // block.examples is not empty here, because described returns a block only through one of its
  // examples.
  const std::string where = form + " (table after line " + std::to_string(block.examples.front().line) + "): ";
  // A form without members must have no table at all.
  if (members.empty()) {
    if (!block.table.empty()) problems.push_back(where + "a table of members for a form that has none");
    return;
  }
  std::string got;
  for (const Row& row : block.table) got += (got.empty() ? "" : ", ") + row.member;
  // Comparing the joined strings checks names, count and order together. On a mismatch the rows
  // would not line up with the members, so the per-row checks are skipped.
  if (got != names(members)) {
    problems.push_back(where + "the members are " + names(members) + ", the table lists " + (got.empty() ? "none" : got));
    return;
  }
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const Row& row = block.table[i];
    const std::string at = where + std::string(m.name) + ": ";
    // The type cell must be exactly the name value_type_name gives, for example "boolean".
    if (row.type != value_type_name(m.type))
      problems.push_back(at + "the type is " + std::string(value_type_name(m.type)) + ", not " + row.type);
    // The counts catch extra listed values. The loop below catches missing ones, including a value
    // listed twice in place of another.
    if (row.values.size() != m.values.size())
      problems.push_back(at + std::to_string(m.values.size()) + " values, the table lists " +
                         std::to_string(row.values.size()));
    for (const Json& v : m.values) {
      bool listed = false;
      // A listed value counts only if it equals one of the form's values and the member admits it.
      for (const Json& d : row.values) listed = listed || (d == v && m.admits(d));
      if (!listed) problems.push_back(at + v.dump() + " is not listed");
    }
  }
}

// Returns the first block with any example that conforms to the form. It works for both event and
// command forms through the conforms overloads. Blocks mixing forms are reported by line_problems.
template <typename Form>
const Block* described(const Doc& doc, const Form& form) {
  for (const Block& block : doc.blocks)
    for (const Example& e : block.examples)
      if (conforms(form, e.value)) return &block;
  return nullptr;
}

std::vector<std::string> event_problems(const Doc& doc) {
  std::vector<std::string> problems;
  for (const EventForm& form : event_forms()) {
    // For example, "command (spoken instruction)": the event's type, then the form's label.
    const std::string label = std::string(form.type) + " (" + std::string(form.label) + ")";
    if (const Block* block = described(doc, form)) {
      table_problems(*block, form.members, label, problems);
    } else {
      problems.push_back(label + ": no example with the members type, " + names(form.members));
    }
  }
  return problems;
}

std::vector<std::string> command_problems(const Doc& doc) {
  std::vector<std::string> problems;
  for (const CommandForm& form : command_forms()) {
    const std::string label = "command " + std::string(form.name);
    if (const Block* block = described(doc, form)) {
      table_problems(*block, form.members, label, problems);
    } else {
      problems.push_back(label + ": no example");
    }
  }
  return problems;
}

// Lists every event form the line conforms to. A correct event line yields exactly one.
std::vector<const EventForm*> event_forms_of(const Json& event) {
  std::vector<const EventForm*> out;
  for (const EventForm& form : event_forms())
    if (conforms(form, event)) out.push_back(&form);
  return out;
}

// Every example and exchange line is something the engine writes or reads: an event of exactly one
// form, or a command of its form. A ```json block shows one form only.
std::vector<std::string> line_problems(const Doc& doc) {
  // Starts from the read problems, so parse failures are reported by this check.
  std::vector<std::string> problems = doc.problems;
  // Returns the form's label, or "" after recording a problem. "" joins the block's set like any
  // label, so an unrecognised line next to a good one also reports the block as mixing forms.
  const auto form_of = [&](const Example& e) -> std::string {
    if (e.value.contains("cmd")) {
      const CommandForm* form = find_command(e.value.value("cmd", ""));
      if (form && conforms(*form, e.value)) return "command " + std::string(form->name);
      problems.push_back("line " + std::to_string(e.line) + ": " + e.value.dump() + " is no command of the engine");
      return "";
    }
    // Zero forms means the line is no event. More than one means it is ambiguous.
    const auto forms = event_forms_of(e.value);
    if (forms.size() == 1) return std::string(forms.front()->label);
    problems.push_back("line " + std::to_string(e.line) + ": " + e.value.dump() + " is of " +
                       std::to_string(forms.size()) + " event forms");
    return "";
  };
  for (const Block& block : doc.blocks) {
    std::set<std::string> forms;
    for (const Example& e : block.examples) forms.insert(form_of(e));
    if (forms.size() > 1)
      problems.push_back("the block on line " + std::to_string(block.examples.front().line) + " mixes forms");
  }
  // Checks direction first: engine> lines must not carry "cmd", and shell> lines must.
  for (const Example& e : doc.events)
    if (e.value.contains("cmd")) problems.push_back("line " + std::to_string(e.line) + ": a command as an event");
    else form_of(e);
  for (const Example& e : doc.commands)
    if (!e.value.contains("cmd")) problems.push_back("line " + std::to_string(e.line) + ": an event as a command");
    else form_of(e);
  return problems;
}

TEST(ProtocolDoc, EveryEventFormIsDescribedWithItsMembers) {
  EXPECT_EQ(event_problems(the_doc()), std::vector<std::string>{});
}

TEST(ProtocolDoc, EveryCommandIsDescribedWithItsMembers) {
  EXPECT_EQ(command_problems(the_doc()), std::vector<std::string>{});
}

TEST(ProtocolDoc, EveryLineShownIsOfAForm) {
  const Doc doc = the_doc();
  EXPECT_EQ(line_problems(doc), std::vector<std::string>{});
  // With no exchange lines, the checks above would pass on nothing.
  EXPECT_FALSE(doc.events.empty()) << "no exchange shows the engine's lines";
  EXPECT_FALSE(doc.commands.empty()) << "no exchange shows the shell's lines";
}

// The checks above on a small document: a member missing from a table, a member too many in an
// example, a value of another type, and an exchange line of no form are each reported.
TEST(ProtocolDoc, ADocumentThatDiffersFromTheFormsIsReported) {
  std::istringstream in(
      "# Events\n\n```json\n"
      "{\"type\": \"command\", \"instruction\": \"make it formal\", \"language\": \"en\"}\n"
      "```\n\n| member | type | values | meaning |\n|---|---|---|---|\n"
      "| `instruction` | string | | what was said |\n\n"
      "```json\n{\"type\": \"ai\", \"ready\": true}\n```\n\n"
      "| member | type | values | meaning |\n|---|---|---|---|\n| `ready` | string | | |\n\n"
      "```json\n{\"type\": \"copied\", \"extra\": 1}\n```\n\n"
      "```\nengine> {\"type\": \"pasted\"}\nshell> {\"cmd\": \"paste\", \"id\": 1}\n```\n");
  const Doc doc = read_doc(in);
  // Matches a fragment of any message, so the expectations need not spell out whole messages.
  const auto has = [](const std::vector<std::string>& problems, const std::string& part) {
    for (const std::string& p : problems)
      if (p.find(part) != std::string::npos) return true;
    return false;
  };
  const std::vector<std::string> events = event_problems(doc);
  EXPECT_TRUE(has(events, "command (spoken instruction) (table after line 4): the members are instruction, language, "
                          "the table lists instruction")) << ::testing::PrintToString(events);
  EXPECT_TRUE(has(events, "ready: the type is boolean, not string")) << ::testing::PrintToString(events);
  EXPECT_TRUE(has(events, "copied (copied): no example")) << ::testing::PrintToString(events);
  EXPECT_TRUE(has(events, "status (loading): no example")) << ::testing::PrintToString(events);
  const std::vector<std::string> lines = line_problems(doc);
  EXPECT_TRUE(has(lines, R"(line 20: {"type":"copied","extra":1} is of 0 event forms)")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, R"(line 24: {"type":"pasted"} is of 0 event forms)")) << ::testing::PrintToString(lines);
  // The shell paste line with an id conforms to its command form, so no problem may name it.
  EXPECT_FALSE(has(lines, "paste\",\"id\":1")) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace quibbet
