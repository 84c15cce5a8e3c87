#include "dispatch/browser_windows.h"

#include "dispatch/result_texts.h"

namespace cuevane::dispatch {
namespace {

// The last window (the one active last) among those `fits` accepts.
template <typename Fits>
const AppWindowInfo* last_that(const std::vector<AppWindowInfo>& windows, Fits fits) {
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (fits(*it)) return &*it;
  }
  return nullptr;
}

}  // namespace

std::optional<BrowserWindowChoice> choose_browser_window(const std::vector<AppWindowInfo>& windows) {
  if (windows.empty()) return std::nullopt;
  BrowserWindowChoice choice;
  choice.window_count = windows.size();
  const auto named = [](const AppWindowInfo& window) {
    return browser_presentation_provider_from_title(window.title).has_value();
  };
  if (const AppWindowInfo* full = last_that(windows, [](const AppWindowInfo& window) { return window.fullscreen; })) {
    choice.window = *full;
    choice.reason = BrowserWindowChoice::Reason::kFullScreen;
  } else if (const AppWindowInfo* deck = last_that(windows, named)) {
    choice.window = *deck;
    choice.reason = BrowserWindowChoice::Reason::kProviderTitle;
  } else {
    choice.window = windows.back();
    choice.reason = BrowserWindowChoice::Reason::kActiveLast;
  }
  if (windows.size() == 1) choice.reason = BrowserWindowChoice::Reason::kOnlyWindow;
  choice.provider = browser_presentation_provider_from_title(choice.window.title);
  return choice;
}

std::optional<Result<BrowserInFront>> bring_browser_window_forward(DesktopSystem& system,
                                                                   const PresentationTarget& target) {
  const std::string bundle_id(target.bundle_id.value_or(""));
  std::optional<BrowserWindowChoice> choice = choose_browser_window(system.application_windows(bundle_id));
  if (!choice) return std::nullopt;
  if (!choice->window.active && !system.activate_window(choice->window.id)) {
    return Result<BrowserInFront>(Err(did_not_become_frontmost(target.display_name)));
  }
  return Result<BrowserInFront>(BrowserInFront{std::move(*choice), running_browser_name(system, target)});
}

std::string running_browser_name(DesktopSystem& system, const PresentationTarget& target) {
  std::optional<RunningApplication> app = system.running_application(std::string(target.bundle_id.value_or("")));
  return app && !app->name.empty() ? app->name : std::string(target.display_name);
}

std::string window_choice_note(const BrowserInFront& browser) {
  const BrowserWindowChoice& choice = browser.choice;
  std::string why;
  switch (choice.reason) {
    case BrowserWindowChoice::Reason::kOnlyWindow:
      return "";
    case BrowserWindowChoice::Reason::kFullScreen:
      why = "it is full screen";
      break;
    case BrowserWindowChoice::Reason::kProviderTitle:
      why = "its title names " + std::string(choice.provider ? choice.provider->display_name : "a web presentation");
      break;
    case BrowserWindowChoice::Reason::kActiveLast:
      why = "it was active last";
      break;
  }
  return " Of " + std::to_string(choice.window_count) + " " + browser.browser_name + " windows, Cuevane chose \"" +
         choice.window.title + "\": " + why + ".";
}

}  // namespace cuevane::dispatch
