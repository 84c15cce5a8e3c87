#include "dispatch/slide_flow.h"

#include <chrono>
#include <utility>

#include "dispatch/app_focus.h"
#include "dispatch/browser_providers.h"
#include "dispatch/browser_windows.h"
#include "dispatch/catalogue.h"
#include "dispatch/chrome.h"
#include "dispatch/input_permission.h"
#include "dispatch/key_driven_apps.h"
#include "dispatch/native_apps.h"
#include "dispatch/result_texts.h"

namespace cuevane::dispatch {
namespace {

constexpr std::chrono::milliseconds kAfterRestoreKey{120};
// Long enough for Google Slides to put the new slide id into the URL.
constexpr std::chrono::milliseconds kBeforeSlideRecheck{1100};

constexpr std::string_view kCuevaneInFront =
    "Cuevane is the frontmost app. Click your presentation window, then press the watch button again.";
// The first slide of a deck opened without a slide parameter; its id never changes, so no check.
constexpr std::string_view kUncheckableSlideId = "id.p";

class SlideFlow {
 public:
  SlideFlow(DesktopSystem& system, SafariOwnership& safari, std::string_view command, std::uint16_t key_code,
            std::uint64_t modifiers, std::optional<bool> state)
      : system_(system),
        safari_(safari),
        command_(command),
        key_code_(key_code),
        modifiers_(modifiers),
        state_(state) {}

  Result<std::string> run(std::string_view target_id) {
    trusted_ = system_.is_process_trusted();
    platform_ = system_.platform();
    // Without a script runner (Linux) browsers get keys only, as Firefox always does.
    scripted_ = platform_ == Platform::kMacOS;
    target_ = target_by_id(system_, target_id);
    if (!target_) return unsupported_target(target_id);
    FrontmostApp front = system_.frontmost_app();
    front_name_ = std::move(front.name);
    front_bundle_ = std::move(front.bundle_id);

    if (target_->id == kFocusedWindowId) {
      if (front_name_ && front_name_->find(kHostAppName) != std::string::npos) return fail(kCuevaneInFront);
      return post_and_finish();
    }
    if (is(kSafariId)) safari_was_front_ = system_events_frontmost_process_name(system_) == "Safari";
    if (!target_->bundle_id) return fail(kMissingBundleId);
    bundle_id_ = std::string(*target_->bundle_id);
    if (!target_process_id(system_, *target_)) return Err(not_running(target_->display_name));

    if (const KeyDrivenApp* app = key_driven_app(target_->id)) {
      return run_key_driven_command(system_, *target_, *app, command_, state_);
    }
    if (is(kPowerPointId)) return run_powerpoint_command(system_, command_, state_);
    if (is(kKeynoteId) && command_ != kToggleBlackScreen) return run_keynote_command(system_, command_, state_);
    if (is(kChromeId) && scripted_ && !chrome_front_on_provider_page()) {
      if (!chrome_focus_browser_presentation_tab(system_)) return chrome_ambiguous();
      chrome_tab_focused_ = true;
    }
    if (auto failed = bring_forward()) return std::move(*failed);
    front_name_ = system_.frontmost_app_name();

    if (is(kChromeId) && scripted_ && chrome_command_uses_targeted_events(command_) && trusted_) {
      return chrome_targeted();
    }
    if (is(kSafariId)) {
      if (auto done = safari_before_key()) return std::move(*done);
    }
    return post_and_finish();
  }

 private:
  bool is(std::string_view id) const { return target_->id == id; }

  bool chrome_front_on_provider_page() {
    if (system_events_frontmost_process_name(system_) != "Google Chrome") return false;
    std::optional<std::string> url = chrome_active_tab_url(system_);
    return url && browser_presentation_provider(*url);
  }

  // Where the desktop lists a browser's windows but no tabs (Linux), the window that holds the
  // deck is brought forward; elsewhere the app.
  std::optional<Result<std::string>> bring_forward() {
    if (!scripted_ && (is(kChromeId) || is(kFirefoxId))) {
      if (std::optional<Result<BrowserInFront>> browser = bring_browser_window_forward(system_, *target_)) {
        if (!*browser) return Err(browser->error());
        browser_ = std::move(browser->value());
        return std::nullopt;
      }
    }
    return activate();
  }

  std::optional<Result<std::string>> activate() {
    bool in_front = front_bundle_ == bundle_id_;
    if (!in_front && is(kSafariId)) in_front = system_events_frontmost_process_name(system_) == "Safari";
    if (in_front && !chrome_tab_focused_) return std::nullopt;
    if (std::optional<Error> failed = activate_and_wait(system_, *target_)) return Err(std::move(*failed));
    return std::nullopt;
  }

  // Keys sent straight to Chrome's process, so they land in the chosen tab even if focus moves.
  Result<std::string> chrome_targeted() {
    if (command_ == kToggleBlackScreen && state_) {
      std::optional<std::string> url = chrome_active_tab_url(system_);
      if (url && is_google_slides_url(*url)) {
        if (!post_black_screen_state(
                [&](std::uint16_t key) { return post_key_code_to_bundle_id(system_, bundle_id_, key); })) {
          return Err(protocol::kDesktopCommandFailed, "Google Chrome did not accept the requested black-screen state.");
        }
        return std::string(*state_ ? kBlackScreenSetBlack : kBlackScreenSetVisible);
      }
    }
    std::optional<std::string> slide_before;
    if (command_ == kNextSlide) slide_before = slide_id(chrome_active_tab_url(system_));
    std::string label = "browser presentation";
    if (std::optional<std::string> url = chrome_active_tab_url(system_)) {
      if (auto provider = browser_presentation_provider(*url)) label = std::string(provider->display_name);
    }
    if (!post_key_code_to_bundle_id(system_, bundle_id_, key_code_)) {
      return Err(protocol::kDesktopCommandFailed, "Chrome did not accept the targeted Google Slides command.");
    }
    if (slide_before && *slide_before != kUncheckableSlideId) {
      system_.sleep_for(kBeforeSlideRecheck);
      if (slide_id(chrome_active_tab_url(system_)) == slide_before) {
        if (!chrome_tab_focused_) return slideshow_ended("Google Slides presentation");
        if (!chrome_focus_browser_presentation_tab(system_) ||
            !post_key_code_to_bundle_id(system_, bundle_id_, key_code_)) {
          return Err(protocol::kDesktopCommandFailed,
                     "Google Chrome did not accept the presentation command after focus "
                     "recovery.");
        }
        system_.sleep_for(kBeforeSlideRecheck);
        if (slide_id(chrome_active_tab_url(system_)) == slide_before)
          return slideshow_ended("Google Slides presentation");
      }
    }
    return label + " command delivered directly to the " + std::string(target_->display_name) + " process.";
  }

  // Restore key, then B when black is wanted.
  template <typename Post>
  bool post_black_screen_state(Post post) {
    if (!post(kKeyRestore)) return false;
    return !*state_ || post(kKeyB);
  }

  static std::optional<std::string> slide_id(const std::optional<std::string>& url) {
    return url ? google_slides_slide_id(*url) : std::nullopt;
  }

  bool safari_on_google_slides() {
    std::optional<std::string> url = safari_front_document_url(system_);
    return url && is_google_slides_url(*url);
  }

  bool safari_on_google_slides_present_page() {
    std::optional<std::string> url = safari_front_document_url(system_);
    return url && is_google_slides_present_url(*url);
  }

  // Safari's Google Slides cases that finish without the plain key, plus the slide id to check.
  std::optional<Result<std::string>> safari_before_key() {
    if (command_ == kToggleBlackScreen && state_ && safari_on_google_slides()) {
      if (!post_black_screen_state(
              [&](std::uint16_t key) { return post_key_code_to_target(system_, *target_, key); })) {
        return Err(protocol::kDesktopCommandFailed, "Safari did not accept the requested black-screen state.");
      }
      return std::string(*state_ ? kBlackScreenSetBlack : kBlackScreenSetVisible);
    }
    if ((command_ == kNextSlide || command_ == kPreviousSlide) && state_ == false && safari_on_google_slides()) {
      if (!post_key_code_to_target(system_, *target_, kKeyRestore)) {
        return Err(protocol::kDesktopCommandFailed, "Safari did not restore the presentation from black screen.");
      }
      system_.sleep_for(kAfterRestoreKey);
    }
    // A deck that already left present mode has none to leave: Escape, then the undo, as elsewhere.
    if (command_ == kEndPresentation && safari_on_google_slides_present_page()) {
      if (safari_exit_google_slides_presentation(system_, safari_)) {
        return std::string("Google Slides presentation ended in Safari and Safari full-screen state restored.");
      }
      return Err(protocol::kTargetScriptFailed, "Safari could not exit the Google Slides presentation.");
    }
    if (command_ == kNextSlide && state_ != false) slide_before_ = slide_id(safari_front_document_url(system_));
    return std::nullopt;
  }

  Result<std::string> post_and_finish() {
    KeyPost posted = KeyPost::kPosted;
    if (target_->id == kFocusedWindowId) {
      posted = system_.post_key_pair_system_wide(key_code_, modifiers_);
    } else {
      std::optional<std::int32_t> pid = target_process_id(system_, *target_);
      if (!pid) return Err(not_running(target_->display_name));
      posted = system_.post_key_pair_to_pid(*pid, key_code_, modifiers_);
    }
    if (posted != KeyPost::kPosted) return Err(key_post_error(system_, posted, *target_));
    if (is(kSafariId) && command_ == kEndPresentation) exit_owned_safari_fullscreen(system_, safari_);
    if (!trusted_) return Err(input_permission_lost(platform_, system_.input_block()));
    if (is(kSafariId)) {
      if (auto ended = safari_slide_change_check()) return std::move(*ended);
    }
    return posted_text();
  }

  // Says what was done: the key went to the app in front. The macOS text also vouches for the
  // Accessibility grant, which macOS would otherwise drop the key without a word about.
  std::string posted_text() const {
    const std::string trust = platform_ == Platform::kMacOS ? " Accessibility trust confirmed." : "";
    const std::string window = browser_ ? window_choice_note(*browser_) : "";
    if (front_name_) return "Native key event posted to the frontmost app: " + *front_name_ + "." + trust + window;
    return "Native key event posted to the frontmost app." + trust + window;
  }

  // An unchanged slide after Right Arrow means the deck is at its end, or the key went astray.
  std::optional<Result<std::string>> safari_slide_change_check() {
    if (!slide_before_ || *slide_before_ == kUncheckableSlideId) return std::nullopt;
    system_.sleep_for(kBeforeSlideRecheck);
    if (slide_id(safari_front_document_url(system_)) != slide_before_) return std::nullopt;
    if (!safari_was_front_) {
      if (!system_.activate_application(bundle_id_) || !wait_for_frontmost_bundle_id(system_, bundle_id_) ||
          !post_key_code_to_target(system_, *target_, key_code_)) {
        return Err(protocol::kDesktopCommandFailed,
                   "Safari did not accept the presentation command after focus recovery.");
      }
      system_.sleep_for(kBeforeSlideRecheck);
      if (slide_id(safari_front_document_url(system_)) != slide_before_) return std::nullopt;
    }
    (void)safari_exit_google_slides_presentation(system_, safari_);
    return slideshow_ended("Google Slides presentation");
  }

  DesktopSystem& system_;
  SafariOwnership& safari_;
  std::string_view command_;
  std::uint16_t key_code_;
  std::uint64_t modifiers_;
  std::optional<bool> state_;

  const PresentationTarget* target_ = nullptr;
  std::string bundle_id_;
  bool trusted_ = false;
  Platform platform_ = Platform::kMacOS;
  bool scripted_ = true;
  std::optional<std::string> front_name_;
  std::optional<std::string> front_bundle_;
  bool safari_was_front_ = false;
  bool chrome_tab_focused_ = false;
  std::optional<std::string> slide_before_;
  std::optional<BrowserInFront> browser_;  // the browser window chosen, where windows are listed
};

}  // namespace

Result<std::string> dispatch_macos_key_code_with_flags(DesktopSystem& system, SafariOwnership& safari,
                                                       std::string_view command, std::uint16_t key_code,
                                                       std::string_view target_id, std::uint64_t modifiers,
                                                       std::optional<bool> black_screen_active) {
  return SlideFlow(system, safari, command, key_code, modifiers, black_screen_active).run(target_id);
}

}  // namespace cuevane::dispatch
