// The Wayland selections (the clipboard and the primary selection) through wlroots' data control
// protocol (zwlr_data_control_manager_v1: sway and other wlroots compositors, KWin), which lets a
// client that has no window own and read them.
//
// Every Wayland request runs on one thread of this object with a connection of its own; the public
// calls hand their work to it and wait for the answer, each bounded by a deadline. While it waits for
// another client (reading a selection), it goes on serving what it owns, without blocking on any
// reader, so reading our own offer never deadlocks.
//
// A content's targets are offered as MIME types as they are ("image/png", "text/html",
// "UTF8_STRING"): Wayland clients name types that way, and GTK and Qt read the X11 names too.
//
// Who reads: the source's `send` event says when an application asks for the data, but not which
// one. The reader is named by the process that holds the other end of the pipe it handed over (read
// from /proc); where that cannot be seen (a process of another user), each read counts as a reader
// of its own.
//
// Taking a selection back: data control has no timestamps. restore() puts the previous content back
// only while our source is still the selection (the compositor cancels our source the moment
// another client takes it); put_back() only while the selection is still the one we last read (or
// ours), so that a copy made after that read wins.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/selections.h"

namespace quibbet::shell {

class WlrClipboard final : public Selections {
 public:
  // Connects to $WAYLAND_DISPLAY. Throws std::runtime_error that says what is missing: no Wayland
  // display, a compositor without data control, or no seat. `changed` is called (on the clipboard's
  // thread) whenever a client reads what we serve or another client takes a selection.
  explicit WlrClipboard(std::function<void()> changed = {});
  // Stops serving: whatever we own is gone with us. A snapshot_later() not yet started then leaves
  // its future broken (std::future_error).
  ~WlrClipboard() override;
  WlrClipboard(const WlrClipboard&) = delete;
  WlrClipboard& operator=(const WlrClipboard&) = delete;

  // Every offered type, each within STALL_SECONDS without progress, all within SNAPSHOT_SECONDS;
  // types that could not be read go into `dropped`.
  SelectionContent snapshot(Selection selection) override;
  std::future<SelectionContent> snapshot_later(Selection selection) override;
  // False when the compositor cancelled our source at once, or (primary) has no primary selection.
  bool own(Selection selection, const SelectionContent& content) override;
  bool restore(Selection selection, const SelectionContent& previous) override;
  void put_back(Selection selection, const SelectionContent& previous) override;
  // text/plain;charset=utf-8, else UTF8_STRING, else text/plain or TEXT when they are valid UTF-8,
  // all within STALL_SECONDS.
  std::optional<std::string> read_text(Selection selection) override;
  std::vector<uint64_t> readers(Selection selection) const override;
  uint64_t taken(Selection selection) const override;
  bool ours(Selection selection) const override;
  // Wayland has no clipboard manager to hand over to (a manager there copies every selection as it
  // changes): always false.
  bool hand_over(double seconds) override;

  static constexpr double STALL_SECONDS = 3.0;
  static constexpr double SNAPSHOT_SECONDS = 10.0;
  static constexpr size_t SNAPSHOT_LIMIT = 64u * 1024 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibbet::shell
