/*
 * Finds the Chrome tab that shows a deck and brings it forward by running AppleScript through
 * DesktopSystem. A listing script prints one tab per line, the parser keeps those with a
 * recognised provider, and the active tab's URL helps choose among them. A second script then
 * focuses the chosen tab by its window and tab index. Nothing is kept between calls, so each call
 * lists the tabs afresh.
 */
#include "dispatch/chrome.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "dispatch/browser_scripts.h"
#include "dispatch/catalogue.h"
#include "dispatch/script_text.h"

namespace cuevane::dispatch {
namespace {

constexpr std::chrono::milliseconds kAfterTabFocus{120};

// Optional "+", then digits only; bounded so an absurd index cannot wrap.
std::optional<std::size_t> parse_index(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  // Nine digits give at most 999999999, which fits even a 32-bit size_t, so the multiplication
  // below cannot overflow.
  if (field.empty() || field.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

std::optional<ChromeTabEntry> parse_tab_line(std::string_view line) {
  const size_t first_tab = line.find('\t');
  if (first_tab == std::string_view::npos) return std::nullopt;
  const size_t second_tab = line.find('\t', first_tab + 1);
  if (second_tab == std::string_view::npos) return std::nullopt;
  auto window_index = parse_index(line.substr(0, first_tab));
  auto tab_index = parse_index(line.substr(first_tab + 1, second_tab - first_tab - 1));
  if (!window_index || !tab_index) return std::nullopt;
  std::string url = trim_white_space(line.substr(second_tab + 1));
  auto provider = browser_presentation_provider(url);
  if (!provider) return std::nullopt;
  const bool presenting = browser_presentation_is_presenting(url, *provider);
  return ChromeTabEntry{presenting, *window_index, *tab_index, std::move(url), *provider};
}

const ChromeTabEntry* choose_tab(const std::vector<ChromeTabEntry>& tabs,
                                 const std::optional<std::string>& active_url) {
  if (active_url) {
    // The match is on the exact URL. With the same deck open in two tabs, the first one listed is
    // taken.
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const ChromeTabEntry& tab) { return tab.url == *active_url; });
    if (it != tabs.end()) return &*it;
  }
  // Ends up as the last presenting tab seen, so it is used only when the count is exactly one. Two
  // presenting tabs are a tie, and none is chosen rather than guessing.
  const ChromeTabEntry* presenting = nullptr;
  int presenting_count = 0;
  for (const ChromeTabEntry& tab : tabs) {
    if (tab.presenting) {
      presenting = &tab;
      ++presenting_count;
    }
  }
  if (presenting_count == 1) return presenting;
  if (tabs.size() == 1) return &tabs.front();
  return nullptr;
}

}  // namespace

std::optional<std::string> chrome_active_tab_url(DesktopSystem& system) {
  std::optional<std::string> url = nonempty_output_text(system.run_script(kChromeActiveTabUrl));
  // An empty optional never equals the text, so a failed lookup passes through as none.
  if (url == "UNKNOWN") return std::nullopt;
  return url;
}

std::vector<ChromeTabEntry> parse_chrome_presentation_tabs(std::string_view listing_output) {
  const std::string text = decode_utf8_lossy(listing_output);
  std::vector<ChromeTabEntry> tabs;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Without a final newline, end is npos: the substring takes the whole remainder and the loop
    // then stops.
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto tab = parse_tab_line(line)) tabs.push_back(std::move(*tab));
  }
  return tabs;
}

std::optional<ChosenChromeTab> chrome_focus_browser_presentation_tab(DesktopSystem& system) {
  ScriptResult listing = system.run_script(kChromeTabListing);
  if (!script_succeeded(listing)) return std::nullopt;
  // The vector must outlive the chosen pointer, which refers to one of its elements.
  const std::vector<ChromeTabEntry> tabs = parse_chrome_presentation_tabs(listing.stdout_bytes);
  const std::optional<std::string> active_url = chrome_active_tab_url(system);
  const ChromeTabEntry* chosen = choose_tab(tabs, active_url);
  if (!chosen) return std::nullopt;
  // The indexes are positions from the listing taken just before, so they hold only while Chrome's
  // windows and tabs keep their order.
  if (!script_succeeded(system.run_script(chrome_tab_focus_script(chosen->window_index, chosen->tab_index)))) {
    return std::nullopt;
  }
  system.sleep_for(kAfterTabFocus);
  return ChosenChromeTab{chosen->url, chosen->provider};
}

bool chrome_command_uses_targeted_events(std::string_view command) {
  return command == kNextSlide || command == kPreviousSlide || command == kToggleBlackScreen;
}

}  // namespace cuevane::dispatch
