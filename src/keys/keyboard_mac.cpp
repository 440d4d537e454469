// macOS: the System of MacKeyboard over Quartz Event Services. Everything this file decides is
// delegated to mac_keyboard.cpp and mac_logic.cpp; here events only cross between Quartz and them.
//
// A listener is one event tap (listen-only, or active when it has a filter) on a thread of its own
// that runs a CFRunLoop. Shortcuts are posted at the HID level with the modifier flags set on every
// event, so the application sees Command held whatever the state of the real keyboard.
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keys/keyboard.h"
#include "keys/mac_keyboard.h"

namespace quibbet {
namespace {

using mac::ListenerHandlers;
using mac::TapKey;

// UTF-16 from Quartz or the layout, lower-cased, as UTF-8.
std::string lower_utf8(const UniChar* chars, UniCharCount length) {
  if (length == 0) return {};
  CFMutableStringRef text = CFStringCreateMutable(kCFAllocatorDefault, 0);
  if (!text) return {};
  CFStringAppendCharacters(text, chars, static_cast<CFIndex>(length));
  CFStringLowercase(text, nullptr);
  char buffer[64];
  std::string out;
  if (CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8)) out = buffer;
  CFRelease(text);
  return out;
}

class TapListener final : public mac::Listener {
 public:
  explicit TapListener(ListenerHandlers handlers) : handlers_(std::move(handlers)) {}
  ~TapListener() override { stop(); }

  void start() override {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { run(); });
    changed_.wait(lock, [this] { return state_ != State::starting; });
    if (state_ == State::failed) {
      lock.unlock();
      thread_.join();
      throw std::runtime_error("macOS gave no event tap to hear the keyboard");
    }
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (loop_) CFRunLoopStop(loop_);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class State { starting, running, failed };

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void run() {
    const CGEventMask mask =
        CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);
    CFMachPortRef tap = nullptr;
    if (handlers_.filter) {
      tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, mask,
                             &TapListener::on_event_tap, this);
    }
    // An active tap can be refused even with Accessibility trust; hearing the keys matters more than
    // keeping the talk key's typing key from the application.
    filtering_ = tap != nullptr;
    if (!tap) {
      tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly, mask,
                             &TapListener::on_event_tap, this);
    }
    if (!tap) {
      std::lock_guard lock(mutex_);
      state_ = State::failed;
      changed_.notify_all();
      return;
    }
    tap_ = tap;
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
    CGEventTapEnable(tap, true);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      state_ = State::running;
      changed_.notify_all();
    }
    // A stop that comes before the loop runs is seen at the next turn; a turn lasts at most a second.
    while (!stopping()) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    CGEventTapEnable(tap, false);
    CFRunLoopRemoveSource(loop, source, kCFRunLoopCommonModes);
    CFMachPortInvalidate(tap);
    CFRelease(source);
    CFRelease(tap);
  }

  // The tap's thread. Everything that can fail happens inside mac::tap_event, which throws nothing:
  // no exception may unwind into Quartz.
  static CGEventRef on_event_tap(CGEventTapProxy, CGEventType type, CGEventRef event, void* context) noexcept {
    auto* self = static_cast<TapListener*>(context);
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
      // The system switches off a tap that was slow or met secure input; the listener runs until the
      // process ends, so switch it back on.
      CGEventTapEnable(self->tap_, true);
      return event;
    }
    mac::TapEvent tap;
    if (type == kCGEventKeyDown) {
      tap.kind = mac::TapEvent::Kind::key_down;
    } else if (type == kCGEventKeyUp) {
      tap.kind = mac::TapEvent::Kind::key_up;
    } else if (type == kCGEventFlagsChanged) {
      tap.kind = mac::TapEvent::Kind::flags_changed;
      tap.flags = CGEventGetFlags(event);
    } else {
      return event;
    }
    tap.keycode = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
    tap.typed = [event] {
      UniChar chars[8];
      UniCharCount length = 0;
      CGEventKeyboardGetUnicodeString(event, 8, &length, chars);
      return lower_utf8(chars, length);
    };
    return mac::tap_event(tap, self->handlers_, self->filtering_) ? event : nullptr;
  }

  const ListenerHandlers handlers_;
  bool filtering_ = false;     // written by the tap's thread before its loop runs
  CFMachPortRef tap_ = nullptr;  // likewise; used only on the tap's thread

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  CFRunLoopRef loop_ = nullptr;    // guarded by mutex_
  std::thread thread_;
};

class QuartzSynthesiser final : public mac::Synthesiser {
 public:
  QuartzSynthesiser() : source_(CGEventSourceCreate(kCGEventSourceStateHIDSystemState)) {}
  ~QuartzSynthesiser() override {
    if (source_) CFRelease(source_);
  }

  void key(int64_t keycode, bool down, uint64_t flags) override {
    CGEventRef event = CGEventCreateKeyboardEvent(source_, static_cast<CGKeyCode>(keycode), down);
    if (!event) throw std::runtime_error("macOS could not make a key event");
    CGEventSetFlags(event, static_cast<CGEventFlags>(flags));
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
  }

  // Main thread only: the text input sources must be asked from it.
  std::vector<std::string> layout() override {
    std::vector<std::string> typed;
    TISInputSourceRef input = TISCopyCurrentKeyboardLayoutInputSource();
    if (!input) return typed;
    auto data = static_cast<CFDataRef>(TISGetInputSourceProperty(input, kTISPropertyUnicodeKeyLayoutData));
    if (data) {
      const auto* keyboard = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
      typed.resize(128);
      for (UInt16 code = 0; code < typed.size(); ++code) {
        UInt32 dead = 0;
        UniChar chars[8];
        UniCharCount length = 0;
        const OSStatus status = UCKeyTranslate(keyboard, code, kUCKeyActionDown, (cmdKey >> 8) & 0xFF, LMGetKbdType(),
                                               kUCKeyTranslateNoDeadKeysMask, &dead, 8, &length, chars);
        if (status == noErr) typed[code] = lower_utf8(chars, length);
      }
    }
    CFRelease(input);
    return typed;
  }

 private:
  CGEventSourceRef source_;
};

class QuartzSystem final : public mac::System {
 public:
  bool allowed() override { return CGPreflightListenEventAccess(); }
  void request_access() override { CGRequestListenEventAccess(); }
  bool trusted() override { return AXIsProcessTrusted(); }
  std::unique_ptr<mac::Listener> make_listener(ListenerHandlers handlers) override {
    return std::make_unique<TapListener>(std::move(handlers));
  }
  std::unique_ptr<mac::Synthesiser> make_synthesiser() override { return std::make_unique<QuartzSynthesiser>(); }
};

}  // namespace

std::unique_ptr<Keyboard> Keyboard::Default() {
  return std::make_unique<mac::MacKeyboard>(std::make_unique<QuartzSystem>());
}

}  // namespace quibbet
