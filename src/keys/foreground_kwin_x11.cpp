// The application in front under KWin, from plasma window management: the window whose state says
// active. Its process gives the executable, as on X11 (KWin reports the pid of Wayland and XWayland
// windows alike); a window whose process is not known is named by its app id. KWin offers the window
// list only to a program that a desktop entry grants it (KWIN_GRANT); without it the answer is empty.
// A connection per call: KWin sends the whole list when the global is bound, so nothing need be
// followed between calls, and nothing is shared between threads.
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keys/app_names.h"
#include "keys/kwin.h"
#include "text/utf8.h"
#include "wayland/plasma-window-management-client-protocol.h"

namespace quibbet {

namespace {

// Version 4 brings initial_state, which ends each window's first description, and the destructor.
constexpr uint32_t WINDOW_MANAGEMENT_VERSION = 4;

struct Window {
  org_kde_plasma_window* proxy = nullptr;
  std::string title;
  std::string app_id;
  uint32_t pid = 0;
  bool active = false;
};

struct Query {
  org_kde_plasma_window_management* manager = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* query = static_cast<Query*>(data);
  if (std::strcmp(interface, org_kde_plasma_window_management_interface.name) == 0 && !query->manager &&
      version >= WINDOW_MANAGEMENT_VERSION) {
    query->manager = static_cast<org_kde_plasma_window_management*>(
        wl_registry_bind(registry, name, &org_kde_plasma_window_management_interface, WINDOW_MANAGEMENT_VERSION));
  }
}

const wl_registry_listener REGISTRY_LISTENER = {&on_global, [](void*, wl_registry*, uint32_t) {}};

Window* window_of(void* data) { return static_cast<Window*>(data); }

// Every event has a handler: KWin 5.27 sends some of later versions than the one bound.
const org_kde_plasma_window_listener WINDOW_LISTENER = {
    .title_changed = [](void* data, org_kde_plasma_window*, const char* title) { window_of(data)->title = title; },
    .app_id_changed = [](void* data, org_kde_plasma_window*, const char* app_id) { window_of(data)->app_id = app_id; },
    .state_changed =
        [](void* data, org_kde_plasma_window*, uint32_t flags) {
          window_of(data)->active = (flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0;
        },
    .virtual_desktop_changed = [](void*, org_kde_plasma_window*, int32_t) {},
    .themed_icon_name_changed = [](void*, org_kde_plasma_window*, const char*) {},
    .unmapped = [](void*, org_kde_plasma_window*) {},
    .initial_state = [](void*, org_kde_plasma_window*) {},
    .parent_window = [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {},
    .geometry = [](void*, org_kde_plasma_window*, int32_t, int32_t, uint32_t, uint32_t) {},
    .icon_changed = [](void*, org_kde_plasma_window*) {},
    .pid_changed = [](void* data, org_kde_plasma_window*, uint32_t pid) { window_of(data)->pid = pid; },
    .virtual_desktop_entered = [](void*, org_kde_plasma_window*, const char*) {},
    .virtual_desktop_left = [](void*, org_kde_plasma_window*, const char*) {},
    .application_menu = [](void*, org_kde_plasma_window*, const char*, const char*) {},
    .activity_entered = [](void*, org_kde_plasma_window*, const char*) {},
    .activity_left = [](void*, org_kde_plasma_window*, const char*) {},
    .resource_name_changed = [](void*, org_kde_plasma_window*, const char*) {},
};

const org_kde_plasma_window_management_listener MANAGER_LISTENER = {
    .show_desktop_changed = [](void*, org_kde_plasma_window_management*, uint32_t) {},
    .window =
        [](void* data, org_kde_plasma_window_management* manager, uint32_t id) {
          auto* query = static_cast<Query*>(data);
          auto window = std::make_unique<Window>();
          window->proxy = org_kde_plasma_window_management_get_window(manager, id);
          org_kde_plasma_window_add_listener(window->proxy, &WINDOW_LISTENER, window.get());
          query->windows.push_back(std::move(window));
        },
    .stacking_order_changed = [](void*, org_kde_plasma_window_management*, wl_array*) {},
    .stacking_order_uuid_changed = [](void*, org_kde_plasma_window_management*, const char*) {},
    .window_with_uuid = [](void*, org_kde_plasma_window_management*, uint32_t, const char*) {},
};

}  // namespace

AppIdentity kwin_foreground_app() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return {};
  Query query;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &REGISTRY_LISTENER, &query);
  AppIdentity app;
  // Globals, then the list of windows, then each window's description.
  if (wl_display_roundtrip(display) >= 0 && query.manager) {
    org_kde_plasma_window_management_add_listener(query.manager, &MANAGER_LISTENER, &query);
    if (wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0) {
      auto active = std::find_if(query.windows.begin(), query.windows.end(), [](const auto& w) { return w->active; });
      if (active != query.windows.end()) {
        app.title = bounded_title((*active)->title);
        app.exe = executable_of((*active)->pid);
        if (app.exe.empty()) app.exe = lower_case(make_valid_utf8((*active)->app_id));
      }
    }
  }
  for (auto& window : query.windows) org_kde_plasma_window_destroy(window->proxy);
  if (query.manager) org_kde_plasma_window_management_destroy(query.manager);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return app;
}

}  // namespace quibbet
