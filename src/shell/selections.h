// What the shell needs of the desktop's selections (on X11: CLIPBOARD and PRIMARY; Windows has only
// the clipboard), so that its protocol logic runs against a fake in tests and against the platform's
// clipboard in the program.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quibbet::shell {

enum class Selection { clipboard, primary };

// One target of a selection and what its owner gave for it.
struct SelectionItem {
  std::string target;  // the target's name ("UTF8_STRING", "image/png")
  std::string type;    // the type of the data
  int format = 8;      // 8, 16 or 32; format 32 data holds one native long per item, as Xlib does
  std::string data;
  bool operator==(const SelectionItem&) const = default;
};

// What a selection held at one moment: nothing (no owner), or every target its owner offered.
struct SelectionContent {
  bool owned = false;
  std::vector<SelectionItem> items;
  // Targets the owner offered that could not be kept (it refused, was too slow or sent too much).
  std::vector<std::string> dropped;
};

// The items that serve a text, as the platform's clipboard offers one (defined by each platform's
// clipboard file). X11: UTF8_STRING, text/plain;charset=utf-8, TEXT and, when every character is
// Latin-1, STRING. Windows: CF_UNICODETEXT.
SelectionContent text_content(const std::string& utf8);

class Selections {
 public:
  virtual ~Selections() = default;

  // What the selection holds now, every target read within a bound. What we serve ourselves comes
  // back as it is.
  virtual SelectionContent snapshot(Selection selection) = 0;
  // The same, read in the background; the future is ready when the snapshot is complete.
  virtual std::future<SelectionContent> snapshot_later(Selection selection) = 0;

  // Serves `content` from now on; an unowned content gives the selection up. False when we did not
  // become the owner.
  virtual bool own(Selection selection, const SelectionContent& content) = 0;
  // Puts back `previous` after a paste, unless another client took the selection since we owned it.
  // True when it was put back.
  virtual bool restore(Selection selection, const SelectionContent& previous) = 0;
  // Puts back `previous` whoever holds the selection now (after a copy we asked an application for).
  virtual void put_back(Selection selection, const SelectionContent& previous) = 0;
  // The selection's text, or none when no client holds text there.
  virtual std::optional<std::string> read_text(Selection selection) = 0;

  // Who finished reading what we serve now, one entry per data transfer in order (TARGETS and
  // TIMESTAMP don't count): an id of the requesting client's window, the same for its later reads.
  virtual std::vector<uint64_t> readers(Selection selection) const = 0;
  // How often another client made itself the owner since we started.
  virtual uint64_t taken(Selection selection) const = 0;
  // True while we own the selection.
  virtual bool ours(Selection selection) const = 0;

  // Hands what we serve on the clipboard to the desktop's clipboard manager, if one runs, so that it
  // outlives us; waits at most `seconds`. False when there is none or it did not take it in time.
  virtual bool hand_over(double seconds) = 0;
};

}  // namespace quibbet::shell
