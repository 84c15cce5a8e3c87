#include "dispatch/key_driven_apps.h"

#include <array>
#include <chrono>

#include "dispatch/app_focus.h"
#include "dispatch/result_texts.h"

namespace cuevane::dispatch {
namespace {

constexpr std::array<KeyDrivenApp, 3> kApps{{
    // F5 starts the show from the first slide; B blacks the screen; the show window closes on the
    // key after the "click to exit" screen that follows the last slide.
    {kImpressId, KeyChord{kKeyF5, kModifierNone, "F5"}, kKeyB, true},
    // F5 enters presentation mode (the document window goes full screen); B blacks it.
    {kEvinceId, KeyChord{kKeyF5, kModifierNone, "F5"}, kKeyB, false},
    // Ctrl+Shift+P opens the presentation window; B switches its black screen.
    {kOkularId, KeyChord{kKeyP, kModifierControlShift, "Ctrl+Shift+P"}, kKeyB, false},
}};

constexpr std::chrono::milliseconds kAfterRestoreKey{120};
// How long, after a step forward, the show window is watched for closing: long enough for the
// program to close it, short enough not to hold the watch's answer back noticeably.
constexpr int kEndChecks = 6;
constexpr std::chrono::milliseconds kEndCheckInterval{50};
constexpr std::string_view kTimerNote = "Presentation timer started on the watch.";

class KeyDrivenRun {
 public:
  KeyDrivenRun(DesktopSystem& system, const PresentationTarget& target, const KeyDrivenApp& app)
      : system_(system),
        target_(target),
        app_(app),
        name_(target.display_name),
        bundle_id_(target.bundle_id.value_or("")) {}

  Result<std::string> command(std::string_view command, std::optional<bool> black_screen_active) {
    const bool show = system_.app_shows_fullscreen_window(bundle_id_);
    if (!show) {
      if (command == kEndPresentation) return "No " + name_ + " slide show is running; nothing to end.";
      // A show that closes itself at the end has ended when a step forward finds none.
      if (command == kNextSlide && app_.show_closes_at_end) return ended();
      return Err(protocol::kSlideshowNotRunning, "Start the " + name_ + " slide show, then try again.");
    }
    std::optional<std::uint16_t> key = key_for(command);
    if (!key) return unsupported_command(command);
    if (auto failed = activate_and_wait(system_, target_)) return Err(std::move(*failed));
    const bool moves = command == kNextSlide || command == kPreviousSlide;
    if (moves && black_screen_active == false && app_.black_key) {
      if (auto failed = post(*app_.black_key, kModifierNone)) return Err(std::move(*failed));
      system_.sleep_for(kAfterRestoreKey);
    }
    if (auto failed = post(*key, kModifierNone)) return Err(std::move(*failed));
    if (command == kNextSlide && app_.show_closes_at_end && show_closed()) return ended();
    return name_ + " slideshow command sent: " + std::string(command_label(command)) + ".";
  }

  Result<std::string> start() {
    if (system_.app_shows_fullscreen_window(bundle_id_)) {
      if (auto failed = activate_and_wait(system_, target_)) return Err(std::move(*failed));
      return "Existing " + name_ + " slide show activated. " + std::string(kTimerNote);
    }
    if (!app_.start) return name_ + " cannot be started automatically; presentation timer started on the watch.";
    if (auto failed = activate_and_wait(system_, target_)) return Err(std::move(*failed));
    if (auto failed = post(app_.start->key_code, app_.start->modifiers)) return Err(std::move(*failed));
    return name_ + " slideshow start requested with " + std::string(app_.start->label) + ". " + std::string(kTimerNote);
  }

 private:
  std::optional<std::uint16_t> key_for(std::string_view command) const {
    if (command == kToggleBlackScreen) return app_.black_key;
    return slide_command_key_code(command);
  }

  std::optional<Error> post(std::uint16_t key_code, std::uint64_t modifiers) {
    std::optional<RunningApplication> app = system_.running_application(bundle_id_);
    if (!app) return not_running(name_);
    const KeyPost posted = system_.post_key_pair_to_pid(app->pid, key_code, modifiers);
    if (posted == KeyPost::kPosted) return std::nullopt;
    return key_post_error(system_, posted, target_);
  }

  bool show_closed() {
    for (int check = 0; check < kEndChecks; ++check) {
      system_.sleep_for(kEndCheckInterval);
      if (!system_.app_shows_fullscreen_window(bundle_id_)) return true;
    }
    return false;
  }

  Err ended() const { return slideshow_ended(name_ + " slide show"); }

  DesktopSystem& system_;
  const PresentationTarget& target_;
  const KeyDrivenApp& app_;
  const std::string name_;
  const std::string bundle_id_;
};

}  // namespace

const KeyDrivenApp* key_driven_app(std::string_view target_id) {
  for (const KeyDrivenApp& app : kApps) {
    if (app.target_id == target_id) return &app;
  }
  return nullptr;
}

Result<std::string> run_key_driven_command(DesktopSystem& system, const PresentationTarget& target,
                                           const KeyDrivenApp& app, std::string_view command,
                                           std::optional<bool> black_screen_active) {
  return KeyDrivenRun(system, target, app).command(command, black_screen_active);
}

Result<std::string> start_key_driven_app(DesktopSystem& system, const PresentationTarget& target,
                                         const KeyDrivenApp& app) {
  if (!system.running_application(std::string(target.bundle_id.value_or("")))) {
    return Err(not_running(target.display_name));
  }
  return KeyDrivenRun(system, target, app).start();
}

}  // namespace cuevane::dispatch
