// The clipboard on GNOME's Wayland session (mutter), through a RemoteDesktop session of the shell's
// own on the session bus (org.gnome.Mutter.RemoteDesktop): mutter offers no data control, and this is
// the one way it lets a program without a window own and read the clipboard. The session is the
// shell's, not the engine's: the engine sends keys through a session of its own.
//
// Every bus call runs on one thread of this object with a bus connection of its own; the public
// calls hand their work to it and wait for the answer, each bus call bounded by CALL_SECONDS and each
// transfer by STALL_SECONDS without progress. While it waits (a call, a read), it goes on serving
// what it owns, without blocking on any reader.
//
// Owning: SetSelection with every target of the content as a MIME type, as it is; mutter then asks
// for one type at a time (SelectionTransfer), and the bytes go into the descriptor SelectionWrite
// gives, followed by SelectionWriteDone. Reading: SelectionRead gives a descriptor with the current
// owner's bytes of one type. SelectionOwnerChanged says which types the selection holds now and
// whether our session owns it.
//
// Who reads: mutter says that a client asks for the data, not which one, and its pipes end in mutter
// itself. Every finished transfer therefore counts as a reader of its own. mutter also reads the text
// of every new selection at once for itself; that read comes long before the paste key reaches an
// application, so the shell counts it among the reads before the paste.
//
// A session that mutter closes (remote access turned off, mutter restarted) is made anew at the next
// call; what we owned is gone with it.
//
// GNOME's RemoteDesktop session has no primary selection: for it nothing is owned or read.
#pragma once

#include <functional>
#include <memory>

#include "shell/selections.h"

namespace quibbet::shell {

class GnomeClipboard final : public Selections {
 public:
  // Makes the session on the session bus and turns its clipboard on. Throws std::runtime_error that
  // says what is missing: no session bus, or no RemoteDesktop service (not GNOME, or not mutter).
  // `changed` is called (on the clipboard's thread) whenever a client reads what we serve or another
  // client takes the clipboard.
  explicit GnomeClipboard(std::function<void()> changed = {});
  // Stops the session: whatever we own is gone with it. A snapshot_later() not yet started then leaves
  // its future broken (std::future_error).
  ~GnomeClipboard() override;
  GnomeClipboard(const GnomeClipboard&) = delete;
  GnomeClipboard& operator=(const GnomeClipboard&) = delete;

  // Every offered type, each within STALL_SECONDS without progress, all within SNAPSHOT_SECONDS;
  // types that could not be read go into `dropped`.
  SelectionContent snapshot(Selection selection) override;
  std::future<SelectionContent> snapshot_later(Selection selection) override;
  // False when mutter refused the selection, and always for the primary selection.
  bool own(Selection selection, const SelectionContent& content) override;
  bool restore(Selection selection, const SelectionContent& previous) override;
  void put_back(Selection selection, const SelectionContent& previous) override;
  // text/plain;charset=utf-8, else UTF8_STRING, else text/plain or TEXT when they are valid UTF-8.
  std::optional<std::string> read_text(Selection selection) override;
  std::vector<uint64_t> readers(Selection selection) const override;
  uint64_t taken(Selection selection) const override;
  bool ours(Selection selection) const override;
  // mutter keeps a text copy of a selection whose owner went away; there is nothing to hand over to:
  // always false.
  bool hand_over(double seconds) override;

  static constexpr double CALL_SECONDS = 2.0;
  static constexpr double STALL_SECONDS = 3.0;
  static constexpr double SNAPSHOT_SECONDS = 10.0;
  static constexpr size_t SNAPSHOT_LIMIT = 64u * 1024 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibbet::shell
