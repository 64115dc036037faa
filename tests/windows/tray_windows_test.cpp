// The tray icon in the notification area (Wine's, on the Xvfb display of
// scripts/test-windows), driven by a view the test sets and by its window's
// messages, as the menu sends them.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/utf16.h"
#include "tray.h"

namespace cmd {

using namespace std::chrono_literals;
using testing::ElementsAre;

namespace {

const std::string kNotInstalled = "Not installed \xe2\x80\x94 run the Quillmere Tally Agent installer";
const std::string kStopped = "The agent service is stopped";
const std::string kTip = "Quillmere Tally Agent \xe2\x80\x94 ";

// A tray on a thread of its own with a view the test changes.
class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    tray_ = std::make_unique<Tray>("http://127.0.0.1:9999", TrayActions{
                                                                .view = [this] { return view(); },
                                                                .openBrowser =
                                                                    [this](const std::string& url) {
                                                                      std::lock_guard lock(mu_);
                                                                      opened_.push_back(url);
                                                                      return base::Error();
                                                                    },
                                                                .startService =
                                                                    [this] {
                                                                      std::lock_guard lock(mu_);
                                                                      ++starts_;
                                                                      return base::New("declined");
                                                                    },
                                                                .tick = 100ms,
                                                            });
    ui_ = std::thread([this] { runErr_ = tray_->Run(); });
  }
  void TearDown() override {
    if (ui_.joinable()) {
      {
        std::lock_guard lock(mu_);
        hold_ = false;
      }
      released_.notify_all();
      PostMessageW(window(), WM_CLOSE, 0, 0);
      ui_.join();
    }
  }

  TrayView view() {
    std::unique_lock lock(mu_);
    ++views_;
    viewed_.notify_all();
    released_.wait_for(lock, 10s, [this] { return !hold_; });
    return current_;
  }
  void set(TrayView v) {
    std::lock_guard lock(mu_);
    current_ = std::move(v);
  }
  // Waits up to 10 s for what the icon shows to satisfy ok.
  TrayShown waitShown(const std::function<bool(const TrayShown&)>& ok) {
    TrayShown s = tray_->Shown();
    for (int i = 0; i < 1000 && !ok(s); ++i) {
      std::this_thread::sleep_for(10ms);
      s = tray_->Shown();
    }
    return s;
  }
  TrayShown waitText(const std::string& text) {
    return waitShown([&](const TrayShown& s) { return s.tooltip == kTip + text && s.menu.size() == 6; });
  }
  HWND window() {
    for (int i = 0; i < 1000 && tray_->Window() == nullptr; ++i) std::this_thread::sleep_for(10ms);
    return static_cast<HWND>(tray_->Window());
  }
  void click(int id) { PostMessageW(window(), WM_COMMAND, static_cast<WPARAM>(id), 0); }
  // Lets the loop take the next click: one more refresh has begun and ended.
  void settle() {
    std::unique_lock lock(mu_);
    const int seen = views_;
    viewed_.wait_for(lock, 10s, [&] { return views_ > seen + 1; });
  }

  std::mutex mu_;
  std::condition_variable viewed_, released_;
  TrayView current_{"degraded", kNotInstalled, false};  // guarded by mu_
  int views_ = 0;                                       // guarded by mu_
  bool hold_ = false;                                   // guarded by mu_: view() waits while set
  std::vector<std::string> opened_;                     // guarded by mu_
  int starts_ = 0;                                      // guarded by mu_
  std::unique_ptr<Tray> tray_;
  std::thread ui_;
  base::Error runErr_;
};

TEST_F(TrayTest, ShowsTheServiceAndItsMenu) {
  TrayShown s = waitText(kNotInstalled);
  EXPECT_TRUE(s.inNotificationArea);
  EXPECT_EQ(s.icon, "bad");
  ASSERT_EQ(s.menu.size(), 6u);
  struct Item {
    int id;
    std::string title, tooltip;
    bool disabled, hidden;
  };
  const Item want[] = {
      {kTrayStatus, kNotInstalled, "Current status", true, false},
      {0, "", "", false, false},
      {kTrayStart, "Start the agent service", "Start the Quillmere Tally Agent service (asks for administrator rights)",
       false, true},
      {kTraySettings, "Settings\xe2\x80\xa6", "Open the settings page in your browser", false, false},
      {0, "", "", false, false},
      {kTrayClose, "Close this icon", "Close the tray icon; the agent service keeps running", false, false},
  };
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.menu[i].id, want[i].id);
    EXPECT_EQ(s.menu[i].title, want[i].title);
    EXPECT_EQ(s.menu[i].tooltip, want[i].tooltip);
    EXPECT_EQ(s.menu[i].disabled, want[i].disabled);
    EXPECT_EQ(s.menu[i].hidden, want[i].hidden);
  }
  // The hidden window's title is the tooltip, once the window has shown it.
  auto title = [&] {
    wchar_t text[256];
    const int n = GetWindowTextW(window(), text, 256);
    return base::FromUTF16(std::u16string(text, text + n));
  };
  for (int i = 0; i < 1000 && title() != kTip + kNotInstalled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(title(), kTip + kNotInstalled);

  // Stopped: the Start item shows; running again: it goes at the next tick.
  set({"degraded", kStopped, true});
  s = waitText(kStopped);
  EXPECT_FALSE(s.menu[2].hidden);
  EXPECT_EQ(s.icon, "bad");
  struct Step {
    TrayView view;
    std::string icon;
  };
  const Step steps[] = {
      {{"connecting", "The agent service is starting\xe2\x80\xa6", false}, "busy"},
      {{"idle", "Connected \xe2\x80\x94 waiting for Quillmere", false}, "ok"},
      {{"syncing", "Working in Tally\xe2\x80\xa6", false}, "busy"},
      {{"paused", "paused", false}, "idle"},
  };
  for (const Step& st : steps) {
    set(st.view);
    s = waitText(st.view.text);
    EXPECT_EQ(s.icon, st.icon) << st.view.text;
    EXPECT_TRUE(s.menu[2].hidden) << st.view.text;
    EXPECT_EQ(s.menu[0].title, st.view.text);
    EXPECT_TRUE(s.inNotificationArea);
  }
}

TEST_F(TrayTest, EachItemDoesWhatItSays) {
  set({"degraded", kStopped, true});
  waitText(kStopped);
  settle();
  click(kTrayStart);
  settle();
  click(kTraySettings);
  settle();
  click(kTrayStatus);  // disabled: never a click
  settle();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(starts_, 1);
    EXPECT_THAT(opened_, ElementsAre("http://127.0.0.1:9999"));
  }

  const HWND w = window();
  // A click that meets a refresh in progress is dropped (below): close is
  // clicked again until the icon's window is gone, so the join never waits
  // on a lost click.
  for (int i = 0; i < 20 && IsWindow(w); ++i) {
    PostMessageW(w, WM_COMMAND, static_cast<WPARAM>(kTrayClose), 0);
    for (int j = 0; j < 100 && IsWindow(w); ++j) std::this_thread::sleep_for(10ms);
  }
  ui_.join();
  EXPECT_FALSE(runErr_) << runErr_.Message();
  EXPECT_FALSE(tray_->Shown().inNotificationArea);
  EXPECT_FALSE(IsWindow(w));
}

// A click while the loop is busy in a refresh is dropped, not queued.
TEST_F(TrayTest, AClickDuringARefreshIsDropped) {
  waitText(kNotInstalled);
  {
    std::unique_lock lock(mu_);
    hold_ = true;
    const int seen = views_;
    viewed_.wait_for(lock, 10s, [&] { return views_ > seen; });  // a refresh waits in view()
  }
  // Sent, not posted: when the call returns the window has handled the
  // click. (A message sent after a posted one can be handled first: a
  // thread takes sent messages before its queue.)
  SendMessageW(window(), WM_COMMAND, static_cast<WPARAM>(kTraySettings), 0);
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  released_.notify_all();
  settle();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(opened_.empty());
}

}  // namespace

}  // namespace cmd
