// Helpers for tests that run on a private headless Sway (tests/support/sway-session): the Wayland
// key recorder, and independent views of the compositor through swaymsg and grim, so the backend
// is not checked with its own code. Child processes, temporary folders and waits come from the
// X11 test support, which needs no X server for them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui_fixture.h"

namespace cuevane::dispatch::wayland::testing {

using namespace std::chrono_literals;
using x11::testing::ChildProcess;
using x11::testing::shell_output;
using x11::testing::TempDir;
using x11::testing::wait_until;

// One application window as swaymsg shows it.
struct SwayView {
  std::int64_t id = 0;
  pid_t pid = 0;
  std::string app_id;
  std::string title;
  bool focused = false;
  bool fullscreen = false;
};

// Every application window of the compositor, in tree order.
std::vector<SwayView> sway_views();
std::optional<SwayView> view_of_pid(pid_t pid);
std::optional<SwayView> focused_view();
// Runs one Sway command (e.g. "[con_id=4] focus"); true when Sway says it succeeded.
bool sway_command(const std::string& command);
// Focuses the window and waits until it has the focus.
bool focus_view(std::int64_t id);

// The Wayland key recorder (tests/support/wayland_key_recorder.py) as an application with this
// app id; its window is up and focused when the constructor returns.
class WaylandRecorder {
 public:
  WaylandRecorder(const std::string& app_id, const std::string& title);
  pid_t pid() const { return process_.pid(); }
  std::int64_t view() const { return view_; }
  // Logged key lines (without "ready").
  std::vector<std::string> keys() const;
  // Waits (at most `bound`) until at least `count` key lines arrived, then a little longer to
  // catch extras.
  std::vector<std::string> wait_for_keys(std::size_t count, std::chrono::milliseconds bound = 10s) const;

 private:
  std::vector<std::string> lines() const;

  TempDir dir_;
  std::string log_;
  ChildProcess process_;
  std::int64_t view_ = 0;
};

// The colour of one pixel of the output, as a screenshot (grim) shows it: "red", "lime", "blue",
// "black", "white", or "#rrggbb".
std::string screen_colour(int x, int y);
// Waits (at most `bound`) until the middle of the output shows `colour`.
bool screen_shows(const std::string& colour, std::chrono::milliseconds bound = 20s);

}  // namespace cuevane::dispatch::wayland::testing
