// The focused window of sway's `get_tree` answers, from trees shaped as sway 1.7 gives them.
#include "keys/sway_logic.h"

#include <gtest/gtest.h>

namespace quibbet {
namespace {

using nlohmann::json;

// A tree with one output and one workspace holding `windows` (tiled) and `floating` windows.
json tree(json windows, json floating = json::array(), bool workspace_focused = false) {
  // The workspace's own focused flag lets the empty-workspace case have a focused node that is no
  // window.
  return {{"type", "root"},
          {"focused", false},
          {"nodes",
           {{{"type", "output"},
             {"focused", false},
             {"nodes",
              {{{"type", "workspace"},
                {"name", "1"},
                {"focused", workspace_focused},
                {"nodes", windows},
                {"floating_nodes", floating}}}}}}}};
}

// A leaf view with an empty nodes array, so the search has nothing below it.
json wayland_view(const std::string& title, long pid, const std::string& app_id, bool focused) {
  return {{"type", "con"},    {"name", title},      {"pid", pid},
          {"app_id", app_id}, {"focused", focused}, {"nodes", json::array()}};
}

// The expected SwayWindow fields are, as the rows show, pid, app id, X11 class and title. The
// search covers both nodes and floating_nodes at any depth, including inside a split container.
TEST(SwayLogicTest, FocusedWindowOfATree) {
  // With app_id null, the expected window has an empty app id, and its class comes from
  // window_properties. The instance is not used.
  json xwayland = {{"type", "con"},   {"name", "xterm"},
                   {"pid", 42},       {"app_id", nullptr},
                   {"focused", true}, {"window_properties", {{"class", "XTerm"}, {"instance", "xterm"}}}};
  json split = {
      {"type", "con"},
      {"name", nullptr},
      {"focused", false},
      {"nodes", {wayland_view("a", 10, "foot", false), wayland_view("b", 11, "org.gnome.gedit", true)}}};
  json no_pid = wayland_view("Chat", 0, "im.chat", true);
  // With pid removed, the window is still expected, with pid 0 and its app id alone.
  no_pid.erase("pid");
  // Focused, but with no pid, app id or class, so it must not count as a window.
  json bare_split = {{"type", "con"}, {"name", nullptr}, {"focused", true}, {"nodes", json::array()}};

  struct Case {
    const char* what;
    json tree;
    std::optional<SwayWindow> expected;
  };
  // Malformed input must give nullopt rather than a window: a bare string in place of a tree, or a
  // node whose type and nodes are numbers. A floating_con with no app_id must give an empty app
  // id.
  const Case cases[] = {
      {"a Wayland view", tree({wayland_view("Notes", 7, "foot", true)}), SwayWindow{7, "foot", "", "Notes"}},
      {"the focused one of two", tree({wayland_view("x", 1, "a", false), wayland_view("y", 2, "b", true)}),
       SwayWindow{2, "b", "", "y"}},
      {"inside a split container", tree({split}), SwayWindow{11, "org.gnome.gedit", "", "b"}},
      {"floating",
       tree({wayland_view("x", 1, "a", false)}, json::array({wayland_view("f", 3, "float", true)})),
       SwayWindow{3, "float", "", "f"}},
      {"floating_con type",
       tree(json::array(),
            json::array({json{{"type", "floating_con"}, {"name", "g"}, {"pid", 5}, {"focused", true}}})),
       SwayWindow{5, "", "", "g"}},
      {"XWayland", tree({xwayland}), SwayWindow{42, "", "XTerm", "xterm"}},
      {"no pid: the app id alone", tree({no_pid}), SwayWindow{0, "im.chat", "", "Chat"}},
      {"an empty workspace", tree(json::array(), json::array(), true), std::nullopt},
      {"a container without an application", tree({bare_split}), std::nullopt},
      {"nothing focused", tree({wayland_view("x", 1, "a", false)}), std::nullopt},
      {"no tree", json("error"), std::nullopt},
      {"a node of the wrong shape", json{{"focused", true}, {"type", 3}, {"nodes", 4}}, std::nullopt},
  };
  // The what text names the failing tree shape, since many expected windows look alike.
  for (const auto& c : cases) {
    EXPECT_EQ(focused_window(c.tree), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quibbet
