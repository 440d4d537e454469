// The X11 selections (CLIPBOARD and PRIMARY) as the shell owns and reads them.
//
// Every X request runs on one thread of this object with a connection of its own; the public calls
// hand their work to it and wait for the answer, each bounded by a deadline. While it waits for
// another client (reading a selection), it goes on serving the selections it owns, so two clients
// asking each other never deadlock.
//
// What it serves while it owns a selection: every stored target, TARGETS, TIMESTAMP and MULTIPLE
// (several targets in one request); data larger than INCR_LIMIT goes in chunks through the INCR
// protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/selections.h"

namespace quibbet::shell {

// The items that serve a text: UTF8_STRING, text/plain;charset=utf-8, TEXT and, when every character
// is Latin-1, STRING.
SelectionContent text_content(const std::string& utf8);

class Clipboard final : public Selections {
 public:
  // Connects to $DISPLAY. Throws std::runtime_error when there is no display. `changed` is called (on
  // the clipboard's thread) whenever a client reads what we serve or another client takes a selection.
  explicit Clipboard(std::function<void()> changed = {});
  ~Clipboard() override;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // What the selection holds now, every target read (at most SNAPSHOT_SECONDS in all). What we serve
  // ourselves is given back as it is.
  SelectionContent snapshot(Selection selection) override;
  std::future<SelectionContent> snapshot_later(Selection selection) override;

  // Serves `content` from now on; an unowned content gives the selection up. False when the server
  // did not make us the owner.
  bool own(Selection selection, const SelectionContent& content) override;

  // Puts back `previous` after a paste, unless another client took the selection since we owned it
  // (then what that client holds is newer than both). True when it was put back.
  bool restore(Selection selection, const SelectionContent& previous) override;

  // Puts back `previous` whoever holds the selection now: after a copy that we asked an application
  // for, its selection replaced what the user had there.
  void put_back(Selection selection, const SelectionContent& previous) override;

  // The selection's text (UTF8_STRING, else text/plain;charset=utf-8, else STRING), or none when no
  // client holds text there.
  std::optional<std::string> read_text(Selection selection) override;

  // Data transfers of our current content that a client finished (TARGETS and TIMESTAMP don't count).
  uint64_t reads(Selection selection) const;
  std::vector<uint64_t> readers(Selection selection) const override;
  // How often another client made itself the owner (XFixes), since we connected.
  uint64_t taken(Selection selection) const override;
  // True while we own the selection.
  bool ours(Selection selection) const override;
  bool hand_over(double seconds) override;

  static constexpr double SNAPSHOT_SECONDS = 2.0;
  static constexpr size_t INCR_LIMIT = 256 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibbet::shell
