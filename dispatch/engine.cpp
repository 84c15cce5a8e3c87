/*
 * Takes one remote command from arrival to answer: it checks the input permission, wraps the
 * desktop in a time-bounded view, and hands the command to the start flow or the key flow. The
 * flows see only the wrapper, so its single time budget and its stop flag cover all they do.
 * Safari ownership and the own-window flag live in the engine's state and last from one dispatch
 * to the next. It also builds the target listing, straight from the unbounded system.
 */
#include "dispatch/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "dispatch/app_focus.h"
#include "dispatch/catalogue.h"
#include "dispatch/input_permission.h"
#include "dispatch/result_texts.h"
#include "dispatch/safari.h"
#include "dispatch/slide_flow.h"
#include "dispatch/start_flows.h"

namespace cuevane::dispatch {

struct DispatchEngine::State {
  SafariOwnership safari;
  // Atomic because the host may set it while a dispatch on another thread is reading it.
  std::atomic<bool> own_window_active{false};
};

namespace {
constexpr std::string_view kPingAnswer = "PING acknowledged; no keyboard event sent.";

// One dispatch's view of the desktop. Its script runs share one time budget (the bound of a single
// run), so the answer reaches the service before the service gives up on the watch command. Once a
// run has overstayed, nothing more is done: a key typed after the command was answered failed would
// move the slides behind the presenter's back. Where the desktop names no app in front, the host's
// word that its own window has the focus names Cuevane.
class BoundedDispatch final : public DesktopSystem {
 public:
  BoundedDispatch(DesktopSystem& inner, const std::atomic<bool>& own_window_active)
      : inner_(inner),
        own_window_active_(own_window_active),
        deadline_(std::chrono::steady_clock::now() + kScriptRunBound) {}

  bool overstayed() const { return overstayed_; }

  Platform platform() const override { return inner_.platform(); }
  using DesktopSystem::run_script;
  // Each run gets the smaller of its own bound and the time left: if 3200 ms of the 5000 have
  // gone, a run asking for 5000 gets 1800. The using-declaration above keeps the one-argument
  // overload visible, which this override would otherwise hide.
  ScriptResult run_script(const std::vector<std::string>& lines, std::chrono::milliseconds bound) override {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond left counts as none and the
    // script is not started.
    if (!overstayed_ && left.count() > 0) {
      ScriptResult result = inner_.run_script(lines, std::min(bound, left));
      if (!result.timed_out) return result;
    }
    // Set both when a run was stopped and when no time was left to start one, and never cleared.
    // Callers get the same timed-out result with empty output in either case.
    overstayed_ = true;
    ScriptResult stopped;
    stopped.started = true;
    stopped.timed_out = true;
    return stopped;
  }
  bool sees_app_windows() override { return inner_.sees_app_windows(); }
  std::optional<RunningApplication> running_application(const std::string& bundle_id) override {
    return inner_.running_application(bundle_id);
  }
  std::optional<std::string> frontmost_app_name() override { return or_own_app(inner_.frontmost_app_name()); }
  std::optional<std::string> frontmost_app_bundle_id() override { return inner_.frontmost_app_bundle_id(); }
  FrontmostApp frontmost_app() override {
    FrontmostApp front = inner_.frontmost_app();
    front.name = or_own_app(std::move(front.name));
    return front;
  }
  // From here on, whatever would change the desktop checks the flag first, while lookups still
  // pass through. A new override that acts on the desktop needs the same check.
  bool activate_application(const std::string& bundle_id) override {
    return !overstayed_ && inner_.activate_application(bundle_id);
  }
  std::vector<AppWindowInfo> application_windows(const std::string& bundle_id) override {
    return inner_.application_windows(bundle_id);
  }
  bool activate_window(std::uint64_t window) override { return !overstayed_ && inner_.activate_window(window); }
  bool app_shows_fullscreen_window(const std::string& bundle_id) override {
    return inner_.app_shows_fullscreen_window(bundle_id);
  }
  KeyPost post_key_pair_to_pid(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) override {
    return overstayed_ ? KeyPost::kNoEvents : inner_.post_key_pair_to_pid(pid, key_code, modifiers);
  }
  KeyPost post_key_pair_system_wide(std::uint16_t key_code, std::uint64_t modifiers) override {
    return overstayed_ ? KeyPost::kNoEvents : inner_.post_key_pair_system_wide(key_code, modifiers);
  }
  std::optional<bool> show_is_blank(const std::string& bundle_id) override { return inner_.show_is_blank(bundle_id); }
  ShowKeyResult post_key_pair_to_show(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) override {
    if (overstayed_) return {};
    return inner_.post_key_pair_to_show(pid, key_code, modifiers);
  }
  bool is_process_trusted() override { return inner_.is_process_trusted(); }
  std::optional<InputBlock> input_block() override { return inner_.input_block(); }
  bool request_process_trust() override { return inner_.request_process_trust(); }
  // Skipping the waits lets a flow that carries on after a timeout reach its end quickly.
  void sleep_for(std::chrono::milliseconds duration) override {
    if (!overstayed_) inner_.sleep_for(duration);
  }

 private:
  std::optional<std::string> or_own_app(std::optional<std::string> name) const {
    // Fills in only a missing name; one that the desktop does report wins over the host's flag.
    // The bundle id is left as the desktop gave it.
    if (!name && own_window_active_.load()) return std::string(kHostAppName);
    return name;
  }

  // Held by reference, so the wrapped system and the flag must outlive this object, which lives
  // for one dispatch.
  DesktopSystem& inner_;
  const std::atomic<bool>& own_window_active_;
  const std::chrono::steady_clock::time_point deadline_;
  bool overstayed_ = false;
};

Err script_timeout() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kScriptRunBound).count();
  return Err(protocol::kCommandTimeout, "A presentation script did not finish within " + std::to_string(seconds) +
                                            " s; Cuevane stopped it and sent nothing more. Try again.");
}

}  // namespace

DispatchEngine::DispatchEngine(DesktopSystem& system) : system_(system), state_(std::make_unique<State>()) {}
DispatchEngine::~DispatchEngine() = default;

Result<std::string> DispatchEngine::dispatch_slide_key_blocking(const std::string& command,
                                                                const std::optional<std::string>& target_id,
                                                                std::optional<bool> black_screen_active) {
  // Answered before the permission check, so a PING succeeds even where no keys may be posted.
  if (command == kPing) return std::string(kPingAnswer);
  // Checked before the command itself: macOS would drop our keys silently anyway.
  if (!system_.is_process_trusted()) {
    return Err(input_permission_required(system_.platform(), system_.input_block()));
  }
  // A view into the caller's string, valid for this call. Without a target id the command goes to
  // the focused window.
  const std::string_view target = target_id ? std::string_view(*target_id) : kFocusedWindowId;
  BoundedDispatch bounded(system_, state_->own_window_active);
  // Stands as the answer unless a branch below recognises the command.
  Result<std::string> result = unsupported_command(command);
  if (command == kStartPresentation) {
    result = dispatch_start_presentation(bounded, state_->safari, target);
  } else if (std::optional<std::uint16_t> key_code = slide_command_key_code(command)) {
    // No modifier is asked for here. The key comes from the command table: NEXT, for example,
    // arrives as key code 124.
    result = dispatch_macos_key_code_with_flags(bounded, state_->safari, command, *key_code, target, kModifierNone,
                                                black_screen_active);
  }
  // Checked last and overrides whatever the flow returned, even a success, because steps after the
  // timeout were refused without the flow necessarily noticing.
  if (bounded.overstayed()) return script_timeout();
  return result;
}

void DispatchEngine::set_own_window_active(bool active) { state_->own_window_active.store(active); }

nlohmann::json DispatchEngine::describe_input_permission() { return dispatch::describe_input_permission(system_); }

nlohmann::json DispatchEngine::list_presentation_targets() {
  const std::span<const PresentationTarget> targets = presentation_targets(system_);
  std::vector<std::string> running;
  for (const PresentationTarget& target : targets) {
    // Only targets with a bundle id are looked up; the focused window has none and the listing
    // marks it as running by itself.
    if (target.bundle_id && target_process_id(system_, target)) running.emplace_back(*target.bundle_id);
  }
  return list_presentation_targets_value(targets, running, system_.frontmost_app_bundle_id());
}

}  // namespace cuevane::dispatch
