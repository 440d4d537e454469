// The icon as a StatusNotifierItem on the session bus (what KDE shows, and GNOME with its common
// extension), its menu served over com.canonical.dbusmenu, both with sd-bus on a thread of their own
// so that the shell never waits for the bus. The item owns the name
// org.kde.StatusNotifierItem-PID-1 and registers it with org.kde.StatusNotifierWatcher when a watcher
// runs, and again whenever a watcher appears. Its pictures are themed icon names of the freedesktop
// naming (present in Adwaita and Breeze).
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "shell/tray.h"

namespace quibbet::shell {

namespace {

// Object paths and interfaces the item and its menu are served at. The item's Menu property points
// hosts at MENU_PATH, and WATCHER is both the watcher's bus name and its interface.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

// The same name serves IconName, AttentionIconName and the tooltip's icon. The return after the
// switch covers a value outside the enumerators.
const char* icon_name(TrayState state) {
  switch (state) {
    case TrayState::loading:
      return "image-loading";
    case TrayState::ready:
      return "audio-input-microphone";
    case TrayState::recording:
      return "media-record";
    case TrayState::transcribing:
      return "document-edit";
    case TrayState::error:
      return "dialog-error";
  }
  return "audio-input-microphone";
}

// Only error asks for attention, so apply() sends NewStatus only when this string changes: going
// from ready to recording keeps "Active" and sends none.
const char* item_status(TrayState state) { return state == TrayState::error ? "NeedsAttention" : "Active"; }

// dbusmenu marks a mnemonic with "_": a microphone's "alsa_input..." keeps its underscores doubled.
std::string menu_label(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // For example, "alsa_input" goes out as "alsa__input".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Hosts may show a tooltip's text as markup (KDE does): what the engine reports (an error's words, a
// microphone's name) is shown as text, never taken for markup.
std::string tooltip_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Each character is looked at once, so "a & b<c" becomes "a &amp; b&lt;c" and no escape is
    // ever applied twice.
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

using Value = std::variant<std::string, int32_t, bool>;

// An entry's dbusmenu properties; those at their defaults (visible, enabled, no toggle) are left out,
// as the protocol allows.
std::vector<std::pair<std::string, Value>> item_properties(const TrayMenuItem& item) {
  std::vector<std::pair<std::string, Value>> props;
  if (item.separator) {
    // A separator carries only its type: no label, enabled or toggle is sent for it.
    props.emplace_back("type", std::string("separator"));
    return props;
  }
  // Entry 0 is the layout's root (GetLayout's default parent), which gets no label.
  if (item.id != 0) props.emplace_back("label", menu_label(item.label));
  if (!item.enabled) props.emplace_back("enabled", false);
  if (item.toggle != TrayMenuItem::Toggle::none) {
    props.emplace_back("toggle-type",
                       std::string(item.toggle == TrayMenuItem::Toggle::radio ? "radio" : "checkmark"));
    // The protocol types toggle-state as an int32: 1 when checked, 0 otherwise.
    props.emplace_back("toggle-state", static_cast<int32_t>(item.checked ? 1 : 0));
  }
  // Tells the host to show this entry's children as a submenu.
  if (!item.children.empty()) props.emplace_back("children-display", std::string("submenu"));
  return props;
}

// The variant's inner signature follows the alternative held: "s", "i" or "b". The bool is passed
// as an int because sd-bus reads "b" as an int through varargs. Returns sd-bus's result, negative
// on failure.
int append_value(sd_bus_message* m, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return sd_bus_message_append(m, "v", "s", s->c_str());
  if (const auto* i = std::get_if<int32_t>(&value)) return sd_bus_message_append(m, "v", "i", *i);
  return sd_bus_message_append(m, "v", "b", static_cast<int>(std::get<bool>(value)));
}

// Reads an "as" argument.
std::vector<std::string> read_strings(sd_bus_message* m) {
  std::vector<std::string> out;
  // When the argument is not an "as", the list comes back empty, which callers take as asking for
  // every property.
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return out;
  const char* s = nullptr;
  while (sd_bus_message_read(m, "s", &s) > 0) out.emplace_back(s);
  sd_bus_message_exit_container(m);
  return out;
}

// show() and take_actions() run on the caller's thread and meet the bus thread only through the
// mu_-guarded fields and the eventfd. The bus thread copies pending_ into view_ and rebuilds menu_
// in apply(). Its handlers read view_ and menu_, and push chosen actions back under mu_.
class StatusNotifierTray final : public Tray {
 public:
  // The eventfd is made before the thread starts, because run() reads event_fd_ at once. If
  // eventfd fails, event_fd_ is -1 and run() ends without opening the bus.
  explicit StatusNotifierTray(std::function<void()> wake) : wake_(std::move(wake)) {
    event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  // stopping_ is set under mu_ before the poke, so the woken bus thread sees it in apply() or in
  // its idle loop. The join must finish before event_fd_ is closed, because the thread polls and
  // reads it.
  ~StatusNotifierTray() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    poke();
    thread_.join();
    if (event_fd_ >= 0) close(event_fd_);
  }

  // Only the latest view is kept: two calls before the bus thread wakes leave just the second for
  // apply().
  void show(const TrayView& view) override {
    {
      std::lock_guard lock(mu_);
      pending_ = view;
      dirty_ = true;
    }
    poke();
  }

  std::vector<TrayAction> take_actions() override {
    std::lock_guard lock(mu_);
    // Hands over every action queued since the last call, in the order they were chosen, and
    // leaves the queue empty.
    return std::exchange(actions_, {});
  }

 private:
  void poke() {
    const uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable, which wakes the poll in run(). A counter
    // that is already nonzero wakes it just as well, so the result of the write is not needed.
    if (event_fd_ >= 0) (void)!write(event_fd_, &one, sizeof one);
  }

  // The bus thread. Everything below touches the bus, view_ and menu_ only here.
  void run() {
    pthread_setname_np(pthread_self(), "quibbet-tray");
    // The bus loop runs only when the eventfd, the user bus and serve() all succeed; otherwise the
    // thread falls through to the idle wait below.
    if (event_fd_ >= 0 && sd_bus_open_user(&bus_) >= 0 && serve()) {
      for (;;) {
        // apply() comes first in each turn, so a view posted by show() is pushed out before the
        // bus is drained.
        if (!apply()) break;
        int r;
        // sd_bus_process returns a positive value while there may be more to do, so it is called
        // until it returns 0.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) break;  // the bus went away: the shell goes on without its icon
        // Waits on the bus socket for the events sd-bus asks for, and on the eventfd for a poke
        // from show() or the destructor.
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                         {event_fd_, POLLIN, 0}};
        uint64_t until = 0;
        int timeout = -1;
        // sd-bus gives its next deadline as an absolute CLOCK_MONOTONIC time in microseconds, and
        // this turns it into poll's milliseconds, rounded up. A deadline 1500 µs away gives 2 ms,
        // and one already past gives 0. UINT64_MAX means there is no deadline, which leaves -1 and
        // a wait without limit.
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const uint64_t now_us =
              static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
          timeout = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
        }
        // An interrupted poll only loops again; any other poll failure ends the bus loop.
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        // Reading the eventfd resets its counter to zero, so the next poll sleeps until the next
        // poke. What was asked for is taken from pending_ by apply() at the top of the loop.
        if (fds[1].revents) {
          uint64_t count;
          (void)!read(event_fd_, &count, sizeof count);
        }
      }
    }
    // Nothing queued matters once the shell goes: no flush, which would wait for a bus that hangs.
    if (bus_) bus_ = sd_bus_close_unref(bus_);
    // Without a bus there is nothing to serve: wait for the end.
    for (;;) {
      {
        // Checked before every wait and after every wake, so a stop that is already set returns
        // without waiting.
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      pollfd fd{event_fd_, POLLIN, 0};
      // Without an eventfd there is nothing to wait on, so the thread ends and the destructor's
      // join returns at once.
      if (event_fd_ < 0 || (poll(&fd, 1, -1) < 0 && errno != EINTR)) return;
      uint64_t count;
      (void)!read(event_fd_, &count, sizeof count);
    }
  }

  // The objects, the name, and the watcher followed. False when the bus refuses. Nothing here waits
  // for the bus (the name and the match are asked for without waiting, and the bus daemon handles them
  // before the registration that follows), so the thread always comes back to its poll, and the shell
  // can end at once whatever the bus does.
  bool serve() {
    // The name carries the process id: process 4242 asks for org.kde.StatusNotifierItem-4242-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // menu_ is built from the default view before any apply(), so GetLayout can answer before the
    // first show() is taken.
    menu_ = tray_menu(view_);
    // Both objects pass `this` as userdata, which the static handlers cast back. The vtables are
    // added before the name is requested.
    if (sd_bus_add_object_vtable(bus_, nullptr, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, this) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, MENU_PATH, MENU_INTERFACE, MENU_VTABLE, this) < 0 ||
        sd_bus_request_name_async(bus_, nullptr, name_.c_str(), 0, nullptr, nullptr) < 0) {
      return false;
    }
    // arg0 limits the match to NameOwnerChanged for the watcher's name, so on_owner_changed sees
    // only the watcher appearing, going or changing owner.
    const std::string match = std::string(
                                  "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                              WATCHER + "'";
    if (sd_bus_add_match_async(bus_, nullptr, match.c_str(), on_owner_changed, nullptr, this) < 0) return false;
    // Registers now with a watcher that already runs; a watcher that appears later is caught by
    // the match.
    register_item();
    return true;
  }

  // Asks the watcher, if one runs, to show the item. Never starts a watcher through bus activation.
  void register_item() {
    sd_bus_message* call = nullptr;
    // With auto-start turned off, the bus daemon answers with an error instead of starting a
    // watcher.
    if (sd_bus_message_new_method_call(bus_, &call, WATCHER, WATCHER_PATH, WATCHER,
                                       "RegisterStatusNotifierItem") >= 0 &&
        sd_bus_message_set_auto_start(call, 0) >= 0 && sd_bus_message_append(call, "s", name_.c_str()) >= 0) {
      // No watcher is no fault: the item waits for one.
      sd_bus_call_async(
          bus_, nullptr, call, [](sd_bus_message*, void*, sd_bus_error*) { return 0; }, nullptr, 0);
    }
    // sd_bus_message_unref accepts null, which covers a failed new_method_call. The local
    // reference is dropped here in every case.
    sd_bus_message_unref(call);
  }

  static int on_owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // An empty new owner means the watcher went away, so only a nonempty one leads to a new
    // registration.
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && new_owner && *new_owner) {
      static_cast<StatusNotifierTray*>(self)->register_item();
    }
    return 0;
  }

  // Takes the latest view and tells the hosts what changed. False when the tray is stopping.
  bool apply() {
    // pending_ is copied under the lock and the work is done on the copy, so no lock is held while
    // signals go to the bus.
    TrayView next;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      // With nothing new, no signal is sent and menu_ is not rebuilt.
      if (!dirty_) return true;
      dirty_ = false;
      next = pending_;
    }
    // The old view is kept only to decide which signals to send; hosts fetch the properties again
    // when they receive them.
    const TrayView old = std::exchange(view_, std::move(next));
    menu_ = tray_menu(view_);
    // Both icon names come from icon_name(), so both signals follow a change of state. Going from
    // loading to ready sends these two but no NewStatus, because both states are Active.
    if (old.state != view_.state) {
      sd_bus_emit_signal(bus_, ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr);
      sd_bus_emit_signal(bus_, ITEM_PATH, ITEM_INTERFACE, "NewAttentionIcon", nullptr);
      if (std::string(item_status(old.state)) != item_status(view_.state)) {
        sd_bus_emit_signal(bus_, ITEM_PATH, ITEM_INTERFACE, "NewStatus", "s", item_status(view_.state));
      }
    }
    // The tooltip's icon follows the state, so a change of state alone also sends NewToolTip.
    if (old.state != view_.state || old.tooltip != view_.tooltip) {
      sd_bus_emit_signal(bus_, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr);
    }
    // menu_ is rebuilt on every change, but LayoutUpdated is sent only when these fields differ.
    // revision_ rises first, so the signal and the next GetLayout carry the same number. Parent 0
    // marks the whole tree as changed.
    if (old.mics != view_.mics || old.mic != view_.mic || old.ai != view_.ai ||
        old.start_at_login != view_.start_at_login) {
      ++revision_;
      sd_bus_emit_signal(bus_, MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", revision_, 0);
    }
    return true;
  }

  // A linear search over the flat menu_ list, in which children refer to entries by id. The first
  // entry with a matching id wins, and nullptr means the id is unknown.
  const TrayMenuItem* find_item(int32_t id) const {
    for (const TrayMenuItem& item : menu_) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }

  void choose(int32_t id) {
    const TrayMenuItem* item = find_item(id);
    // Ids not in the current menu_, separators, disabled entries and entries without an action are
    // ignored.
    if (!item || !item->has_action || !item->enabled) return;
    {
      std::lock_guard lock(mu_);
      actions_.push_back(item->action);
    }
    // wake_ runs on the bus thread after the lock is released, so it can call take_actions()
    // without deadlocking on mu_.
    if (wake_) wake_();
  }

  // --- org.kde.StatusNotifierItem

  static int get_item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                               void* userdata, sd_bus_error*) {
    // Read on the bus thread from view_, so every answer matches the last view that apply() took.
    const auto* self = static_cast<const StatusNotifierTray*>(userdata);
    const std::string p = property;
    const TrayView& v = self->view_;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", "quibbet");
    if (p == "Title") return sd_bus_message_append(reply, "s", "Quibbet");
    if (p == "Status") return sd_bus_message_append(reply, "s", item_status(v.state));
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "IconName" || p == "AttentionIconName")
      return sd_bus_message_append(reply, "s", icon_name(v.state));
    if (p == "OverlayIconName" || p == "AttentionMovieName" || p == "IconThemePath") {
      return sd_bus_message_append(reply, "s", "");
    }
    if (p == "IconPixmap" || p == "AttentionIconPixmap" || p == "OverlayIconPixmap") {
      // The pixmap properties are empty arrays; only the themed names are offered.
      return sd_bus_message_append(reply, "a(iiay)", 0);
    }
    if (p == "ToolTip") {
      // The struct holds the icon name, empty pixmaps, the title and the escaped text.
      return sd_bus_message_append(reply, "(sa(iiay)ss)", icon_name(v.state), 0, "Quibbet",
                                   tooltip_text(v.tooltip).c_str());
    }
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (p == "Menu") return sd_bus_message_append(reply, "o", MENU_PATH);
    // A negative return makes sd-bus answer the caller with an error.
    return -ENOENT;
  }

  // Activation and scrolling: with ItemIsMenu, hosts open the menu instead; nothing else to do.
  static int ignore_call(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, nullptr);
  }

  // The properties marked PROPERTY_CONST never change. The four without that flag (Status,
  // IconName, AttentionIconName and ToolTip) follow the view, and apply() emits their New*
  // signals.
  static constexpr sd_bus_vtable ITEM_VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", get_item_property, 0, 0),
      SD_BUS_PROPERTY("WindowId", "i", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", get_item_property, 0, 0),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("OverlayIconName", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionIconName", "s", get_item_property, 0, 0),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionMovieName", "s", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_item_property, 0, 0),
      SD_BUS_PROPERTY("ItemIsMenu", "b", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("ContextMenu", "ii", "", ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Activate", "ii", "", ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Scroll", "is", "", ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END};

  // --- com.canonical.dbusmenu

  // One entry's "a{sv}", only the properties `names` asks for (all when empty).
  static int append_properties(sd_bus_message* m, const TrayMenuItem& item,
                               const std::vector<std::string>& names) {
    // A failure stops the remaining entries, and a failed open is returned before any entry is
    // written.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [name, value] : item_properties(item)) {
      if (r < 0) return r;
      // With names given, every other property is skipped: names {"label"} on a checked radio
      // entry yields only its label.
      if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
      r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
      if (r >= 0) r = append_value(m, value);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
  }

  // One entry as "(ia{sv}av)", with its children to `depth` levels (-1: all).
  int append_layout(sd_bus_message* m, const TrayMenuItem& item, int depth,
                    const std::vector<std::string>& names) const {
    // The struct holds the id, the properties and an array of children, each child wrapped in a
    // variant as "av" requires.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", item.id);
    if (r >= 0) r = append_properties(m, item, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    // Depth 0 gives an empty children array. A positive depth drops by one per level, while a
    // negative one stays as it is, so -1 walks the whole tree. Depth 1 on the root gives its
    // children without theirs.
    if (depth != 0) {
      for (const int id : item.children) {
        const TrayMenuItem* child = find_item(id);
        // Child ids missing from menu_ are skipped, and after a failure no further children are
        // written.
        if (!child || r < 0) continue;
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = append_layout(m, *child, depth < 0 ? depth : depth - 1, names);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r < 0 ? r : sd_bus_message_close_container(m);
  }

  static int send_reply(sd_bus_message* reply, int r) {
    // Sends only when building succeeded and drops the local reference either way. A negative
    // result goes back so that sd-bus replies with an error.
    if (r >= 0) r = sd_bus_message_send(reply);
    sd_bus_message_unref(reply);
    return r;
  }

  static int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const auto* self = static_cast<const StatusNotifierTray*>(userdata);
    int32_t parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    // An empty or unreadable name list means every property.
    const std::vector<std::string> names = read_strings(m);
    const TrayMenuItem* item = self->find_item(parent);
    // An unknown parent gets an InvalidArgs error rather than an empty layout.
    if (!item) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu entry");
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", self->revision_);
    if (r >= 0) r = self->append_layout(reply, *item, depth, names);
    return send_reply(reply, r);
  }

  static int get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const auto* self = static_cast<const StatusNotifierTray*>(userdata);
    const void* data = nullptr;
    size_t size = 0;
    // The size is in bytes, so 12 bytes make three ids.
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    std::vector<int32_t> ids(static_cast<const int32_t*>(data),
                             static_cast<const int32_t*>(data) + size / sizeof(int32_t));
    const std::vector<std::string> names = read_strings(m);
    // An empty id list asks for every entry in menu_.
    if (ids.empty()) {
      for (const TrayMenuItem& item : self->menu_) ids.push_back(item.id);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (const int32_t id : ids) {
      const TrayMenuItem* item = self->find_item(id);
      // Unknown ids are left out of the reply.
      if (!item || r < 0) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = append_properties(reply, *item, names);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return send_reply(reply, r);
  }

  static int get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const auto* self = static_cast<const StatusNotifierTray*>(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    if (const TrayMenuItem* item = self->find_item(id)) {
      // Looks only in the list item_properties() builds, so a property left out at its default is
      // reported as missing, just like an unknown id.
      for (const auto& [key, value] : item_properties(*item)) {
        if (key != name) continue;
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = append_value(reply, value);
        return send_reply(reply, r);
      }
    }
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu entry or property");
  }

  static int on_menu_event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    // Only "clicked" leads to choose(); any other event, such as "hovered", is acknowledged and
    // dropped.
    if (std::string_view(event) == "clicked") static_cast<StatusNotifierTray*>(userdata)->choose(id);
    return sd_bus_reply_method_return(m, nullptr);
  }

  static int on_menu_event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StatusNotifierTray*>(userdata);
    std::vector<int32_t> unknown;
    // Only the id and the event type of each record are read; the data and the timestamp are
    // skipped.
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // Entering returns 0 at the end of the array, which ends the loop with r equal to 0.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* event = nullptr;
      if ((r = sd_bus_message_read(m, "is", &id, &event)) < 0 || (r = sd_bus_message_skip(m, "vu")) < 0 ||
          (r = sd_bus_message_exit_container(m)) < 0) {
        break;
      }
      // Ids not in menu_ go back in the reply's array; known ids are handled as in Event.
      if (!self->find_item(id)) {
        unknown.push_back(id);
      } else if (std::string_view(event) == "clicked") {
        self->choose(id);
      }
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    return send_reply(reply, r);
  }

  // The menu is always up to date: nothing to prepare before it opens.
  static int about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
    // Two empty arrays: no entry needs an update and none is unknown.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static int get_menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                               void*, sd_bus_error*) {
    const std::string p = property;
    // Version 3 of the dbusmenu protocol.
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
    return -ENOENT;
  }

  static constexpr sd_bus_vtable MENU_VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", get_group_properties,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetProperty", "is", "v", get_property, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Event", "isvu", "", on_menu_event, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", on_menu_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AboutToShow", "i", "b", about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("Version", "u", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("TextDirection", "s", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "as", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
      SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
      SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
      SD_BUS_VTABLE_END};

  // Called on the bus thread after each queued action; when it is empty, nothing is woken.
  std::function<void()> wake_;
  // -1 when eventfd failed; poke() and run() check for that.
  int event_fd_ = -1;
  // Members are initialised before the constructor body runs, so every field below exists when the
  // thread starts.
  std::thread thread_;

  std::mutex mu_;
  TrayView pending_;                 // guarded by mu_
  // Set by show() and cleared by apply() when it takes pending_.
  bool dirty_ = false;               // guarded by mu_
  // Set only by the destructor; both loops in run() end on it.
  bool stopping_ = false;            // guarded by mu_
  std::vector<TrayAction> actions_;  // guarded by mu_

  // The bus thread's.
  sd_bus* bus_ = nullptr;
  std::string name_;
  // Starts default-constructed, and serve() builds the first menu_ from it.
  TrayView view_;
  std::vector<TrayMenuItem> menu_;
  // Rises by one for each layout change, and GetLayout returns it.
  uint32_t revision_ = 1;
};

}  // namespace

// The thread starts when the object is made and ends when it is destroyed.
std::unique_ptr<Tray> open_tray(std::function<void()> wake) {
  return std::make_unique<StatusNotifierTray>(std::move(wake));
}

}  // namespace quibbet::shell
