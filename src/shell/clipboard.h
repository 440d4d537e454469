// The X11 selections (CLIPBOARD and PRIMARY) as the shell owns and reads them.
//
// Every X request runs on one thread of this object with a connection of its own; the public calls
// hand their work to it and wait for the answer, each bounded by a deadline. While it waits for
// another client (reading a selection, handing the clipboard over), it goes on serving the
// selections it owns, so two clients asking each other never deadlock.
//
// What it serves while it owns a selection: every stored target, TARGETS, TIMESTAMP and MULTIPLE
// (several targets in one request); data larger than INCR_LIMIT goes in chunks through the INCR
// protocol.
//
// Reading another client's selection: each conversion (and each INCR chunk) may take STALL_SECONDS
// without progress; an INCR transfer goes on as long as its chunks keep coming, within the
// snapshot's SNAPSHOT_SECONDS and SNAPSHOT_LIMIT bytes. An owner that does not answer TARGETS at all
// is asked nothing more (its snapshot drops "TARGETS").
//
// Taking a selection back uses the X server's timestamps, so that a client that took it since wins:
// restore() takes it with the time of our own ownership, put_back() with the time at which the owner
// we last read it from took it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/selections.h"

namespace quibbet::shell {

class Clipboard final : public Selections {
 public:
  // Connects to $DISPLAY. Throws std::runtime_error when there is no display. `changed` is called (on
  // the clipboard's thread) whenever a client reads what we serve or another client takes a selection.
  explicit Clipboard(std::function<void()> changed = {});
  // Stops serving; whatever we own is gone with us unless hand_over() gave it to a manager. A
  // snapshot_later() not yet started then leaves its future broken (std::future_error).
  ~Clipboard() override;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Targets that could not be read go into `dropped` by name.
  SelectionContent snapshot(Selection selection) override;
  std::future<SelectionContent> snapshot_later(Selection selection) override;

  bool own(Selection selection, const SelectionContent& content) override;

  // Takes the selection with the time at which we took it for what we serve now: the X server
  // refuses that when another client took it later, whether or not we have heard of it yet.
  bool restore(Selection selection, const SelectionContent& previous) override;

  // Takes the selection with the time at which its owner took it when we last read it (snapshot or
  // read_text: the copy we asked an application for), so that it wins over that copy but not over
  // one made after it. Without that time (the owner took it before we started, or the server lacks
  // XFixes) it takes the selection from whoever holds it.
  void put_back(Selection selection, const SelectionContent& previous) override;

  // UTF8_STRING, else text/plain;charset=utf-8, else STRING, all within STALL_SECONDS.
  std::optional<std::string> read_text(Selection selection) override;

  std::vector<uint64_t> readers(Selection selection) const override;
  // The number of readers(); kept for callers that only count.
  uint64_t reads(Selection selection) const;
  uint64_t taken(Selection selection) const override;
  bool ours(Selection selection) const override;

  // Asks the owner of CLIPBOARD_MANAGER to save our CLIPBOARD (SAVE_TARGETS) and serves its reads
  // until it answers. False at once when no manager runs or we don't own the clipboard.
  bool hand_over(double seconds) override;

  // How long a conversion or an INCR chunk of another client may take without progress.
  static constexpr double STALL_SECONDS = 3.0;
  // The whole of one snapshot (or text read).
  static constexpr double SNAPSHOT_SECONDS = 10.0;
  // The most we keep of one target (an image, say) to give it back later.
  static constexpr size_t SNAPSHOT_LIMIT = 64u * 1024 * 1024;
  static constexpr size_t INCR_LIMIT = 256 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibbet::shell
