// Google Chrome: its active tab, its presentation tabs, and bringing the right one to the front.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/browser_providers.h"
#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

struct ChromeTabEntry {
  bool presenting = false;
  std::size_t window_index = 0;  // 1-based
  std::size_t tab_index = 0;     // 1-based within its window
  std::string url;
  BrowserPresentationProvider provider;
};

struct ChosenChromeTab {
  std::string url;
  BrowserPresentationProvider provider;
};

// The URL of the active tab of Chrome's front window, or none.
std::optional<std::string> chrome_active_tab_url(DesktopSystem& system);

// The tabs of a tab listing that show a recognised provider, in listing order; other lines are skipped.
std::vector<ChromeTabEntry> parse_chrome_presentation_tabs(std::string_view listing_output);

// Chooses one presentation tab (the active one, else the only presenting one, else the only one),
// brings it to the front and waits 120 ms for Chrome to switch. None when no single tab qualifies.
std::optional<ChosenChromeTab> chrome_focus_browser_presentation_tab(DesktopSystem& system);

// The commands that may go straight to Chrome's process.
bool chrome_command_uses_targeted_events(std::string_view command);

}  // namespace cuevane::dispatch
