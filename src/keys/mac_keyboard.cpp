/*
 * Turns macOS event-tap events into the engine's key events and chooses between a listen-only tap
 * and a filtering one. The tap hands each event to tap_event, which calls the press or release
 * handler (on_key) and then, when filtering, the filter (keep). on_key updates pressed_ and pushes
 * a KeyEvent into events_; keep weighs pressed_ against the talk-key sets. Both sets share
 * sets_mutex_ with combo() and is_pressed(), while listener_ is only replaced under listen_mutex_.
 * hook() must run before any event is wanted, because it starts delivery and then listens at once
 * or from a thread that polls for permission.
 */
#include "keys/mac_keyboard.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quibbet::mac {

bool tap_event(const TapEvent& event, const ListenerHandlers& handlers, bool filtering) noexcept {
  const bool key_event = event.kind != TapEvent::Kind::flags_changed;
  try {
    if (key_event) {
      TapKey key{event.keycode, {}};
      // typed() is asked only when the keycode has no NAMES or VK name. Keycode 0 is "a" from VK,
      // so the layout is never consulted for it.
      if (name_of(key).empty() && event.typed) key.typed = event.typed();
      (event.kind == TapEvent::Kind::key_down ? handlers.press : handlers.release)(key);
    } else {
      const TapKey key{event.keycode, {}};
      // A Caps Lock change counts as Move::tap, so listeners see a press immediately followed by a
      // release.
      switch (modifier_move(event.keycode, event.flags)) {
        case Move::down: handlers.press(key); break;
        case Move::up: handlers.release(key); break;
        case Move::tap:
          handlers.press(key);
          handlers.release(key);
          break;
        case Move::none: break;
      }
    }
  } catch (...) {
    // The key goes unheard; the filter still decides below.
  }
  // Without filtering, every event reaches the application.
  if (!filtering || !handlers.filter) return true;
  try {
    return handlers.filter(key_event, event.keycode);
  } catch (...) {
    return true;  // when in doubt the application gets its key
  }
}

MacKeyboard::MacKeyboard(std::unique_ptr<System> system, std::chrono::milliseconds permission_poll)
    : system_(std::move(system)), permission_poll_(permission_poll) {}

// stopping_ is set under permission_mutex_ so the wait thread's predicate sees it and wakes at
// once. That thread is joined before listen_mutex_ is taken, because it may itself be waiting on
// listen_mutex_ inside listen_locked().
MacKeyboard::~MacKeyboard() {
  {
    std::lock_guard lock(permission_mutex_);
    stopping_ = true;
  }
  permission_stop_.notify_all();
  if (permission_wait_.joinable()) permission_wait_.join();
  // The listener pushes into events_, so it goes first.
  std::lock_guard lock(listen_mutex_);
  // After stop() the handlers can no longer run, so nothing pushes into events_ once it is
  // destroyed.
  if (listener_) listener_->stop();
  listener_.reset();
}

void MacKeyboard::hook(Callback callback) {
  // Delivery starts before listening, so the first key heard already has a receiver.
  events_.start(std::move(callback));
  if (system_->allowed()) {
    std::lock_guard lock(listen_mutex_);
    listen_locked();
    return;
  }
  system_->request_access();
  permission_wait_ = std::thread([this] { wait_for_permission(); });
}

void MacKeyboard::wait_for_permission() {
  std::unique_lock lock(permission_mutex_);
  while (!stopping_) {
    // The lock is dropped around the system query so the destructor is not blocked by a slow call.
    lock.unlock();
    const bool granted = system_->allowed();
    lock.lock();
    // stopping_ may have been set while the lock was released.
    if (stopping_) return;
    if (granted) {
      lock.unlock();
      try {
        std::lock_guard listen_lock(listen_mutex_);
        listen_locked();
      } catch (...) {
        // No tap despite the permission: there is nobody to tell on this thread, and the keys stay
        // unheard as they were.
      }
      return;
    }
    // The wait ends after permission_poll_ or as soon as the destructor notifies.
    permission_stop_.wait_for(lock, permission_poll_, [this] { return stopping_; });
  }
}

// A failed query counts as untrusted, which leaves the tap listen-only.
bool MacKeyboard::trusted() {
  try {
    return system_->trusted();
  } catch (...) {
    return false;
  }
}

void MacKeyboard::listen_locked() {
  bool filtering;
  {
    std::lock_guard lock(sets_mutex_);
    filtering = !sets_.swallow.empty();
  }
  // Without Accessibility an active tap gets no events at all, so filter only when trusted; the
  // typing key of the talk key then also reaches the application.
  if (filtering) filtering = trusted();
  ListenerHandlers handlers;
  handlers.press = [this](const TapKey& key) { on_key(key, true); };
  handlers.release = [this](const TapKey& key) { on_key(key, false); };
  if (filtering) handlers.filter = [this](bool key_event, int64_t keycode) { return keep(key_event, keycode); };
  // The new listener is made before the old one is stopped. The old one is stopped only after it
  // has been swapped out of listener_.
  std::unique_ptr<Listener> previous = std::exchange(listener_, system_->make_listener(std::move(handlers)));
  if (previous) previous->stop();
  listener_->start();
}

void MacKeyboard::on_key(const TapKey& key, bool down) {
  std::string name = name_of(key);
  if (!name.empty()) {
    std::lock_guard lock(sets_mutex_);
    if (down) {
      pressed_.insert(name);
    } else {
      pressed_.erase(name);
    }
  }
  KeyEvent event;
  // A key without a name is still delivered, with the name KeyEvent gives by default.
  if (!name.empty()) event.name = std::move(name);
  event.down = down;
  events_.push(std::move(event));
}

bool MacKeyboard::keep(bool key_event, int64_t keycode) {
  std::lock_guard lock(sets_mutex_);
  return !swallows(sets_, pressed_, key_event, keycode);
}

void MacKeyboard::combo(const std::string& hotkey) {
  // Parsing happens before any lock is taken. Example: if swallow goes from empty to {"f"} while a
  // listener exists, restart is true and listen_locked() builds a filtering tap.
  TalkKeySets fresh = split_talk_key(hotkey);
  std::lock_guard listen_lock(listen_mutex_);
  bool restart;
  {
    std::lock_guard lock(sets_mutex_);
    restart = restart_due(listener_ != nullptr, fresh.swallow, sets_.swallow);
    sets_ = std::move(fresh);
  }
  if (restart) listen_locked();
}

bool MacKeyboard::is_pressed(const std::string& name) {
  const auto candidates = pressed_candidates(name);
  std::lock_guard lock(sets_mutex_);
  for (const auto& candidate : candidates) {
    if (pressed_.count(candidate)) return true;
  }
  return false;
}

// The name is only checked here; it is never turned into codes.
void MacKeyboard::key_to_scan_codes(const std::string& name) {
  if (!known_name(name)) throw InvalidKeyName("There is no key called '" + name + "'");
}

bool MacKeyboard::allowed() { return system_->allowed(); }

void MacKeyboard::send(const std::string& combo) {
  const Shortcut shortcut = split_shortcut(combo);
  if (!out_) out_ = system_->make_synthesiser();
  Synthesiser& out = *out_;
  const auto keycode = keycode_for(shortcut.key, out.layout());
  if (!keycode) throw std::runtime_error("No key types '" + shortcut.key + "'");

  // Every modifier that was pressed is released, whatever fails; the first failure is reported.
  std::exception_ptr failure;
  // Flags accumulate as modifiers go down. For "ctrl+shift+a", Command goes down with
  // FLAG_COMMAND, Shift with COMMAND|SHIFT, and "a" is tapped carrying both.
  uint64_t flags = 0;
  std::vector<Modifier> held;
  try {
    for (const auto& m : shortcut.modifiers) {
      flags |= m.flag;
      held.push_back(m);
      out.key(m.keycode, true, flags);
    }
    out.key(*keycode, true, flags);
    out.key(*keycode, false, flags);
  } catch (...) {
    failure = std::current_exception();
  }
  // Modifiers are released in reverse order, each event carrying only the flags still held: Shift
  // goes up with FLAG_COMMAND, then Command goes up with 0.
  while (!held.empty()) {
    const Modifier m = held.back();
    held.pop_back();
    flags &= ~m.flag;
    try {
      out.key(m.keycode, false, flags);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quibbet::mac
