/*
 * Finds the focused window in sway's get_tree JSON without any socket. focused_node() searches the
 * tree depth first, tiled "nodes" before "floating_nodes", and focused_window() turns the node it
 * finds into a SwayWindow, reading fields through string_field(), which yields "" for anything
 * absent or not a string.
 */
#include "keys/sway_logic.h"

namespace quibbet {

namespace {

const nlohmann::json* focused_node(const nlohmann::json& node) {
  if (!node.is_object()) return nullptr;
  // The first object found with "focused" true wins; children are visited only when the node
  // itself is not focused.
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    auto it = node.find(children);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it) {
      if (const auto* found = focused_node(child)) return found;
    }
  }
  return nullptr;
}

std::string string_field(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<SwayWindow> focused_window(const nlohmann::json& tree) {
  const nlohmann::json* node = focused_node(tree);
  if (!node) return std::nullopt;
  // Outputs and workspaces take the focus when they hold no window.
  const std::string type = string_field(*node, "type");
  // E.g. a focused empty workspace has type "workspace" and gives none here, not a window.
  if (type != "con" && type != "floating_con") return std::nullopt;
  SwayWindow window;
  // Only a positive integer counts as a pid; anything else leaves it at 0.
  if (auto pid = node->find("pid"); pid != node->end() && pid->is_number_integer() && pid->get<long>() > 0) {
    window.pid = pid->get<long>();
  }
  window.app_id = string_field(*node, "app_id");
  if (auto properties = node->find("window_properties");
      properties != node->end() && properties->is_object()) {
    window.window_class = string_field(*properties, "class");
  }
  window.title = string_field(*node, "name");
  // A container that only splits others holds no application.
  if (!window.pid && window.app_id.empty() && window.window_class.empty()) return std::nullopt;
  return window;
}

}  // namespace quibbet
