// The backend driving a real browser: Debian's Chromium showing a local deck whose slide moves
// on Right and Left. Run under tests/support/xvfb-session --wm.
#include <gtest/gtest.h>

#include "dispatch/x11/x11_desktop_system.h"
#include "gui_fixture.h"

namespace cuevane::dispatch::x11 {
namespace {

using namespace testing;

bool title_shows(X11DesktopSystem& system, const std::string& text, std::chrono::milliseconds bound = 15s) {
  return wait_until(
      [&] {
        auto app = system.running_application("com.google.Chrome");
        if (!app) return false;
        auto window = window_of_pid(app->pid);
        return window && window_title(*window).find(text) != std::string::npos;
      },
      bound);
}

TEST(RealBrowser, ChromiumBehindAnotherWindowGetsTheSlideKeysAndFocusReturns) {
  X11DesktopSystem system;
  TempDir dir;
  Chromium chromium(write_deck(dir.path()));
  ASSERT_TRUE(title_shows(system, "Deck slide 1", 60s)) << "Chromium did not show the deck";
  auto browser = system.running_application("com.google.Chrome");
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->name, "Chromium");

  Recorder other("XTerm", "xterm", "shell");
  bring_to_front(other.window());
  ASSERT_EQ(system.frontmost_app_name(), "XTerm");

  // To the browser's process while it is behind: the slide moves, the user's window keeps focus.
  EXPECT_EQ(system.post_key_pair_to_pid(browser->pid, 124, 0), KeyPost::kPosted);
  EXPECT_TRUE(title_shows(system, "Deck slide 2"));
  EXPECT_EQ(system.frontmost_app_name(), "XTerm");
  EXPECT_EQ(system.post_key_pair_to_pid(browser->pid, 124, 0), KeyPost::kPosted);
  EXPECT_TRUE(title_shows(system, "Deck slide 3"));
  EXPECT_EQ(system.post_key_pair_to_pid(browser->pid, 123, 0), KeyPost::kPosted);
  EXPECT_TRUE(title_shows(system, "Deck slide 2"));
  EXPECT_EQ(other.keys(), std::vector<std::string>{});

  // Activated, then typed into system-wide, as the focused-window target does.
  EXPECT_TRUE(system.activate_application("com.google.Chrome"));
  EXPECT_TRUE(wait_until([&] { return system.frontmost_app_bundle_id() == "com.google.Chrome"; }, 5s));
  EXPECT_EQ(system.frontmost_app_name(), "Chromium");
  EXPECT_EQ(system.post_key_pair_system_wide(123, 0), KeyPost::kPosted);
  EXPECT_TRUE(title_shows(system, "Deck slide 1"));
  EXPECT_EQ(system.post_key_pair_system_wide(96, 0x60000), KeyPost::kPosted);
  EXPECT_TRUE(title_shows(system, "Presenting deck slide 1"));
}

}  // namespace
}  // namespace cuevane::dispatch::x11
