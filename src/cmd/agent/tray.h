// The tray companion on Windows (tray_windows.cpp): a notification-area icon
// with its tooltip and menu, kept up to date from the tray's view of the
// service (trayview.h) every 3 seconds. Declared apart from the run mode so
// that a test can run one with its own view and actions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "trayview.h"

namespace cmd {

// What the tray does on its own behalf; runTray fills them with the real
// ones (ServiceView, OpenBrowser, the elevated "start --quiet").
struct TrayActions {
  std::function<TrayView()> view;
  std::function<base::Error(const std::string& url)> openBrowser;
  std::function<base::Error()> startService;
  std::chrono::milliseconds tick = std::chrono::seconds(3);
};

// One item of the tray's menu as it stands.
struct TrayMenuItem {
  int id = 0;  // the item's command; 0 for a separator
  std::string title, tooltip;
  bool disabled = false, hidden = false;
};

// The menu's commands, top to bottom.
enum TrayCommand : int { kTrayStatus = 1, kTrayStart = 2, kTraySettings = 3, kTrayClose = 4 };

// What the icon shows at a moment: whether it is in the notification area,
// the name of its icon ("ok", "busy", "idle", "bad"), its tooltip and menu.
struct TrayShown {
  bool inNotificationArea = false;
  std::string icon, tooltip;
  std::vector<TrayMenuItem> menu;
};

class Tray {
 public:
  // baseURL: the settings console's address, opened by Settings.
  Tray(std::string baseURL, TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon and runs its window's message loop on the calling
  // thread until Close is clicked; the error when there is no window.
  base::Error Run();

  // What the icon shows now; safe from any thread.
  TrayShown Shown() const;
  // The icon's hidden window (its title is the tooltip), once Run made it;
  // the menu's commands reach it as WM_COMMAND.
  void* Window() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The tray's hidden window class, for finding a running tray's window.
inline constexpr const wchar_t* kTrayWindowClass = L"QuillmereTallyAgentTray";

}  // namespace cmd
