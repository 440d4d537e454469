#include "shell/tray_win.h"

#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "keys/win32.h"

namespace quibbet::shell {

namespace {

constexpr UINT ICON_EVENT = WM_APP + 1;  // the icon's callback message
constexpr UINT UPDATE = WM_APP + 2;      // a new view waits
constexpr UINT BALLOON = WM_APP + 3;     // balloons wait
constexpr UINT STOP = WM_APP + 4;        // the object goes away
constexpr UINT ICON_ID = 1;

constexpr TrayState STATES[] = {TrayState::loading, TrayState::ready, TrayState::recording,
                                TrayState::transcribing, TrayState::error};

// The pictures: a disc in the state's colour with a white mark, both described in a 16-unit square
// (whatever size the small icons have here) and sampled 4x4 per pixel for smooth edges.
struct Colour {
  uint8_t r, g, b;
};

Colour colour_of(TrayState state) {
  switch (state) {
    case TrayState::loading:
      return {0x75, 0x75, 0x75};  // grey
    case TrayState::ready:
      return {0x1e, 0x8e, 0x3e};  // green
    case TrayState::recording:
      return {0xd9, 0x30, 0x25};  // red
    case TrayState::transcribing:
      return {0x1a, 0x73, 0xe8};  // blue
    case TrayState::error:
      return {0xe3, 0x74, 0x00};  // orange
  }
  return {0, 0, 0};
}

float distance(float x, float y, float cx, float cy) { return std::hypot(x - cx, y - cy); }

// Distance from (x, y) to the vertical segment from (cx, top) to (cx, bottom).
float to_segment(float x, float y, float cx, float top, float bottom) {
  const float ny = y < top ? top : (y > bottom ? bottom : y);
  return distance(x, y, cx, ny);
}

bool in_disc(float x, float y) { return distance(x, y, 8, 8) <= 7.6f; }

// The white mark of each state: a ring while loading, a microphone when ready, a dot while
// recording, three dots while transcribing, "!" after an error.
bool in_mark(TrayState state, float x, float y) {
  switch (state) {
    case TrayState::loading: {
      const float d = distance(x, y, 8, 8);
      return d >= 3.0f && d <= 4.6f;
    }
    case TrayState::ready: {
      if (to_segment(x, y, 8, 4.6f, 7.4f) <= 2.1f) return true;  // the head
      const float d = distance(x, y, 8, 7.4f);
      if (y >= 7.4f && d >= 3.5f && d <= 4.6f) return true;          // the holder
      return std::fabs(x - 8) <= 0.65f && y >= 11.5f && y <= 13.2f;  // the stand
    }
    case TrayState::recording:
      return distance(x, y, 8, 8) <= 3.3f;
    case TrayState::transcribing:
      return distance(x, y, 4.5f, 8) <= 1.45f || distance(x, y, 8, 8) <= 1.45f ||
             distance(x, y, 11.5f, 8) <= 1.45f;
    case TrayState::error:
      return to_segment(x, y, 8, 4.0f, 7.9f) <= 1.05f || distance(x, y, 8, 11.8f) <= 1.2f;
  }
  return false;
}

HICON draw_icon(TrayState state, int size) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  const Colour base = colour_of(state);
  const float unit = 16.0f / static_cast<float>(size);
  auto* pixel = static_cast<uint8_t*>(bits);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px, pixel += 4) {
      int disc = 0, mark = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const float x = (static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / 4) * unit;
          const float y = (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / 4) * unit;
          if (!in_disc(x, y)) continue;
          ++disc;
          mark += in_mark(state, x, y);
        }
      }
      // Straight (not premultiplied) alpha, as icons take it: white over the disc's colour.
      const auto mix = [&](uint8_t c) {
        return static_cast<uint8_t>(disc ? (c * (disc - mark) + 255 * mark) / disc : 0);
      };
      pixel[0] = mix(base.b);
      pixel[1] = mix(base.g);
      pixel[2] = mix(base.r);
      pixel[3] = static_cast<uint8_t>(disc * 255 / 16);
    }
  }
  // The mask is not used where the colour bitmap has alpha, but an icon must have one.
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmMask = mask;
  parts.hbmColor = colour;
  HICON icon = CreateIconIndirect(&parts);
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

// `text` in a field of `capacity` UTF-16 units with its terminating zero: cut with "…" when longer,
// never between the two halves of a surrogate pair.
void fit(const std::string& text, wchar_t* field, size_t capacity) {
  std::wstring wide = win::utf16(text);
  if (wide.size() >= capacity) {
    wide.resize(capacity - 2);
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    wide += L'\u2026';
  }
  std::memcpy(field, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
}

// A menu shows "&" as the mark of the key that chooses the entry: a name's own "&" is doubled.
std::wstring menu_label(const std::string& text) {
  std::wstring out;
  for (const wchar_t c : win::utf16(text)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

}  // namespace

struct WinTray::Impl {
  std::function<void()> wake;
  std::thread thread;
  HWND window = nullptr;

  std::mutex mu;
  TrayView pending;                                           // guarded by mu
  bool dirty = false;                                         // guarded by mu
  std::vector<std::pair<std::string, std::string>> balloons;  // guarded by mu
  std::vector<TrayAction> actions;                            // guarded by mu

  // Everything below is the icon's thread's.
  UINT taskbar_created = 0;
  TrayView view;           // what the icon shows, and what its menu is made from
  bool added = false;      // the notification area holds the icon
  bool version_4 = false;  // callbacks come in the form of NOTIFYICON_VERSION_4
  bool in_menu = false;
  bool stopping = false;
  HICON icons[std::size(STATES)] = {};

  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = ICON_ID;
    return d;
  }

  NOTIFYICONDATAW picture() const {
    NOTIFYICONDATAW d = data();
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = ICON_EVENT;
    d.hIcon = icons[static_cast<int>(view.state)];
    fit(view.tooltip.empty() ? "Quibbet" : "Quibbet\n" + view.tooltip, d.szTip, std::size(d.szTip));
    return d;
  }

  // Adds the icon; where it is there already (a TaskbarCreated after a change of the screen's
  // scale, say), brings it up to date instead.
  void add() {
    NOTIFYICONDATAW d = picture();
    added = Shell_NotifyIconW(NIM_ADD, &d) || Shell_NotifyIconW(NIM_MODIFY, &d);
    if (!added) return;
    d.uVersion = NOTIFYICON_VERSION_4;
    version_4 = Shell_NotifyIconW(NIM_SETVERSION, &d);
  }

  void update() {
    TrayView next;
    {
      std::lock_guard lock(mu);
      if (!dirty) return;
      dirty = false;
      next = pending;
    }
    const bool picture_changed = next.state != view.state || next.tooltip != view.tooltip;
    view = std::move(next);
    if (!added) {
      add();
    } else if (picture_changed) {
      NOTIFYICONDATAW d = picture();
      // Explorer went away without a TaskbarCreated yet: added again at the next change.
      added = Shell_NotifyIconW(NIM_MODIFY, &d);
    }
  }

  void show_balloons() {
    std::vector<std::pair<std::string, std::string>> waiting;
    {
      std::lock_guard lock(mu);
      waiting.swap(balloons);
    }
    if (!added) return;
    for (const auto& [summary, body] : waiting) {
      NOTIFYICONDATAW d = data();
      d.uFlags = NIF_INFO;
      d.dwInfoFlags = NIIF_INFO;
      // An empty text would take the balloon away instead of showing one: the summary is the text then.
      fit(body.empty() ? std::string() : summary, d.szInfoTitle, std::size(d.szInfoTitle));
      fit(body.empty() ? summary : body, d.szInfo, std::size(d.szInfo));
      Shell_NotifyIconW(NIM_MODIFY, &d);
    }
  }

  HMENU build_menu(const std::vector<TrayMenuItem>& items, const TrayMenuItem& parent) {
    HMENU menu = CreatePopupMenu();
    UINT position = 0;
    for (const int id : parent.children) {
      const TrayMenuItem* item = nullptr;
      for (const TrayMenuItem& candidate : items) {
        if (candidate.id == id) item = &candidate;
      }
      if (!item) continue;
      if (item->separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        ++position;
        continue;
      }
      std::wstring label = menu_label(item->label);
      MENUITEMINFOW entry{};
      entry.cbSize = sizeof entry;
      entry.fMask = MIIM_ID | MIIM_STRING | MIIM_FTYPE | MIIM_STATE;
      entry.fType = MFT_STRING | (item->toggle == TrayMenuItem::Toggle::radio ? MFT_RADIOCHECK : 0);
      entry.fState =
          (item->checked ? MFS_CHECKED : MFS_UNCHECKED) | (item->enabled ? MFS_ENABLED : MFS_DISABLED);
      entry.wID = static_cast<UINT>(item->id);
      entry.dwTypeData = label.data();
      if (!item->children.empty()) {
        entry.fMask |= MIIM_SUBMENU;
        entry.hSubMenu = build_menu(items, *item);
      }
      InsertMenuItemW(menu, position++, TRUE, &entry);
    }
    return menu;
  }

  void open_menu(POINT at) {
    if (in_menu) return;  // a second click (or Enter's second NIN_KEYSELECT) while it is open
    // The menu of the view shown now: a microphone's id is its place in this list.
    const std::vector<TrayMenuItem> items = tray_menu(view);
    HMENU menu = build_menu(items, items.front());
    // Without the foreground the menu would not close when the person clicks elsewhere.
    SetForegroundWindow(window);
    in_menu = true;
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, window, nullptr));
    in_menu = false;
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (stopping) {
      DestroyWindow(window);
      return;
    }
    for (const TrayMenuItem& item : items) {
      if (chosen == 0 || item.id != static_cast<int>(chosen) || !item.has_action) continue;
      {
        std::lock_guard lock(mu);
        actions.push_back(item.action);
      }
      if (wake) wake();
    }
  }

  void icon_event(WPARAM w, LPARAM l) {
    POINT at{};
    if (version_4) {
      const UINT event = LOWORD(l);
      if (event != WM_CONTEXTMENU && event != NIN_SELECT && event != NIN_KEYSELECT) return;
      at = {GET_X_LPARAM(w), GET_Y_LPARAM(w)};
    } else {
      if (l != WM_RBUTTONUP && l != WM_LBUTTONUP) return;
      GetCursorPos(&at);
    }
    open_menu(at);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, w, l);
    if (message == self->taskbar_created && message != 0) {
      // Explorer started anew, with an empty notification area.
      self->add();
      return 0;
    }
    switch (message) {
      case ICON_EVENT:
        self->icon_event(w, l);
        return 0;
      case UPDATE:
        self->update();
        return 0;
      case BALLOON:
        self->show_balloons();
        return 0;
      case STOP:
        self->stopping = true;
        if (self->in_menu) {
          EndMenu();  // open_menu destroys the window once TrackPopupMenuEx returns
        } else {
          DestroyWindow(window);
        }
        return 0;
      case WM_CLOSE:
        // Asked of every top-level window (taskkill, the end of the session): the shell's own
        // window answers it, and the icon stays until the shell stops.
        return 0;
      case WM_DESTROY:
        if (self->added) {
          NOTIFYICONDATAW d = self->data();
          Shell_NotifyIconW(NIM_DELETE, &d);
          self->added = false;
        }
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }

  void run(std::promise<HWND> made) {
    const int size = GetSystemMetrics(SM_CXSMICON);
    for (size_t i = 0; i < std::size(STATES); ++i) icons[i] = draw_icon(STATES[i], size > 0 ? size : 16);
    taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSW type{};
    type.lpfnWndProc = procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"QuibbetTray";
    RegisterClassW(&type);
    HWND made_window = CreateWindowExW(0, type.lpszClassName, L"Quibbet icon", WS_OVERLAPPED, 0, 0, 0, 0,
                                       nullptr, nullptr, type.hInstance, nullptr);
    if (made_window) {
      window = made_window;
      SetWindowLongPtrW(made_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    made.set_value(made_window);
    if (made_window) {
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    for (HICON& icon : icons) {
      if (icon) DestroyIcon(icon);
    }
  }
};

WinTray::WinTray(std::function<void()> wake) : impl_(std::make_unique<Impl>()) {
  impl_->wake = std::move(wake);
  std::promise<HWND> made;
  std::future<HWND> window = made.get_future();
  impl_->thread = std::thread([this, m = std::move(made)]() mutable { impl_->run(std::move(m)); });
  if (!window.get()) {
    impl_->thread.join();
    throw std::runtime_error("cannot make the notification-area icon's window");
  }
}

WinTray::~WinTray() {
  PostMessageW(impl_->window, STOP, 0, 0);
  impl_->thread.join();
}

void WinTray::show(const TrayView& view) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->pending = view;
    impl_->dirty = true;
  }
  PostMessageW(impl_->window, UPDATE, 0, 0);
}

std::vector<TrayAction> WinTray::take_actions() {
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->actions, {});
}

void WinTray::notify(const std::string& summary, const std::string& body) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->balloons.emplace_back(summary, body);
  }
  PostMessageW(impl_->window, BALLOON, 0, 0);
}

std::unique_ptr<Tray> open_tray(std::function<void()> wake) {
  try {
    return std::make_unique<WinTray>(std::move(wake));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace quibbet::shell
