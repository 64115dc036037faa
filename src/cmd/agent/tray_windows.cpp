// The tray companion: a notification-area icon (Shell_NotifyIcon) owned by a
// hidden window whose message loop runs on the main thread, and the tray's
// own loop on a second thread that refreshes the view every 3 seconds and
// carries out the menu's clicks.
//
// Every call that touches the icon, the menu or the window is made on the
// window's thread: the tray's loop changes the shared state under a mutex
// and posts the window a message to show it. So the loop never waits for
// the notification area while the window waits for the loop.
#include "base/platform_windows.h"

// iphlpapi.h needs winsock2.h's types first.
#include <winsock2.h>

#include <commctrl.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commands.h"
#include "instance/lock.h"
#include "logging/log.h"
#include "runtime.h"
#include "tray.h"
#include "trayview.h"
#include "ui/server.h"

namespace cmd {

namespace {

constexpr UINT kShow = WM_APP + 1;      // the shared state changed: show it
constexpr UINT kCallback = WM_APP + 2;  // the notification area's mouse messages
constexpr UINT kIconId = 1;

const std::string kProduct = "Quillmere Tally Agent";

// The tooltip as the notification area takes it: at most 127 UTF-16 units,
// never cut inside a surrogate pair.
void copyTip(wchar_t (&dst)[128], const std::string& text) {
  std::wstring w = base::win::Wide(text);
  size_t n = std::min<size_t>(w.size(), 127);
  if (n < w.size() && n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  w.copy(dst, n);
  dst[n] = L'\0';
}

uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// An icon from the bytes of an ICO file: the image whose width is nearest
// the system's small-icon size (at least as large when there is one), or
// null when the bytes are not an icon.
HICON iconFromICO(std::string_view ico) {
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) return nullptr;
  const size_t count = static_cast<unsigned char>(ico[4]) | static_cast<unsigned char>(ico[5]) << 8;
  const int want = GetSystemMetrics(SM_CXSMICON);
  size_t best = count;
  int bestWidth = 0;
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    int width = static_cast<unsigned char>(ico[6 + 16 * i]);
    if (width == 0) width = 256;
    const bool better = best == count || (bestWidth < want ? width > bestWidth : width >= want && width < bestWidth);
    if (better) {
      best = i;
      bestWidth = width;
    }
  }
  if (best == count) return nullptr;
  const size_t entry = 6 + 16 * best;
  const uint32_t size = le32(ico, entry + 8), offset = le32(ico, entry + 12);
  if (offset > ico.size() || size > ico.size() - offset) return nullptr;
  auto* bits = reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + offset));
  return CreateIconFromResourceEx(bits, size, TRUE, 0x00030000, want, want, LR_DEFAULTCOLOR);
}

// Asks Windows to run this program elevated as "start --quiet": the
// elevation prompt, then the start control word without a console and
// without a message box. Not waited for: the next ticks show the outcome.
base::Error startServiceElevated() {
  auto exe = executablePath();
  if (!exe) return exe.error();
  const auto r = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"runas", base::win::Wide(*exe).c_str(), L"start --quiet", nullptr, SW_HIDE));
  if (r <= 32) return base::Wrap(base::win::LastError(), "ShellExecute runas {} (result {})", *exe, r);
  return {};
}

}  // namespace

struct Tray::Impl {
  Impl(std::string url, TrayActions a) : baseURL(std::move(url)), actions(std::move(a)) {}

  const std::string baseURL;
  const TrayActions actions;

  // Made by Run on the window's thread before the tray's loop starts.
  std::atomic<HWND> window{nullptr};
  HWND menuTip = nullptr;  // the tooltip of the item under the mouse in the open menu
  UINT taskbarCreated = 0;
  HICON icon = nullptr;  // the one the notification area shows
  NOTIFYICONDATAW data{};

  mutable std::mutex mu;
  TrayShown shown;              // guarded by mu; what the icon is to show
  std::string_view shownBytes;  // guarded by mu; the built-in bytes of shown.icon
  bool iconChanged = false;     // guarded by mu
  std::condition_variable wake;
  bool waiting = false;  // guarded by mu: the tray's loop waits for a click or a tick
  int clicked = 0;       // guarded by mu
  bool ended = false;    // guarded by mu: the window is gone

  std::jthread loop;

  // --- the icon's side, on the window's thread ---

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbarCreated && taskbarCreated != 0) {
      // The notification area came (back): at sign-in before the taskbar,
      // or after Explorer restarted.
      addIcon();
      return 0;
    }
    switch (msg) {
      case kShow:
        show();
        return 0;
      case kCallback:
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) openMenu();
        return 0;
      case WM_COMMAND:
        click(LOWORD(wp));
        return 0;
      case WM_MENUSELECT:
        showItemTip(LOWORD(wp), HIWORD(wp), reinterpret_cast<HMENU>(lp));
        return 0;
      case WM_EXITMENULOOP:
        showItemTip(0, 0xFFFF, nullptr);
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        Shell_NotifyIconW(NIM_DELETE, &data);
        {
          std::lock_guard lock(mu);
          shown.inNotificationArea = false;
          ended = true;
        }
        wake.notify_all();
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  void addIcon() {
    data.uFlags = NIF_MESSAGE | NIF_TIP | (icon != nullptr ? NIF_ICON : 0);
    const bool added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    std::lock_guard lock(mu);
    shown.inNotificationArea = added;
  }

  // Hands the notification area the icon and tooltip the loop last set.
  void show() {
    std::string tip;
    std::string_view bytes;
    bool changed = false;
    {
      std::lock_guard lock(mu);
      tip = shown.tooltip;
      bytes = shownBytes;
      changed = iconChanged;
      iconChanged = false;
    }
    HICON old = nullptr;
    if (changed) {
      if (HICON made = iconFromICO(bytes)) {
        old = icon;
        icon = made;
        data.hIcon = icon;
      }
    }
    copyTip(data.szTip, tip);
    data.uFlags = NIF_MESSAGE | NIF_TIP | (icon != nullptr ? NIF_ICON : 0);
    bool in = false;
    {
      std::lock_guard lock(mu);
      in = shown.inNotificationArea;
    }
    if (!in || !Shell_NotifyIconW(NIM_MODIFY, &data)) addIcon();
    if (old != nullptr) DestroyIcon(old);
    // The hidden window carries the tooltip as its title, where the
    // ordinary window tools can read the tray's state.
    SetWindowTextW(window, base::win::Wide(tip).c_str());
  }

  void openMenu() {
    std::vector<TrayMenuItem> items;
    {
      std::lock_guard lock(mu);
      items = shown.menu;
    }
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (const TrayMenuItem& it : items) {
      if (it.hidden) continue;
      if (it.id == 0) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (it.disabled ? MF_GRAYED : 0), static_cast<UINT_PTR>(it.id),
                    base::win::Wide(it.title).c_str());
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its owner is
    // the foreground window, and the message after it lets it go.
    SetForegroundWindow(window);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  // The tooltip of the menu item under the mouse, beside it; none when the
  // menu closed (flags 0xFFFF) or the item has no tooltip.
  void showItemTip(UINT id, UINT flags, HMENU menu) {
    if (menuTip == nullptr) return;
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = window;
    ti.uId = 1;
    std::wstring text;
    if (flags != 0xFFFF && menu != nullptr && (flags & MF_POPUP) == 0) {
      std::lock_guard lock(mu);
      for (const TrayMenuItem& it : shown.menu) {
        if (it.id != 0 && static_cast<UINT>(it.id) == id) text = base::win::Wide(it.tooltip);
      }
    }
    if (text.empty()) {
      SendMessageW(menuTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
      return;
    }
    ti.lpszText = text.data();
    SendMessageW(menuTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    POINT at{};
    GetCursorPos(&at);
    SendMessageW(menuTip, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x + 16, at.y + 16));
    SendMessageW(menuTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
  }

  void makeMenuTip() {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    menuTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (menuTip == nullptr) return;  // the menu works without its tooltips
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    ti.hwnd = window;
    ti.uId = 1;
    ti.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(menuTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }

  // A click reaches the tray's loop only while it waits for one; a click
  // while it is busy (in a refresh) is dropped.
  void click(int id) {
    if (id != kTrayStart && id != kTraySettings && id != kTrayClose) return;
    {
      std::lock_guard lock(mu);
      if (!waiting || clicked != 0) return;
      clicked = id;
    }
    wake.notify_all();
  }

  // --- the tray's side, on its own loop ---

  void post() {
    if (!PostMessageW(window, kShow, 0, 0)) {
      logging::Warn("could not update the tray icon", {{"error", base::win::LastError()}});
    }
  }

  // The icon to show from now on, with its built-in bytes; mu is held. An
  // icon that cannot be found keeps the old one and its name.
  void setIconLocked(std::string_view name, std::optional<std::string_view> bytes) {
    if (!bytes || shown.icon == name) return;
    shown.icon = std::string(name);
    shownBytes = *bytes;
    iconChanged = true;
  }

  TrayMenuItem& item(int id) {
    for (TrayMenuItem& it : shown.menu) {
      if (it.id == id) return it;
    }
    return shown.menu.front();  // every id asked for is in the menu
  }

  void onReady() {
    const auto bytes = iconBytes("idle");
    {
      std::lock_guard lock(mu);
      shown.menu = {
          {kTrayStatus, "Starting\u2026", "Current status", true, false},
          {},
          {kTrayStart, "Start the agent service",
           "Start the Quillmere Tally Agent service (asks for administrator rights)", false, true},
          {kTraySettings, "Settings\u2026", "Open the settings page in your browser", false, false},
          {},
          {kTrayClose, "Close this icon", "Close the tray icon; the agent service keeps running", false, false},
      };
      shown.tooltip = kProduct;
      setIconLocked("idle", bytes);
    }
    post();
  }

  // The status line, the Start item, the tooltip and the icon change under
  // one lock, so that what Shown() reports and what the window hands the
  // notification area never pair a new text with the old icon.
  void refresh() {
    const TrayView v = actions.view();
    const std::string_view name = iconFor(v.state);
    const auto bytes = iconBytes(name);
    {
      std::lock_guard lock(mu);
      item(kTrayStatus).title = v.text;
      item(kTrayStart).hidden = !v.showStart;
      shown.tooltip = kProduct + " \u2014 " + v.text;
      setIconLocked(name, bytes);
    }
    post();
  }

  void run() {
    // ShellExecute may hand the elevation request to COM.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    refresh();
    auto next = std::chrono::steady_clock::now() + actions.tick;
    for (;;) {
      int id = 0;
      {
        std::unique_lock lock(mu);
        waiting = true;
        wake.wait_until(lock, next, [&] { return clicked != 0 || ended; });
        waiting = false;
        id = clicked;
        clicked = 0;
        if (ended) break;
      }
      if (id == kTrayClose) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        break;
      }
      if (id == kTraySettings) {
        if (base::Error err = actions.openBrowser(baseURL)) {
          logging::Warn("could not open the browser", {{"url", baseURL}, {"error", err}});
        }
      } else if (id == kTrayStart) {
        if (base::Error err = actions.startService()) {
          logging::Warn("could not start the service", {{"error", err}});
        }
      } else {
        refresh();
        // Ticks that fell due during a long refresh count as one.
        next = std::chrono::steady_clock::now() + actions.tick;
      }
    }
    if (SUCCEEDED(com)) CoUninitialize();
  }
};

Tray::Tray(std::string baseURL, TrayActions actions)
    : impl_(std::make_unique<Impl>(std::move(baseURL), std::move(actions))) {}

Tray::~Tray() = default;

TrayShown Tray::Shown() const {
  std::lock_guard lock(impl_->mu);
  return impl_->shown;
}

void* Tray::Window() const { return impl_->window; }

base::Error Tray::Run() {
  Impl& t = *impl_;
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Impl::windowProc;
  wc.hInstance = module;
  wc.lpszClassName = kTrayWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::Wrap(base::win::LastError(), "RegisterClassEx");
  }
  // A hidden top-level window rather than a message-only one: only
  // top-level windows hear that the taskbar was created.
  t.window = CreateWindowExW(0, kTrayWindowClass, base::win::Wide(kProduct).c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                             nullptr, module, &t);
  if (t.window == nullptr) return base::Wrap(base::win::LastError(), "CreateWindowEx");
  t.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  t.makeMenuTip();

  t.data.cbSize = sizeof t.data;
  t.data.hWnd = t.window;
  t.data.uID = kIconId;
  t.data.uCallbackMessage = kCallback;
  t.addIcon();

  t.onReady();
  t.loop = std::jthread([&t] { t.run(); });

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The window is gone (Close, or the session ends): the loop ends too.
  {
    std::lock_guard lock(t.mu);
    t.ended = true;
  }
  t.wake.notify_all();
  t.loop.join();
  if (IsWindow(t.window)) DestroyWindow(t.window);
  if (t.icon != nullptr) DestroyIcon(t.icon);
  t.window = nullptr;
  return {};
}

std::optional<int64_t> listenerProcess(int64_t port) {
  ULONG size = 0;
  std::vector<char> buf;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the two calls: ask again with the new size.
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    buf.resize(size);
    rc =
        GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR || buf.size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    const DWORD addr = ntohl(row.dwLocalAddr);
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (addr != INADDR_LOOPBACK && addr != INADDR_ANY) continue;
    // Wine reports no owner (0); neither is a program's.
    if (row.dwOwningPid == 0) return std::nullopt;
    return static_cast<int64_t>(row.dwOwningPid);
  }
  return std::nullopt;
}

int runTray() {
  // One icon per logon session: a second one leaves without a word.
  auto lock = instance::AcquireNamed("tray");
  if (!lock) return 0;
  ServiceView sv(uiPort());
  Tray tray(sv.URL(), {
                          .view = [&sv] { return sv.view(); },
                          // The operator would type the secret into whatever
                          // page opens: never another program's.
                          .openBrowser = [&sv](const std::string& url) -> base::Error {
                            if (sv.owner() == PortOwner::Other) {
                              return base::Errorf("another program holds the settings port: {}", url);
                            }
                            return ui::OpenBrowser(url);
                          },
                          .startService = startServiceElevated,
                      });
  if (base::Error err = tray.Run()) {
    std::fprintf(stderr, "tray: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace cmd
