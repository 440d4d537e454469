/*
 * Serves and reads the Windows clipboard from one thread that owns a message-only window, and each
 * public method for the clipboard selection runs its work there through SendMessage. Owning puts
 * every item's format on the clipboard with a null handle plus three marker formats.
 * WM_RENDERFORMAT then fills one format on demand and records the window that opened the clipboard
 * as a reader. WM_RENDERALLFORMATS, hand_over() and the thread's end fill whatever is still
 * delayed. Reading copies memory and enhanced-metafile data format by format. notice() compares
 * the clipboard sequence number and owner to count takeovers in `taken` and to clear `ours`.
 */
#include "shell/clipboard_win.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "keys/win32.h"

namespace quibbet::shell {

namespace {

constexpr UINT CALL = WM_APP + 1;  // lParam: the std::function<void()> to run on the clipboard thread

// The names of the standard formats, by number.
constexpr std::pair<UINT, const char*> STANDARD[] = {
    {CF_TEXT, "CF_TEXT"},       {CF_BITMAP, "CF_BITMAP"},     {CF_METAFILEPICT, "CF_METAFILEPICT"},
    {CF_SYLK, "CF_SYLK"},       {CF_DIF, "CF_DIF"},           {CF_TIFF, "CF_TIFF"},
    {CF_OEMTEXT, "CF_OEMTEXT"}, {CF_DIB, "CF_DIB"},           {CF_PALETTE, "CF_PALETTE"},
    {CF_PENDATA, "CF_PENDATA"}, {CF_RIFF, "CF_RIFF"},         {CF_WAVE, "CF_WAVE"},
    {CF_UNICODETEXT, "CF_UNICODETEXT"}, {CF_ENHMETAFILE, "CF_ENHMETAFILE"}, {CF_HDROP, "CF_HDROP"},
    {CF_LOCALE, "CF_LOCALE"},   {CF_DIBV5, "CF_DIBV5"},       {CF_OWNERDISPLAY, "CF_OWNERDISPLAY"},
    {CF_DSPTEXT, "CF_DSPTEXT"}, {CF_DSPBITMAP, "CF_DSPBITMAP"}, {CF_DSPMETAFILEPICT, "CF_DSPMETAFILEPICT"},
    {CF_DSPENHMETAFILE, "CF_DSPENHMETAFILE"}};

// The marks that keep monitors, the history and the cloud clipboard away from what we put there.
constexpr const wchar_t* EXCLUDE = L"ExcludeClipboardContentFromMonitorProcessing";
constexpr const wchar_t* NO_HISTORY = L"CanIncludeInClipboardHistory";
constexpr const wchar_t* NO_CLOUD = L"CanUploadToCloudClipboard";

// Predefined formats come from the table, because GetClipboardFormatNameW gives names only for
// registered ones. A format with no name, such as 512, becomes "#512", which format_of() turns
// back into 512.
std::string format_name(UINT format) {
  for (const auto& [number, name] : STANDARD) {
    if (number == format) return name;
  }
  // A name longer than the buffer comes back cut short, and n is the count actually copied.
  wchar_t name[256];
  const int n = GetClipboardFormatNameW(format, name, 256);
  if (n > 0) return win::utf8(std::wstring_view(name, static_cast<size_t>(n)));
  std::string number = "#";  // a private format, which has no name
  number += std::to_string(format);
  return number;
}

// Inverse of format_name(), so items read by read() go back under the same numbers in put().
// Registering a name that is already registered returns its existing number.
UINT format_of(const std::string& name) {
  for (const auto& [number, standard] : STANDARD) {
    if (name == standard) return number;
  }
  // A lone "#" is not parsed as a number and is registered as a name instead. std::stoul throws on
  // "#" followed by no digits.
  if (name.size() > 1 && name[0] == '#') return static_cast<UINT>(std::stoul(name.substr(1)));
  return RegisterClipboardFormatW(win::utf16(name).c_str());
}

// Formats whose data is a GDI object that Windows makes from a format kept beside it (the DIB it
// offers for every bitmap, the enhanced metafile), with the clipboard open.
bool made_by_windows(UINT format) {
  return format == CF_BITMAP || format == CF_PALETTE ||
         (format == CF_METAFILEPICT && IsClipboardFormatAvailable(CF_ENHMETAFILE));
}

// Formats whose data is a handle other than memory, which cannot be copied.
bool handle_format(UINT format) {
  // CF_METAFILEPICT reaches this only when no enhanced metafile is present, since
  // made_by_windows() skips it otherwise. It is then listed as dropped.
  return format == CF_METAFILEPICT || format == CF_OWNERDISPLAY || format == CF_DSPBITMAP || format == CF_DSPMETAFILEPICT ||
         format == CF_DSPENHMETAFILE || (format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST);
}

// GMEM_MOVEABLE is the kind of block SetClipboardData accepts. An empty item still gets a one-byte
// block, left unwritten, so that it has a handle. Returns null when allocation fails.
HANDLE memory_of(const std::string& data) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, data.empty() ? 1 : data.size());
  if (!memory) return nullptr;
  if (void* at = GlobalLock(memory)) {
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    GlobalUnlock(memory);
  }
  return memory;
}

// Enhanced-metafile bytes are turned back into a metafile handle; every other format is handed
// over as raw memory.
HANDLE data_handle(UINT format, const std::string& data) {
  if (format == CF_ENHMETAFILE) {
    return SetEnhMetaFileBits(static_cast<UINT>(data.size()), reinterpret_cast<const BYTE*>(data.data()));
  }
  return memory_of(data);
}

// The four bytes of the value in native byte order, as the marker formats hold them.
std::string dword_bytes(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

}  // namespace

// Lone LFs become CRLF and existing CRLFs are kept, so "a\nb\r\nc" gives "a\r\nb\r\nc". A lone
// "\r" stays as it is.
SelectionContent text_content(const std::string& utf8) {
  std::wstring text = win::utf16(utf8);
  // Windows' line ends: an edit control shows a lone "\n" as nothing.
  std::wstring crlf;
  for (wchar_t c : text) {
    if (c == L'\n' && (crlf.empty() || crlf.back() != L'\r')) crlf += L'\r';
    crlf += c;
  }
  // CF_UNICODETEXT is NUL-terminated, so the stored bytes are (length + 1) × 2.
  crlf.push_back(L'\0');
  SelectionContent content;
  content.owned = true;
  content.items.push_back({"CF_UNICODETEXT", "", 16,
                           std::string(reinterpret_cast<const char*>(crlf.data()), crlf.size() * sizeof(wchar_t))});
  return content;
}

struct WinClipboard::Impl {
  std::function<void()> changed;
  std::thread thread;
  HWND window = nullptr;
  // Everything below is the clipboard thread's.
  SelectionContent serving;    // what we offer now (delayed)
  bool ours = false;           // we are the clipboard's owner for `serving`
  bool emptying = false;       // our own EmptyClipboard is running
  // Window handles of the programs that opened the clipboard to take a delayed format, one entry
  // per render.
  std::vector<uint64_t> readers;
  std::vector<UINT> rendered;  // formats of `serving` given to an application so far
  // Times another window was found owning the clipboard after a sequence change.
  uint64_t taken = 0;
  DWORD sequence = 0;          // the clipboard's sequence number when we last looked

  // Runs `work` on the clipboard thread and waits for it.
  void call(const std::function<void()>& work) const {
    // SendMessageW returns only after the procedure has run the function, so the pointer to the
    // caller's `work` stays valid. Called from the clipboard thread itself, the procedure runs
    // directly.
    SendMessageW(window, CALL, 0, reinterpret_cast<LPARAM>(&work));
  }

  // Another program took the clipboard since we last looked: counts it, and what we offered is gone.
  void notice() {
    // Our own changes also move the sequence number; the owner check keeps them from counting.
    // Several takeovers between two looks count as one.
    const DWORD now = GetClipboardSequenceNumber();
    if (now == sequence) return;
    sequence = now;
    if (GetClipboardOwner() != window) {
      ++taken;
      ours = false;
    }
  }

  bool open() {
    // Retries every 10 ms for up to OPEN_SECONDS (1.0 s, about 100 tries). Returns false if
    // another program still holds it open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(OPEN_SECONDS);
    while (!OpenClipboard(window)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Empties the clipboard (we become its owner) with the clipboard open.
  void empty() {
    // EmptyClipboard sends WM_DESTROYCLIPBOARD to the current owner, which may be this window. The
    // flag stops the procedure from clearing `ours` for our own emptying.
    emptying = true;
    EmptyClipboard();
    emptying = false;
  }

  void mark() {
    SetClipboardData(RegisterClipboardFormatW(EXCLUDE), memory_of(dword_bytes(0)));
    SetClipboardData(RegisterClipboardFormatW(NO_HISTORY), memory_of(dword_bytes(0)));
    SetClipboardData(RegisterClipboardFormatW(NO_CLOUD), memory_of(dword_bytes(0)));
  }

  bool offer(const SelectionContent& content) {
    if (!open()) return false;
    empty();
    // A null handle asks Windows to send WM_RENDERFORMAT when a program first wants this format.
    // Items with the same target map to one format.
    for (const SelectionItem& item : content.items) SetClipboardData(format_of(item.target), nullptr);
    mark();
    CloseClipboard();
    serving = content;
    // Content with `owned` false leaves a marked, otherwise empty clipboard that is not ours.
    ours = content.owned;
    readers.clear();
    rendered.clear();
    // Taken after CloseClipboard, so notice() does not count our own change as a takeover.
    sequence = GetClipboardSequenceNumber();
    return true;
  }

  // Puts `content` itself on the clipboard (not delayed): it stays when the shell ends.
  bool put(const SelectionContent& content) {
    if (!open()) return false;
    empty();
    bool marked = false;
    for (const SelectionItem& item : content.items) {
      const UINT format = format_of(item.target);
      SetClipboardData(format, data_handle(format, item.data));
      const std::wstring name = win::utf16(item.target);
      // Content read from a clipboard we marked already carries the marker formats as items; they
      // are not added twice.
      marked = marked || name == EXCLUDE;
    }
    // What comes back was in the history already when it was first copied.
    if (content.owned && !marked) mark();
    CloseClipboard();
    // The data is on the clipboard itself now, so no render message will ask for `serving`.
    serving = {};
    ours = false;
    sequence = GetClipboardSequenceNumber();
    return true;
  }

  // The requesting program has the clipboard open during WM_RENDERFORMAT, so SetClipboardData is
  // called without opening it. Only the first item of that format is rendered.
  void render(UINT format) {
    for (const SelectionItem& item : serving.items) {
      if (format_of(item.target) != format) continue;
      SetClipboardData(format, data_handle(format, item.data));
      rendered.push_back(format);
      // Can be 0 when the program opened the clipboard with no window.
      readers.push_back(reinterpret_cast<uint64_t>(GetOpenClipboardWindow()));
      if (changed) changed();
      return;
    }
  }

  void render_all() {
    // Unlike render(), this must open the clipboard itself. It writes only if we still own it and
    // skips formats already rendered.
    if (!ours || !open()) return;
    if (GetClipboardOwner() == window) {
      for (const SelectionItem& item : serving.items) {
        const UINT format = format_of(item.target);
        if (std::find(rendered.begin(), rendered.end(), format) == rendered.end()) {
          SetClipboardData(format, data_handle(format, item.data));
          rendered.push_back(format);
        }
      }
    }
    CloseClipboard();
  }

  SelectionContent read() {
    notice();
    // Our own offer is returned as served, without rendering every format to ourselves.
    if (ours && GetClipboardOwner() == window) return serving;
    SelectionContent content;
    if (!open()) {
      content.dropped.push_back("(the clipboard was held open by another program)");
      return content;
    }
    for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
      const std::string name = format_name(format);
      // Set once any format exists, even if every one is dropped. An empty clipboard gives `owned`
      // false.
      content.owned = true;
      if (made_by_windows(format)) continue;
      if (handle_format(format)) {
        content.dropped.push_back(name);
        continue;
      }
      HANDLE data = GetClipboardData(format);
      if (!data) {
        content.dropped.push_back(name);
        continue;
      }
      std::string bytes;
      if (format == CF_ENHMETAFILE) {
        // The first call gets the size and the second fills the buffer.
        const UINT size = GetEnhMetaFileBits(static_cast<HENHMETAFILE>(data), 0, nullptr);
        bytes.resize(size);
        GetEnhMetaFileBits(static_cast<HENHMETAFILE>(data), size, reinterpret_cast<BYTE*>(bytes.data()));
      } else {
        const SIZE_T size = GlobalSize(data);
        // A zero-size block is dropped, because it is never locked.
        const void* at = size ? GlobalLock(data) : nullptr;
        if (!at) {
          content.dropped.push_back(name);
          continue;
        }
        bytes.assign(static_cast<const char*>(at), size);
        GlobalUnlock(data);
      }
      content.items.push_back({name, "", 8, std::move(bytes)});
    }
    CloseClipboard();
    return content;
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    // Stays null until run() stores it, so messages arriving before that fall through harmlessly.
    // CALL does not need it.
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case CALL:
        (*reinterpret_cast<const std::function<void()>*>(l))();
        return 0;
      case WM_RENDERFORMAT:
        if (self) self->render(static_cast<UINT>(w));
        return 0;
      case WM_RENDERALLFORMATS:
        if (self) self->render_all();
        return 0;
      case WM_DESTROYCLIPBOARD:
        // Another program emptied the clipboard, and our delayed offer is gone with it.
        if (self && !self->emptying) self->ours = false;
        return 0;
      case WM_CLIPBOARDUPDATE:
        if (self) {
          const uint64_t before = self->taken;
          self->notice();
          // `changed` fires only for a takeover, not for our own updates.
          if (self->taken != before && self->changed) self->changed();
        }
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }

  void run(std::promise<HWND> made) {
    WNDCLASSW type{};
    type.lpfnWndProc = procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"QuibbetClipboard";
    RegisterClassW(&type);
    // HWND_MESSAGE makes a window that is never shown and receives only messages sent to it.
    HWND made_window = CreateWindowExW(0, type.lpszClassName, L"Quibbet clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, type.hInstance, nullptr);
    if (made_window) {
      SetWindowLongPtrW(made_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      AddClipboardFormatListener(made_window);
      sequence = GetClipboardSequenceNumber();
    }
    // The constructor waits on this value. On failure the thread returns at once so that it can be
    // joined.
    made.set_value(made_window);
    if (!made_window) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      DispatchMessageW(&message);
    }
    // After WM_QUIT, delayed formats are filled while the window still owns the clipboard, so they
    // outlast the shell.
    render_all();
    RemoveClipboardFormatListener(made_window);
    DestroyWindow(made_window);
  }
};

WinClipboard::WinClipboard(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  impl_->changed = std::move(changed);
  std::promise<HWND> made;
  std::future<HWND> window = made.get_future();
  // Blocks on the future until the window exists or has failed.
  impl_->thread = std::thread([this, m = std::move(made)]() mutable { impl_->run(std::move(m)); });
  impl_->window = window.get();
  if (!impl_->window) {
    impl_->thread.join();
    throw std::runtime_error("cannot make the clipboard's window");
  }
}

WinClipboard::~WinClipboard() {
  // WM_QUIT ends the message loop in run(), which renders the rest before the thread is joined.
  PostMessageW(impl_->window, WM_QUIT, 0, 0);
  impl_->thread.join();
}

SelectionContent WinClipboard::snapshot(Selection selection) {
  SelectionContent content;
  // Selection::primary always gives empty content.
  if (selection != Selection::clipboard) return content;
  impl_->call([&] { content = impl_->read(); });
  return content;
}

std::future<SelectionContent> WinClipboard::snapshot_later(Selection selection) {
  // Runs on a separate thread that blocks in SendMessage. A future from std::async waits for it
  // when destroyed.
  return std::async(std::launch::async, [this, selection] { return snapshot(selection); });
}

bool WinClipboard::own(Selection selection, const SelectionContent& content) {
  if (selection != Selection::clipboard) return false;
  bool done = false;
  impl_->call([&] { done = impl_->offer(content); });
  return done;
}

bool WinClipboard::restore(Selection selection, const SelectionContent& previous) {
  if (selection != Selection::clipboard) return false;
  bool done = false;
  impl_->call([&] {
    impl_->notice();
    // Puts `previous` back only while our offer still holds the clipboard; a copy made after it
    // wins.
    if (impl_->ours && GetClipboardOwner() == impl_->window) done = impl_->put(previous);
  });
  return done;
}

void WinClipboard::put_back(Selection selection, const SelectionContent& previous) {
  if (selection != Selection::clipboard) return;
  // Unlike restore(), this replaces whatever is there now.
  impl_->call([&] { impl_->put(previous); });
}

std::optional<std::string> WinClipboard::read_text(Selection selection) {
  std::optional<std::string> text;
  if (selection != Selection::clipboard) return text;
  impl_->call([&] {
    impl_->notice();
    if (!impl_->open()) return;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* at = static_cast<const wchar_t*>(GlobalLock(data))) {
        // wcsnlen stops at the block's end, so text without a terminating NUL is not read past its
        // memory.
        const size_t most = GlobalSize(data) / sizeof(wchar_t);
        text = win::utf8(std::wstring_view(at, wcsnlen(at, most)));
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
  });
  return text;
}

std::vector<uint64_t> WinClipboard::readers(Selection selection) const {
  std::vector<uint64_t> readers;
  if (selection == Selection::clipboard) impl_->call([&] { readers = impl_->readers; });
  return readers;
}

uint64_t WinClipboard::taken(Selection selection) const {
  uint64_t taken = 0;
  if (selection == Selection::clipboard) impl_->call([&] {
      impl_->notice();
      taken = impl_->taken;
    });
  return taken;
}

bool WinClipboard::ours(Selection selection) const {
  bool ours = false;
  if (selection == Selection::clipboard) impl_->call([&] {
      impl_->notice();
      ours = impl_->ours;
    });
  return ours;
}

// The time limit is ignored, and the result is always true.
bool WinClipboard::hand_over(double) {
  impl_->call([&] { impl_->render_all(); });
  return true;
}

}  // namespace quibbet::shell
