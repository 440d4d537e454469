// The Windows clipboard as the shell owns and reads it. Included only by the Windows sources.
//
// A thread of this object owns a message-only window that serves the clipboard: every public call is
// handed to that thread (SendMessage) and runs there, so WM_RENDERFORMAT, WM_DESTROYCLIPBOARD and
// WM_CLIPBOARDUPDATE are never missed while a call waits.
//
// What it offers (own) is offered through delayed rendering: the data is given only when an
// application asks for it, and who asked (the window that opened the clipboard) is one reader. Windows
// keeps data once it is rendered, so each format is read once. Everything it puts on the clipboard is
// marked so that clipboard monitors, the clipboard history and the cloud clipboard leave it alone
// (ExcludeClipboardContentFromMonitorProcessing, CanIncludeInClipboardHistory = 0,
// CanUploadToCloudClipboard = 0).
//
// A snapshot keeps every format whose data is memory (text, DIB, HDROP, rich text, registered formats)
// and enhanced metafiles; bitmap and palette handles are left out because Windows makes them from the
// DIB it keeps; other handles are named in `dropped`. Items are named by the format's name
// ("CF_UNICODETEXT", "Rich Text Format"; "#N" for a private format).
//
// Windows has one clipboard: Selection::primary is empty and cannot be owned.
#pragma once

#include <functional>
#include <memory>

#include "shell/selections.h"

namespace quibbet::shell {

class WinClipboard final : public Selections {
 public:
  // `changed` is called (on the clipboard's thread) when an application reads what we offer or takes
  // the clipboard. Throws std::runtime_error when the window cannot be made.
  explicit WinClipboard(std::function<void()> changed = {});
  // Offers every delayed format for good (WM_RENDERALLFORMATS) when the window goes.
  ~WinClipboard() override;
  WinClipboard(const WinClipboard&) = delete;
  WinClipboard& operator=(const WinClipboard&) = delete;

  SelectionContent snapshot(Selection selection) override;
  std::future<SelectionContent> snapshot_later(Selection selection) override;
  bool own(Selection selection, const SelectionContent& content) override;
  bool restore(Selection selection, const SelectionContent& previous) override;
  void put_back(Selection selection, const SelectionContent& previous) override;
  std::optional<std::string> read_text(Selection selection) override;
  std::vector<uint64_t> readers(Selection selection) const override;
  uint64_t taken(Selection selection) const override;
  bool ours(Selection selection) const override;
  // Renders whatever is still delayed, so that it stays on the clipboard after the shell ends.
  bool hand_over(double seconds) override;

  // How long the clipboard may be held open by another program before a call gives up.
  static constexpr double OPEN_SECONDS = 1.0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibbet::shell
