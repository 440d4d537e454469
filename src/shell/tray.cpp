/*
 * Builds the tray menu from a TrayView as a flat list of items forming a tree. The root, with id
 * 0, comes first and names the top-level entries as children; each submenu likewise lists its
 * children by id. The helpers build on each other: entry sets the id and label, choice adds an
 * action, and radio adds a checked radio toggle. A platform looks up a chosen id in this list to
 * find its action.
 */
#include "shell/tray.h"

#include "protocol/words.h"

namespace quibbet::shell {

namespace {

// The fixed entries take ids 0 to 6. Tier ids start at 20, so Off is 20, Light 21 and Full 22.
// Microphone ids are 100 plus their index, so the third microphone is 102.
enum : int {
  ROOT = 0,
  MICROPHONE = 1,
  AI = 2,
  START_AT_LOGIN = 3,
  OPEN_SETTINGS = 4,
  SEPARATOR = 5,
  QUIT = 6,
  AI_TIERS = 20,     // one per tier, in TIERS' order
  MICROPHONES = 100  // one per microphone, in the engine's order
};

struct Tier {
  std::string_view value;
  const char* label;
};
// The order here sets both the radio order in the menu and each tier's id.
constexpr Tier TIERS[] = {{protocol::tier::OFF, "Off"},
                          {protocol::tier::LIGHT, "Light (a small model)"},
                          {protocol::tier::FULL, "Full (the settings' aiModel)"}};

TrayMenuItem entry(int id, std::string label) {
  TrayMenuItem item;
  item.id = id;
  item.label = std::move(label);
  return item;
}

TrayMenuItem choice(int id, std::string label, TrayAction action) {
  TrayMenuItem item = entry(id, std::move(label));
  item.has_action = true;
  item.action = std::move(action);
  return item;
}

TrayMenuItem radio(int id, std::string label, bool checked, TrayAction action) {
  TrayMenuItem item = choice(id, std::move(label), std::move(action));
  item.toggle = TrayMenuItem::Toggle::radio;
  item.checked = checked;
  return item;
}

}  // namespace

std::vector<TrayMenuItem> tray_menu(const TrayView& view) {
  using Kind = TrayAction::Kind;
  std::vector<TrayMenuItem> items;

  TrayMenuItem root = entry(ROOT, "");
  root.children = {MICROPHONE, AI, START_AT_LOGIN, OPEN_SETTINGS, SEPARATOR, QUIT};
  items.push_back(std::move(root));

  TrayMenuItem mic_menu = entry(MICROPHONE, "Microphone");
  // Until the engine names its microphones there is nothing to choose from.
  mic_menu.enabled = !view.mics.empty();
  for (size_t i = 0; i < view.mics.size(); ++i) {
    const int id = MICROPHONES + static_cast<int>(i);
    mic_menu.children.push_back(id);
    items.push_back(radio(id, view.mics[i], view.mics[i] == view.mic, {Kind::mic, view.mics[i], false}));
  }
  items.push_back(std::move(mic_menu));

  TrayMenuItem ai_menu = entry(AI, "AI");
  // The engine takes any other value as "off".
  bool known = false;
  // If view.ai matches no tier (for example, an empty string), only Off is checked.
  for (const Tier& t : TIERS) known = known || view.ai == t.value;
  for (size_t i = 0; i < std::size(TIERS); ++i) {
    const int id = AI_TIERS + static_cast<int>(i);
    ai_menu.children.push_back(id);
    const std::string value(TIERS[i].value);
    const bool checked = known ? view.ai == value : value == protocol::tier::OFF;
    items.push_back(radio(id, TIERS[i].label, checked, {Kind::ai, value, false}));
  }
  items.push_back(std::move(ai_menu));

  // The action carries the opposite of the current setting, so choosing the entry asks for a flip:
  // while it is on, the action's on is false.
  TrayMenuItem login =
      choice(START_AT_LOGIN, "Start at login", {Kind::start_at_login, "", !view.start_at_login});
  login.toggle = TrayMenuItem::Toggle::check;
  login.checked = view.start_at_login;
  items.push_back(std::move(login));
  items.push_back(choice(OPEN_SETTINGS, "Open settings", {Kind::open_settings, "", false}));
  TrayMenuItem separator = entry(SEPARATOR, "");
  separator.separator = true;
  items.push_back(std::move(separator));
  items.push_back(choice(QUIT, "Quit Quibbet", {Kind::quit, "", false}));
  return items;
}

}  // namespace quibbet::shell
