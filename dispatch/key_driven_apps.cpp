#include "dispatch/key_driven_apps.h"

#include <array>
#include <chrono>

#include "dispatch/app_focus.h"
#include "dispatch/result_texts.h"

namespace cuevane::dispatch {
namespace {

constexpr std::array<KeyDrivenApp, 3> kApps{{
    // F5 starts the show from the first slide; B blacks the screen, and any key then only lifts
    // the black; the show window closes on the key after the "click to exit" screen that follows
    // the last slide.
    {kImpressId, KeyChord{kKeyF5, kModifierNone, "F5"}, kKeyB, true, ShowEnd::kWindowCloses},
    // F5 enters presentation mode (the document window goes full screen); B blacks it, and a move
    // key lifts the black and moves; after the last page an "End of presentation" screen stays.
    {kEvinceId, KeyChord{kKeyF5, kModifierNone, "F5"}, kKeyB, false, ShowEnd::kEndScreenTakesNoKey},
    // Ctrl+Shift+P opens the presentation window; B switches its black screen, behind which the
    // pages still move.
    {kOkularId, KeyChord{kKeyP, kModifierControlShift, "Ctrl+Shift+P"}, kKeyB, true, ShowEnd::kUntold},
}};

constexpr std::chrono::milliseconds kAfterRestoreKey{120};
// Where the desktop cannot report how a show took a step forward: how long the show window is
// watched for closing, long enough for the program to close it.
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
      return Err(protocol::kSlideshowNotRunning, "Start the " + name_ + " slide show, then try again.");
    }
    std::optional<std::uint16_t> key = key_for(command);
    if (!key) return unsupported_command(command);
    if (auto failed = activate_and_wait(system_, target_)) return Err(std::move(*failed));
    if (command == kNextSlide || command == kPreviousSlide) return move(command, *key, black_screen_active);
    if (auto failed = post(*key, kModifierNone)) return Err(std::move(*failed));
    return sent(command);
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

  // A key to the show, and what the show did with it.
  Result<ShowKeyResult> post_to_show(std::uint16_t key_code) {
    std::optional<RunningApplication> app = system_.running_application(bundle_id_);
    if (!app) return Err(not_running(name_));
    ShowKeyResult result = system_.post_key_pair_to_show(app->pid, key_code, kModifierNone);
    if (result.posted != KeyPost::kPosted) return Err(key_post_error(system_, result.posted, target_));
    return result;
  }

  // A step that must show another slide whatever the screen showed before: a black screen that
  // would swallow the step is lifted first, and a step forward that ended the show says so.
  Result<std::string> move(std::string_view command, std::uint16_t key_code, std::optional<bool> black_screen_active) {
    if (app_.black_hides_moves && app_.black_key && screen_is_black(black_screen_active)) {
      Result<ShowKeyResult> lifted = post_to_show(*app_.black_key);
      if (!lifted) return Err(lifted.error());
      if (!lifted->watched) system_.sleep_for(kAfterRestoreKey);
    }
    Result<ShowKeyResult> moved = post_to_show(key_code);
    if (!moved) return Err(moved.error());
    if (moved->closed) return ended();
    if (command == kNextSlide && stepped_past_the_end(*moved)) return ended();
    return sent(command);
  }

  // As the show looks; the page's belief only where the desktop cannot show it.
  bool screen_is_black(std::optional<bool> black_screen_active) {
    if (std::optional<bool> blank = system_.show_is_blank(bundle_id_)) return *blank;
    return black_screen_active == false;
  }

  bool stepped_past_the_end(const ShowKeyResult& step) {
    switch (app_.end) {
      case ShowEnd::kWindowCloses:
        return step.watched ? step.closed : show_closed();
      case ShowEnd::kEndScreenTakesNoKey:
        return step.watched && step.ignored;
      case ShowEnd::kUntold:
        break;
    }
    return false;
  }

  bool show_closed() {
    for (int check = 0; check < kEndChecks; ++check) {
      system_.sleep_for(kEndCheckInterval);
      if (!system_.app_shows_fullscreen_window(bundle_id_)) return true;
    }
    return false;
  }

  std::string sent(std::string_view command) const {
    return name_ + " slideshow command sent: " + std::string(command_label(command)) + ".";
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
