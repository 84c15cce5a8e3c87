// How a slide show's full-screen window takes a key, as the X server reports it: the DAMAGE
// extension tells what the program draws, structure events tell the window closing, property
// changes tell it leaving full screen and the program noting the key as the user's
// (_NET_WM_USER_TIME, which GTK programs set on every key press). No waiting on a fixed clock: the
// answer comes with the first event that settles it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "dispatch/x11/x_connection.h"

namespace cuevane::dispatch::x11 {

struct ShowReaction {
  bool redrawn = false;  // a good part of the window was drawn anew
  bool closed = false;   // the window was unmapped or destroyed, or left full screen
  bool ignored = false;  // the program noted the key as the user's and drew nothing for it
};

class ShowWatch {
 public:
  // Starts watching the window; the caller's connection serves the watch until it is destroyed.
  ShowWatch(XConnection& x, WindowId window);
  ~ShowWatch();
  ShowWatch(const ShowWatch&) = delete;
  ShowWatch& operator=(const ShowWatch&) = delete;

  // False without the DAMAGE extension: nothing can be told.
  bool watching() const { return damage_ != 0; }

  // A window raised a moment ago repaints what was covered: wait until it has drawn nothing for
  // a short while (bounded), so that drawing is not taken for the key's.
  void settle();

  // From here on, what the window does is the key's doing.
  void mark();

  // Waits for the first event that tells how the key was taken, at most `bound`.
  ShowReaction wait(std::chrono::milliseconds bound);

 private:
  // Reads every event queued so far and notes what it tells. Holds the extension lock.
  void take_events();
  bool still_fullscreen();

  XConnection& x_;
  const WindowId window_;
  std::optional<WindowId> user_time_window_;
  unsigned long damage_ = 0;
  int damage_event_ = 0;
  std::uint64_t redraw_threshold_ = 1;  // pixels drawn that count as the window drawn anew
  std::uint64_t drawn_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drawn_;
  std::optional<std::chrono::steady_clock::time_point> key_noted_;
  bool closed_ = false;
};

// Whether this process raised the window over others lately (see ShowWatch::settle).
bool raised_lately(WindowId window);

// Whether the window shows nothing but one plain black or white (a blanked slide show), read from
// rows spread over it and densely along its top, where end screens write their line of text. None
// when it cannot be read.
std::optional<bool> window_looks_blank(XConnection& x, WindowId window);

}  // namespace cuevane::dispatch::x11
