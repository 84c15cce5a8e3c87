// X11DesktopSystem: the DesktopSystem of a Linux X11 session (Xlib + XTest + EWMH).
//
// Apps are found by their top-level windows (the mapping table of app_identity), the front-most
// app is the active window's, keys are XTest events. Every call has a display connection to
// itself for its duration (taken from a small cache), so concurrent dispatch threads never share
// Xlib state. Without a display every lookup answers none or false.
#pragma once

#include <chrono>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch::x11 {

class X11DesktopSystem final : public DesktopSystem {
 public:
  // How long a post to a background process waits for its window, and then for the previous
  // window, to become active. Generous: a loaded machine's manager can take a while.
  static constexpr std::chrono::milliseconds kFocusWait{1500};
  // How long a show window is watched for how it took a key when it says nothing sooner.
  static constexpr std::chrono::milliseconds kShowWatch{1000};

  Platform platform() const override { return Platform::kLinux; }
  using DesktopSystem::run_script;
  ScriptResult run_script(const std::vector<std::string>& lines, std::chrono::milliseconds bound) override;
  std::optional<RunningApplication> running_application(const std::string& bundle_id) override;
  std::optional<std::string> frontmost_app_name() override;
  std::optional<std::string> frontmost_app_bundle_id() override;
  FrontmostApp frontmost_app() override;
  // Brings the app's best window forward: its full-screen window (a running slide show) if it has
  // one, else its top-most.
  bool activate_application(const std::string& bundle_id) override;
  // In the manager's stacking order: the window raised last, which the manager raises on
  // activation, at the end.
  std::vector<AppWindowInfo> application_windows(const std::string& bundle_id) override;
  bool activate_window(std::uint64_t window) override;
  bool app_shows_fullscreen_window(const std::string& bundle_id) override;
  // X has no per-process key delivery that Chromium or LibreOffice honour (they drop
  // XSendEvent input while unfocused), so a background pid is activated, typed into with XTest
  // and the previous window gets focus back; kNotActivated when it did not become active in time.
  KeyPost post_key_pair_to_pid(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) override;
  // Read off the app's full-screen window: its pixels, and the DAMAGE, structure and property
  // events the server reports around the key (see show_watch.h).
  std::optional<bool> show_is_blank(const std::string& bundle_id) override;
  // The show window is activated when it is not active, and stays in front after the key.
  ShowKeyResult post_key_pair_to_show(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) override;
  // kNoFocusedWindow when no window is active: XTest keys would reach nobody.
  KeyPost post_key_pair_system_wide(std::uint16_t key_code, std::uint64_t modifiers) override;
  // The X11 counterpart of the Accessibility grant: a display, the XTEST extension, and not a
  // Wayland session (where XTest reaches only X clients, so input would be silently lost).
  bool is_process_trusted() override;
  std::optional<InputBlock> input_block() override;
  // Linux has no prompt to show; the answer is the same as is_process_trusted.
  bool request_process_trust() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace cuevane::dispatch::x11
