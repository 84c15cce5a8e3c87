// WaylandDesktopSystem: the DesktopSystem of a Linux Wayland session.
//
// Keys go through a KeyboardChannel (the remote-desktop portal, or the virtual-keyboard protocol);
// without one every key is refused with kNoWaylandKeyboard. Apps are found by the compositor's
// window list where it offers one (Sway's IPC), with the same mapping table as on X11; where it
// offers none, no app can be seen or brought forward, so only the focused window can be driven
// (sees_app_windows() says so, and the engine then lists nothing else).
#pragma once

#include <chrono>
#include <memory>

#include "dispatch/desktop_system.h"
#include "dispatch/wayland/compositor_windows.h"
#include "dispatch/wayland/keyboard_channel.h"

namespace cuevane::dispatch::wayland {

class WaylandDesktopSystem final : public DesktopSystem {
 public:
  // How long a post to a background process waits for its window, and then for the previous
  // window, to take the focus.
  static constexpr std::chrono::milliseconds kFocusWait{1500};

  // Either may be null: no way to type, no window list. `focus_wait` bounds each wait for a focus
  // change.
  WaylandDesktopSystem(std::unique_ptr<KeyboardChannel> keyboard, std::unique_ptr<CompositorWindows> windows,
                       std::chrono::milliseconds focus_wait = kFocusWait);

  Platform platform() const override { return Platform::kLinux; }
  using DesktopSystem::run_script;
  ScriptResult run_script(const std::vector<std::string>& lines, std::chrono::milliseconds bound) override;
  bool sees_app_windows() override { return windows_ != nullptr; }
  std::optional<RunningApplication> running_application(const std::string& bundle_id) override;
  std::optional<std::string> frontmost_app_name() override;
  std::optional<std::string> frontmost_app_bundle_id() override;
  FrontmostApp frontmost_app() override;
  // Focuses the app's best window: its full-screen one (a running slide show) if it has one, else
  // the one it last had in focus.
  bool activate_application(const std::string& bundle_id) override;
  // The app's windows from the compositor's list, the one focused last at the end.
  std::vector<AppWindowInfo> application_windows(const std::string& bundle_id) override;
  bool activate_window(std::uint64_t window) override;
  bool app_shows_fullscreen_window(const std::string& bundle_id) override;
  // Keys reach the focused window only, so a background pid's window is focused first, typed
  // into, and the previous window gets the focus back; kNotActivated when it did not take it.
  KeyPost post_key_pair_to_pid(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) override;
  // kNoFocusedWindow when the window list shows no focused window.
  KeyPost post_key_pair_system_wide(std::uint16_t key_code, std::uint64_t modifiers) override;
  bool is_process_trusted() override;
  // The channel's cause, or kNoWaylandKeyboard without a channel.
  std::optional<InputBlock> input_block() override;
  // Asks the channel for the right to type (the portal's dialog), without waiting for the answer.
  bool request_process_trust() override;
  void sleep_for(std::chrono::milliseconds duration) override;

 private:
  KeyPost send(std::uint16_t key_code, std::uint64_t modifiers);
  bool wait_for_focus(std::int64_t window_id);

  std::unique_ptr<KeyboardChannel> keyboard_;
  std::unique_ptr<CompositorWindows> windows_;
  std::chrono::milliseconds focus_wait_;
};

// The backend of this session: the first keyboard channel the desktop offers and Sway's window
// list where Sway runs.
std::unique_ptr<DesktopSystem> make_wayland_desktop_system();

}  // namespace cuevane::dispatch::wayland
