#include "dispatch/x11/x11_desktop_system.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "dispatch/linux_desktop/app_identity.h"
#include "dispatch/linux_desktop/key_map.h"
#include "dispatch/linux_desktop/session.h"
#include "dispatch/osascript.h"
#include "dispatch/x11/show_watch.h"
#include "dispatch/x11/x_connection.h"

namespace cuevane::dispatch::x11 {
namespace {

using linux_desktop::AppIdentity;
using linux_desktop::identify_app;
using linux_desktop::keysym_for_mac_key_code;
using linux_desktop::KeySymValue;
using linux_desktop::modifier_keysyms;
using linux_desktop::window_matches_bundle_id;

struct AppWindow {
  WindowId window;
  std::int32_t pid;
  WindowFacts facts;
};

// Application windows that carry a pid, in the manager's stacking order (bottom-most first).
std::vector<AppWindow> app_windows(XConnection& x) {
  std::vector<AppWindow> windows;
  const std::vector<WindowId> clients = x.client_windows();
  std::vector<WindowInfo> infos = x.window_infos(clients);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (infos[i].pid) windows.push_back({clients[i], *infos[i].pid, std::move(infos[i].facts)});
  }
  return windows;
}

// The window to bring forward among those `fits` accepts: a full-screen one (the running slide
// show) wins, then the top-most one of a known presentation app (one office process shows Writer
// and Impress windows alike), then the top-most.
template <typename Fits>
std::optional<WindowId> best_window(const std::vector<AppWindow>& windows, Fits fits) {
  std::optional<WindowId> topmost;
  std::optional<WindowId> topmost_known;
  for (const AppWindow& candidate : windows) {
    if (!fits(candidate)) continue;
    if (candidate.facts.fullscreen) return candidate.window;
    topmost = candidate.window;
    if (identify_app(candidate.facts).bundle_id) topmost_known = candidate.window;
  }
  return topmost_known ? topmost_known : topmost;
}

std::optional<WindowId> best_window_of_pid(const std::vector<AppWindow>& windows, std::int32_t pid) {
  return best_window(windows, [&](const AppWindow& candidate) { return candidate.pid == pid; });
}

std::optional<RunningApplication> first_app_with_bundle_id(const std::vector<AppWindow>& windows,
                                                           const std::string& bundle_id) {
  for (const AppWindow& candidate : windows) {
    if (window_matches_bundle_id(candidate.facts, bundle_id)) {
      return RunningApplication{candidate.pid, identify_app(candidate.facts).name.value_or("")};
    }
  }
  return std::nullopt;
}

std::optional<AppIdentity> frontmost_identity() {
  auto x = XConnection::open();
  if (!x) return std::nullopt;
  auto facts = x->active_window_facts();
  if (!facts) return std::nullopt;
  return identify_app(*facts);
}

struct KeyPair {
  KeySymValue key;
  std::vector<KeySymValue> modifiers;
};

KeyPost posted(bool sent) { return sent ? KeyPost::kPosted : KeyPost::kNoEvents; }

std::optional<KeyPair> key_pair_for(std::uint16_t key_code, std::uint64_t modifiers) {
  auto keysym = keysym_for_mac_key_code(key_code);
  if (!keysym) return std::nullopt;
  return KeyPair{*keysym, modifier_keysyms(modifiers)};
}

}  // namespace

ScriptResult X11DesktopSystem::run_script(const std::vector<std::string>& lines, std::chrono::milliseconds bound) {
  return run_osascript(lines, bound);
}

std::optional<RunningApplication> X11DesktopSystem::running_application(const std::string& bundle_id) {
  auto x = XConnection::open();
  if (!x) return std::nullopt;
  // The manager's plain client list is in mapping order, so "first" means the oldest app, which
  // stays stable while windows are raised and lowered.
  std::vector<AppWindow> windows = app_windows(*x);
  return first_app_with_bundle_id(windows, bundle_id);
}

std::optional<std::string> X11DesktopSystem::frontmost_app_name() {
  auto identity = frontmost_identity();
  return identity ? identity->name : std::nullopt;
}

std::optional<std::string> X11DesktopSystem::frontmost_app_bundle_id() {
  auto identity = frontmost_identity();
  return identity ? identity->bundle_id : std::nullopt;
}

FrontmostApp X11DesktopSystem::frontmost_app() {
  auto identity = frontmost_identity();
  if (!identity) return {};
  return {std::move(identity->name), std::move(identity->bundle_id)};
}

bool X11DesktopSystem::activate_application(const std::string& bundle_id) {
  auto x = XConnection::open();
  if (!x) return false;
  std::vector<AppWindow> windows = app_windows(*x);
  auto window = best_window(
      windows, [&](const AppWindow& candidate) { return window_matches_bundle_id(candidate.facts, bundle_id); });
  // The engine polls for the result itself, as it does after activateWithOptions:.
  return window && x->request_activation(*window);
}

std::vector<AppWindowInfo> X11DesktopSystem::application_windows(const std::string& bundle_id) {
  std::vector<AppWindowInfo> found;
  auto x = XConnection::open();
  if (!x) return found;
  const std::optional<WindowId> active = x->active_window();
  for (AppWindow& candidate : app_windows(*x)) {
    if (!window_matches_bundle_id(candidate.facts, bundle_id)) continue;
    found.push_back(
        {candidate.window, std::move(candidate.facts.title), candidate.facts.fullscreen, active == candidate.window});
  }
  return found;
}

bool X11DesktopSystem::activate_window(std::uint64_t window) {
  auto x = XConnection::open();
  return x && x->request_activation(window) && x->wait_until_active(window, kFocusWait);
}

bool X11DesktopSystem::app_shows_fullscreen_window(const std::string& bundle_id) {
  auto x = XConnection::open();
  if (!x) return false;
  for (const AppWindow& candidate : app_windows(*x)) {
    if (candidate.facts.fullscreen && window_matches_bundle_id(candidate.facts, bundle_id)) return true;
  }
  return false;
}

KeyPost X11DesktopSystem::post_key_pair_to_pid(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) {
  auto keys = key_pair_for(key_code, modifiers);
  if (!keys) return KeyPost::kNoEvents;
  auto x = XConnection::open();
  if (!x || !x->has_xtest()) return KeyPost::kNoEvents;
  std::vector<AppWindow> windows = app_windows(*x);
  auto target = best_window_of_pid(windows, pid);
  if (!target) return KeyPost::kNoEvents;

  const std::optional<WindowId> previous = x->active_window();
  if (previous) {
    auto previous_pid = x->window_pid(*previous);
    if (previous_pid == pid) return posted(x->post_key_pair(keys->key, keys->modifiers));
  }
  // Typing while another window has focus would hand the keys to that window instead: post only
  // once the target is really active.
  if (!x->request_activation(*target) || !x->wait_until_active(*target, kFocusWait)) return KeyPost::kNotActivated;
  const bool sent = x->post_key_pair(keys->key, keys->modifiers);
  if (previous && *previous != *target) {
    // Wait for the hand-back too, so a system-wide key sent right after goes where the user left it.
    if (x->request_activation(*previous)) x->wait_until_active(*previous, kFocusWait);
  }
  return posted(sent);
}

std::optional<bool> X11DesktopSystem::show_is_blank(const std::string& bundle_id) {
  auto x = XConnection::open();
  if (!x) return std::nullopt;
  for (const AppWindow& candidate : app_windows(*x)) {
    if (!candidate.facts.fullscreen || !window_matches_bundle_id(candidate.facts, bundle_id)) continue;
    if (raised_lately(candidate.window)) {
      ShowWatch watch(*x, candidate.window);
      watch.settle();  // the pixels must be the show's own, not what covered it
    }
    return window_looks_blank(*x, candidate.window);
  }
  return std::nullopt;
}

ShowKeyResult X11DesktopSystem::post_key_pair_to_show(std::int32_t pid, std::uint16_t key_code,
                                                      std::uint64_t modifiers) {
  ShowKeyResult result;
  auto keys = key_pair_for(key_code, modifiers);
  auto x = XConnection::open();
  if (!keys || !x || !x->has_xtest()) return result;
  std::vector<AppWindow> windows = app_windows(*x);
  auto show = std::find_if(windows.rbegin(), windows.rend(), [&](const AppWindow& candidate) {
    return candidate.pid == pid && candidate.facts.fullscreen;
  });
  if (show == windows.rend()) {
    x.reset();
    result.posted = post_key_pair_to_pid(pid, key_code, modifiers);
    return result;
  }
  if (x->active_window() != show->window &&
      (!x->request_activation(show->window) || !x->wait_until_active(show->window, kFocusWait))) {
    result.posted = KeyPost::kNotActivated;
    return result;
  }
  ShowWatch watch(*x, show->window);
  if (raised_lately(show->window)) watch.settle();
  watch.mark();
  result.posted = posted(x->post_key_pair(keys->key, keys->modifiers));
  if (result.posted != KeyPost::kPosted || !watch.watching()) return result;
  const ShowReaction reaction = watch.wait(kShowWatch);
  result.watched = true;
  result.redrawn = reaction.redrawn;
  result.closed = reaction.closed;
  result.ignored = reaction.ignored;
  return result;
}

KeyPost X11DesktopSystem::post_key_pair_system_wide(std::uint16_t key_code, std::uint64_t modifiers) {
  auto keys = key_pair_for(key_code, modifiers);
  if (!keys) return KeyPost::kNoEvents;
  auto x = XConnection::open();
  if (!x) return KeyPost::kNoEvents;
  if (!x->active_window()) return KeyPost::kNoFocusedWindow;
  return posted(x->post_key_pair(keys->key, keys->modifiers));
}

bool X11DesktopSystem::is_process_trusted() { return !input_block(); }

std::optional<InputBlock> X11DesktopSystem::input_block() {
  // First: XWayland offers a display with XTEST, whose keys still never reach Wayland apps.
  if (linux_desktop::is_wayland_session()) return InputBlock::kWayland;
  auto x = XConnection::open();
  if (!x) return InputBlock::kNoDisplay;
  if (!x->has_xtest()) return InputBlock::kNoXTest;
  return std::nullopt;
}

bool X11DesktopSystem::request_process_trust() { return is_process_trusted(); }

void X11DesktopSystem::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace cuevane::dispatch::x11
