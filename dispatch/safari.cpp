#include "dispatch/safari.h"

#include <chrono>

#include "dispatch/browser_providers.h"
#include "dispatch/browser_scripts.h"
#include "dispatch/script_text.h"

namespace cuevane::dispatch {
namespace {
constexpr std::chrono::milliseconds kAfterLeavingFullScreen{500};
}  // namespace

std::optional<std::string> safari_front_document_url(DesktopSystem& system) {
  return nonempty_output_text(system.run_script(kSafariFrontDocumentUrl));
}

bool set_safari_front_window_fullscreen(DesktopSystem& system, bool full_screen) {
  return script_succeeded(system.run_script(safari_full_screen_set_script(full_screen)));
}

void exit_owned_safari_fullscreen(DesktopSystem& system, SafariOwnership& ownership) {
  if (ownership.fullscreen_entered_by_cuevane.exchange(false)) {
    (void)set_safari_front_window_fullscreen(system, false);
    system.sleep_for(kAfterLeavingFullScreen);
  }
  if (ownership.toolbar_hidden_by_cuevane.exchange(false)) {
    (void)system.run_script(kSafariToolbarToggle);
  }
}

bool safari_exit_google_slides_presentation(DesktopSystem& system, SafariOwnership& ownership) {
  std::optional<std::string> url = safari_front_document_url(system);
  std::optional<std::string> edit_url = url ? google_slides_edit_url(*url) : std::nullopt;
  bool navigated = false;
  if (edit_url) navigated = script_succeeded(system.run_script(safari_navigate_script(*edit_url)));
  // Also when the deck already left present mode (or its page cannot be read): the full screen and
  // the hidden toolbar are the engine's own and must never outlive the presentation.
  exit_owned_safari_fullscreen(system, ownership);
  return navigated;
}

}  // namespace cuevane::dispatch
