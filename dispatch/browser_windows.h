// Browsers on a desktop that lists windows but has no script runner to read tabs with (Linux):
// which of the browser's windows holds the deck, and what its title tells of the deck's provider.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "dispatch/browser_providers.h"
#include "dispatch/catalogue.h"
#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

struct BrowserWindowChoice {
  enum class Reason { kOnlyWindow, kFullScreen, kProviderTitle, kActiveLast };
  AppWindowInfo window;
  Reason reason = Reason::kOnlyWindow;
  std::size_t window_count = 1;
  std::optional<BrowserPresentationProvider> provider;  // as the title names it
};

// The window that holds the deck: a full-screen one first (a deck being presented), then one
// whose title names a known deck provider, then the one active last. None without windows.
std::optional<BrowserWindowChoice> choose_browser_window(const std::vector<AppWindowInfo>& windows);

// The browser's name as it runs ("Chromium" where Chromium stands in for Chrome), else the
// catalogue's.
std::string running_browser_name(DesktopSystem& system, const PresentationTarget& target);

// A browser window chosen and in front, with the browser's own name ("Chromium", not the
// catalogue's "Google Chrome").
struct BrowserInFront {
  BrowserWindowChoice choice;
  std::string browser_name;
};

// Chooses the browser's window and brings it to the front (left alone when it already has the
// keyboard). None when the desktop lists no windows of it; the activation error when it did not
// come forward.
std::optional<Result<BrowserInFront>> bring_browser_window_forward(DesktopSystem& system,
                                                                   const PresentationTarget& target);

// Which window was driven, when there was a choice to make: a sentence to follow the answer, or
// empty with one window.
std::string window_choice_note(const BrowserInFront& browser);

}  // namespace cuevane::dispatch
