/*
 * Answers questions about applications from the compositor's window list and types through a
 * keyboard channel. A query takes a fresh list from windows_, picks entries by focus, pid or
 * bundle id, and works on pointers into that list, which must stay alive meanwhile. A key post
 * first checks that the key code has a keysym, then deals with the focus, and goes out through
 * send(). Either collaborator may be null: methods test for it themselves, except
 * wait_for_focus(), which relies on its callers having done so.
 */
#include "dispatch/wayland/wayland_desktop_system.h"

#include <algorithm>
#include <thread>

#include "dispatch/linux_desktop/key_map.h"
#include "dispatch/osascript.h"
#include "dispatch/wayland/keyboard_channels.h"
#include "dispatch/wayland/sway_ipc.h"

namespace cuevane::dispatch::wayland {
namespace {

using linux_desktop::identify_app;
using linux_desktop::window_matches_bundle_id;
using Windows = std::vector<CompositorWindow>;

// The pause between two looks at the window list; it also sets how far a wait may overrun its
// deadline.
constexpr std::chrono::milliseconds kFocusPoll{20};

// The window to focus among those `fits` accepts: a full-screen one (the running slide show) wins,
// then the one of a known presentation app focused last (one office process shows Writer and
// Impress windows alike), then the one focused last.
template <typename Fits>
const CompositorWindow* best_window(const Windows& windows, Fits fits) {
  // Both candidates point into `windows`, so the result is good only as long as the caller keeps
  // that vector. A lower focus_rank means focused more recently.
  const CompositorWindow* recent = nullptr;
  const CompositorWindow* recent_known = nullptr;
  const auto more_recent = [](const CompositorWindow& window, const CompositorWindow* than) {
    return than == nullptr || window.focus_rank < than->focus_rank;
  };
  for (const CompositorWindow& window : windows) {
    if (!fits(window)) continue;
    // The first full-screen match in list order ends the search, whatever its rank.
    if (window.facts.fullscreen) return &window;
    if (more_recent(window, recent)) recent = &window;
    // An unknown window of rank 0 sets `recent`, but a known app's window of rank 2 sets
    // `recent_known` and is the one returned.
    if (identify_app(window.facts).bundle_id && more_recent(window, recent_known)) recent_known = &window;
  }
  return recent_known != nullptr ? recent_known : recent;
}

// Null when no window has the focus; otherwise a pointer into `windows`.
const CompositorWindow* focused_window(const Windows& windows) {
  auto found = std::find_if(windows.begin(), windows.end(), [](const CompositorWindow& w) { return w.focused; });
  return found == windows.end() ? nullptr : &*found;
}

// Lets the key posts refuse an untypable key before they move the focus.
bool maps_to_keysym(std::uint16_t key_code) { return linux_desktop::keysym_for_mac_key_code(key_code).has_value(); }

}  // namespace

WaylandDesktopSystem::WaylandDesktopSystem(std::unique_ptr<KeyboardChannel> keyboard,
                                           std::unique_ptr<CompositorWindows> windows,
                                           std::chrono::milliseconds focus_wait)
    : keyboard_(std::move(keyboard)), windows_(std::move(windows)), focus_wait_(focus_wait) {}

ScriptResult WaylandDesktopSystem::run_script(const std::vector<std::string>& lines, std::chrono::milliseconds bound) {
  return run_osascript(lines, bound);
}

std::optional<RunningApplication> WaylandDesktopSystem::running_application(const std::string& bundle_id) {
  if (!windows_) return std::nullopt;
  std::optional<Windows> windows = windows_->windows();
  // A list that cannot be read gives the same answer as an app that is not running.
  if (!windows) return std::nullopt;
  // Oldest first, so the answer stays the same while windows take and lose the focus.
  for (const CompositorWindow& window : *windows) {
    // A window without a positive pid is passed over, as the caller could not address its process.
    if (window.pid > 0 && window_matches_bundle_id(window.facts, bundle_id)) {
      return RunningApplication{window.pid, identify_app(window.facts).name.value_or("")};
    }
  }
  return std::nullopt;
}

std::optional<std::string> WaylandDesktopSystem::frontmost_app_name() { return frontmost_app().name; }

std::optional<std::string> WaylandDesktopSystem::frontmost_app_bundle_id() { return frontmost_app().bundle_id; }

// Name and bundle id come from one list, so they describe the same window. The two single getters
// each read a list of their own, and the focus may move between them.
FrontmostApp WaylandDesktopSystem::frontmost_app() {
  if (!windows_) return {};
  std::optional<Windows> windows = windows_->windows();
  const CompositorWindow* focused = windows ? focused_window(*windows) : nullptr;
  if (focused == nullptr) return {};
  linux_desktop::AppIdentity identity = identify_app(focused->facts);
  return {std::move(identity.name), std::move(identity.bundle_id)};
}

bool WaylandDesktopSystem::activate_application(const std::string& bundle_id) {
  if (!windows_) return false;
  std::optional<Windows> windows = windows_->windows();
  if (!windows) return false;
  const CompositorWindow* window =
      best_window(*windows, [&](const CompositorWindow& w) { return window_matches_bundle_id(w.facts, bundle_id); });
  // The engine polls for the result itself, as it does after activateWithOptions:.
  return window != nullptr && windows_->focus(window->id);
}

std::vector<AppWindowInfo> WaylandDesktopSystem::application_windows(const std::string& bundle_id) {
  std::vector<AppWindowInfo> found;
  std::optional<Windows> windows = windows_ ? windows_->windows() : std::nullopt;
  if (!windows) return found;
  std::vector<const CompositorWindow*> own;
  for (const CompositorWindow& window : *windows) {
    if (window_matches_bundle_id(window.facts, bundle_id)) own.push_back(&window);
  }
  // Descending rank puts the latest focused window last: ranks 0, 3, 1 come out as 3, 1, 0. The
  // stable sort keeps windows of equal rank in the compositor's order.
  std::stable_sort(own.begin(), own.end(),
                   [](const CompositorWindow* a, const CompositorWindow* b) { return a->focus_rank > b->focus_rank; });
  for (const CompositorWindow* window : own) {
    // The id goes out unsigned; activate_window() casts it back to the signed id the compositor
    // list uses.
    found.push_back(AppWindowInfo{static_cast<std::uint64_t>(window->id), window->facts.title, window->facts.fullscreen,
                                  window->focused});
  }
  return found;
}

// Unlike activate_application(), this returns true only once the list shows the window focused, so
// it can block for about focus_wait_.
bool WaylandDesktopSystem::activate_window(std::uint64_t window) {
  const auto id = static_cast<std::int64_t>(window);
  return windows_ && windows_->focus(id) && wait_for_focus(id);
}

bool WaylandDesktopSystem::app_shows_fullscreen_window(const std::string& bundle_id) {
  if (!windows_) return false;
  std::optional<Windows> windows = windows_->windows();
  if (!windows) return false;
  return std::any_of(windows->begin(), windows->end(), [&](const CompositorWindow& w) {
    return w.facts.fullscreen && window_matches_bundle_id(w.facts, bundle_id);
  });
}

// The key code, the window list and the target are checked before the focus moves, so a failure
// there leaves the desktop as it was.
KeyPost WaylandDesktopSystem::post_key_pair_to_pid(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) {
  if (!windows_ || !maps_to_keysym(key_code)) return KeyPost::kNoEvents;
  std::optional<Windows> windows = windows_->windows();
  if (!windows) return KeyPost::kNoEvents;
  const CompositorWindow* target = best_window(*windows, [&](const CompositorWindow& w) { return w.pid == pid; });
  if (target == nullptr) return KeyPost::kNoEvents;
  const CompositorWindow* previous = focused_window(*windows);
  // With the focus already in this process the key goes to its focused window, even where
  // best_window() chose another one.
  if (previous != nullptr && previous->pid == pid) return send(key_code, modifiers);
  // Keys go to the focused window, whoever it is: type only once the target really has the focus.
  if (!windows_->focus(target->id) || !wait_for_focus(target->id)) return KeyPost::kNotActivated;
  // The result is kept before the focus goes back, so a failed return of the focus does not change
  // what the caller learns about the key.
  const KeyPost sent = send(key_code, modifiers);
  // The channel returns once the compositor has delivered the keys, so the focus can go back.
  if (previous != nullptr && windows_->focus(previous->id)) wait_for_focus(previous->id);
  return sent;
}

KeyPost WaylandDesktopSystem::post_key_pair_system_wide(std::uint16_t key_code, std::uint64_t modifiers) {
  if (!maps_to_keysym(key_code)) return KeyPost::kNoEvents;
  // Only a list that was read and shows no focused window refuses the key. Without a list, or when
  // reading it fails, the key is sent to whatever has the focus.
  if (windows_) {
    std::optional<Windows> windows = windows_->windows();
    if (windows && focused_window(*windows) == nullptr) return KeyPost::kNoFocusedWindow;
  }
  return send(key_code, modifiers);
}

bool WaylandDesktopSystem::is_process_trusted() { return !input_block(); }

std::optional<InputBlock> WaylandDesktopSystem::input_block() {
  if (!keyboard_) return InputBlock::kNoWaylandKeyboard;
  return keyboard_->block();
}

// The state is read straight after the request, so consent given later shows only in a later call.
bool WaylandDesktopSystem::request_process_trust() {
  if (keyboard_) keyboard_->request();
  return is_process_trusted();
}

void WaylandDesktopSystem::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

KeyPost WaylandDesktopSystem::send(std::uint16_t key_code, std::uint64_t modifiers) {
  std::optional<linux_desktop::KeySymValue> keysym = linux_desktop::keysym_for_mac_key_code(key_code);
  // A missing channel ends in kNoEvents here; input_block() is what names the cause.
  if (!keysym || !keyboard_) return KeyPost::kNoEvents;
  return keyboard_->send_keysym(static_cast<Keysym>(*keysym), modifiers);
}

// Needs a non-null windows_. The list is read before the deadline is tested, so even a zero
// focus_wait_ gets one look. A failed read counts as not focused yet and is tried again. At 1500
// ms and a 20 ms pause there are at most about 75 looks.
bool WaylandDesktopSystem::wait_for_focus(std::int64_t window_id) {
  const auto deadline = std::chrono::steady_clock::now() + focus_wait_;
  for (;;) {
    std::optional<Windows> windows = windows_->windows();
    const CompositorWindow* focused = windows ? focused_window(*windows) : nullptr;
    if (focused != nullptr && focused->id == window_id) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kFocusPoll);
  }
}

std::unique_ptr<DesktopSystem> make_wayland_desktop_system() {
  const std::vector<KeyboardChannelFactory> factories = keyboard_channel_factories();
  return std::make_unique<WaylandDesktopSystem>(choose_keyboard_channel(factories), make_sway_windows());
}

}  // namespace cuevane::dispatch::wayland
