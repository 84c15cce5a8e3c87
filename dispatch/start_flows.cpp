#include "dispatch/start_flows.h"

#include <chrono>

#include "dispatch/app_focus.h"
#include "dispatch/browser_providers.h"
#include "dispatch/browser_scripts.h"
#include "dispatch/browser_windows.h"
#include "dispatch/chrome.h"
#include "dispatch/key_driven_apps.h"
#include "dispatch/native_app_scripts.h"
#include "dispatch/native_apps.h"
#include "dispatch/result_texts.h"
#include "dispatch/slide_flow.h"

namespace cuevane::dispatch {
namespace {

// Lets the browser finish its own animation (present mode, a shortcut) before the next step.
constexpr std::chrono::milliseconds kAfterBrowserStart{900};
constexpr std::string_view kTimerNote = "Presentation timer started on the watch.";
constexpr std::string_view kSafariFullScreenFailed =
    "Google Slides opened in Safari, but Safari could not enter full screen.";

// Brings the target's app to the front after a start script, then hands the text back unchanged.
std::string with_target_activation(DesktopSystem& system, std::string text, const PresentationTarget& target) {
  if (target.bundle_id) {
    (void)system.activate_application(std::string(*target.bundle_id));
    (void)wait_for_frontmost_bundle_id(system, *target.bundle_id);
  }
  return text;
}

Result<std::string> start_native_app(DesktopSystem& system, const PresentationTarget& target, std::string_view label,
                                     const Script& script) {
  Result<std::string> started = run_start_script(system, label, script);
  if (!started) return started;
  return with_target_activation(system, std::move(started.value()), target);
}

// Unticks "Always Show Toolbar in Full Screen" when it is ticked; records only a change we made,
// and never forgets one an earlier start made and has not undone yet.
void hide_safari_toolbar(DesktopSystem& system, SafariOwnership& safari) {
  ScriptResult query = system.run_script(kSafariToolbarQuery);
  if (!script_succeeded(query) || script_output_text(query) != "true") return;
  if (script_succeeded(system.run_script(kSafariToolbarToggle))) safari.toolbar_hidden_by_cuevane.store(true);
}

bool enter_safari_full_screen(DesktopSystem& system, SafariOwnership& safari) {
  ScriptResult query = system.run_script(kSafariFullScreenQuery);
  if (!script_succeeded(query)) return false;
  const std::string state = script_output_text(query);
  if (state == "true") return true;  // already full screen: whoever made it so owns it
  if (state != "false") return false;
  if (!set_safari_front_window_fullscreen(system, true)) return false;
  safari.fullscreen_entered_by_cuevane.store(true);
  return true;
}

Result<std::string> start_safari(DesktopSystem& system, SafariOwnership& safari, const PresentationTarget& target) {
  if (!target.bundle_id) return fail(kMissingBundleId);
  if (!system.running_application(std::string(*target.bundle_id))) return Err(not_running(target.display_name));
  std::optional<std::string> url = safari_front_document_url(system);
  if (!url) return fail(protocol::kTargetScriptFailed, "Safari has no readable front document.");
  std::optional<std::string> present_url = google_slides_present_url(*url);
  if (!present_url) return fail(protocol::kTargetScriptFailed, "Safari's front tab is not a Google Slides deck.");
  if (!script_succeeded(system.run_script(safari_navigate_script(*present_url)))) {
    return fail(protocol::kTargetScriptFailed, "Safari present mode could not be started.");
  }
  (void)system.activate_application(std::string(*target.bundle_id));
  (void)wait_for_frontmost_bundle_id(system, *target.bundle_id);
  system.sleep_for(kAfterBrowserStart);

  hide_safari_toolbar(system, safari);
  if (!enter_safari_full_screen(system, safari)) {
    if (safari.toolbar_hidden_by_cuevane.exchange(false)) (void)system.run_script(kSafariToolbarToggle);
    return fail(protocol::kTargetScriptFailed, kSafariFullScreenFailed);  // the deck stays in present mode
  }
  return "Google Slides present mode opened full screen in Safari. " + std::string(kTimerNote);
}

struct StartShortcut {
  std::uint16_t key_code;
  std::uint64_t modifiers;
  std::string_view label;
};

// Google Slides' present shortcut as its help documents it per system: Command+Shift+Return on
// macOS, Ctrl+Shift+F5 on Windows and Linux.
StartShortcut google_slides_start_shortcut(Platform platform) {
  if (platform == Platform::kLinux) return {kKeyF5, kModifierControlShift, "Ctrl+Shift+F5"};
  return {kKeyReturn, kModifierCommandShift, "Command+Shift+Return"};
}

// `browser_name`: the browser as it runs ("Chromium" where Chromium stands in for Chrome).
Result<std::string> dispatch_google_slides_start(DesktopSystem& system, SafariOwnership& safari,
                                                 const PresentationTarget& target, std::string_view browser_name) {
  const StartShortcut shortcut = google_slides_start_shortcut(system.platform());
  Result<std::string> sent = dispatch_macos_key_code_with_flags(system, safari, kStartPresentation, shortcut.key_code,
                                                                target.id, shortcut.modifiers, std::nullopt);
  if (!sent) return sent;
  system.sleep_for(kAfterBrowserStart);
  return "Google Slides start shortcut sent to " + std::string(browser_name) + ": " + std::string(shortcut.label) +
         ". " + std::string(kTimerNote);
}

std::string provider_tab_activated(std::string_view provider, std::string_view browser) {
  return std::string(provider) + " tab activated in " + std::string(browser) +
         ". Start its slideshow using the website controls; presentation timer started on the watch.";
}

std::string deck_untold(std::string_view browser) {
  return std::string(browser) +
         " window activated. Cuevane cannot tell which web presentation it shows, so it sent no start key; start its "
         "slideshow using the website controls. " +
         std::string(kTimerNote);
}

// Without tabs to read (Linux), the deck's provider is told from the chosen window's title; a deck
// that cannot be told gets no guessed shortcut.
Result<std::string> start_browser_by_window(DesktopSystem& system, SafariOwnership& safari,
                                            const PresentationTarget& target, const BrowserInFront& browser) {
  const std::string& name = browser.browser_name;
  const std::string note = window_choice_note(browser);
  const std::optional<BrowserPresentationProvider>& provider = browser.choice.provider;
  if (!provider) return deck_untold(name) + note;
  if (browser.choice.window.fullscreen) {
    return "Existing browser presentation activated in " + name + ". " + std::string(kTimerNote) + note;
  }
  if (provider->id != kGoogleSlidesProviderId) return provider_tab_activated(provider->display_name, name) + note;
  Result<std::string> started = dispatch_google_slides_start(system, safari, target, name);
  if (!started) return started;
  return started.value() + note;
}

Result<std::string> start_browser(DesktopSystem& system, SafariOwnership& safari, const PresentationTarget& target) {
  if (!target.bundle_id) return fail(kMissingBundleId);
  const std::string bundle_id(*target.bundle_id);
  if (!system.running_application(bundle_id)) return Err(not_running(target.display_name));
  if (system.platform() != Platform::kMacOS) {
    if (std::optional<Result<BrowserInFront>> browser = bring_browser_window_forward(system, target)) {
      if (!*browser) return Err(browser->error());
      return start_browser_by_window(system, safari, target, browser->value());
    }
    // Neither tabs nor windows to read: nothing tells the deck.
    if (!system.activate_application(bundle_id) || !wait_for_frontmost_bundle_id(system, bundle_id)) {
      return Err(did_not_become_frontmost(target.display_name));
    }
    return deck_untold(running_browser_name(system, target));
  }
  std::optional<ChosenChromeTab> tab;
  // Chrome's tabs are read through AppleScript; without it Chrome starts as Firefox does.
  if (target.id == kChromeId && system.platform() == Platform::kMacOS) {
    tab = chrome_focus_browser_presentation_tab(system);
    if (!tab) return chrome_ambiguous();
  }
  if (!system.activate_application(bundle_id) || !wait_for_frontmost_bundle_id(system, bundle_id)) {
    return Err(did_not_become_frontmost(target.display_name));
  }
  if (tab) {
    const std::string browser(target.display_name);
    if (browser_presentation_is_presenting(tab->url, tab->provider)) {
      return "Existing browser presentation activated in " + browser + ". " + std::string(kTimerNote);
    }
    if (tab->provider.id != kGoogleSlidesProviderId) return provider_tab_activated(tab->provider.display_name, browser);
  }
  return dispatch_google_slides_start(system, safari, target, target.display_name);
}

}  // namespace

Result<std::string> dispatch_start_presentation(DesktopSystem& system, SafariOwnership& safari,
                                                std::string_view target_id) {
  const PresentationTarget* target = target_by_id(system, target_id);
  if (!target) return unsupported_target(target_id);
  if (const KeyDrivenApp* app = key_driven_app(target->id)) return start_key_driven_app(system, *target, *app);
  if (target->id == kKeynoteId) return start_native_app(system, *target, kKeynoteStartLabel, kKeynoteStart);
  if (target->id == kPowerPointId) return start_native_app(system, *target, kPowerPointStartLabel, kPowerPointStart);
  if (target->id == kSafariId) return start_safari(system, safari, *target);
  if (target->id == kChromeId || target->id == kFirefoxId) return start_browser(system, safari, *target);
  return std::string(target->display_name) +
         " cannot be started automatically; presentation timer started on the watch.";
}

}  // namespace cuevane::dispatch
