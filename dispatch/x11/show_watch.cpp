/*
 * Judges how a full-screen window reacts to a key by adding up the damage, structure and property
 * events the X server sends for it. The constructor selects the events, settle() lets earlier
 * drawing die down, mark() clears the tallies just before the key, and wait() reads the verdict.
 * All of them drain the queue through take_events(), which updates the shared tallies.
 * window_looks_blank() stands apart and samples the window's pixels instead.
 */
#include "dispatch/x11/show_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cuevane::dispatch::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// A slide drawn anew covers most of the window; the small repaints a show makes on its own (a
// pointer hint, a progress mark) stay far below this share of it.
constexpr std::uint64_t kRedrawShare = 50;
// After the program noted the key, how long it may take to draw the new slide before the key
// counts as one it drew nothing for. Generous: a loaded machine delays drawing more than input.
constexpr std::chrono::milliseconds kDrawGrace{300};
// A window raised this recently may still be repainting.
constexpr std::chrono::milliseconds kRaiseRecent{1500};
// settle() returns after this long without drawing, and after kSettleBound even if the window
// never stops.
constexpr std::chrono::milliseconds kSettleQuiet{50};
constexpr std::chrono::milliseconds kSettleBound{500};

std::optional<WindowId> read_window_property(Display* display, WindowId window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, name, False);
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<WindowId> value;
  // Xlib hands out 32-bit property items as unsigned long, even where that type has 64 bits, hence
  // the cast.
  if (type == XA_WINDOW && format == 32 && count == 1) value = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return value;
}

// A negative bound becomes zero, since poll would take it as no limit. Events already in Xlib's
// queue do not make the socket readable, so call take_events() first.
void wait_readable(Display* display, std::chrono::milliseconds bound) {
  pollfd socket{ConnectionNumber(display), POLLIN, 0};
  ::poll(&socket, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(bound.count(), 0)));
}

// Rounding up avoids a busy loop near the end: 0.4 ms left becomes a 1 ms wait, not a zero one.
std::chrono::milliseconds until(Clock::time_point moment) {
  return std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now());
}

}  // namespace

// An early return leaves damage_ at zero, and watching() then tells callers that nothing can be
// learned.
ShowWatch::ShowWatch(XConnection& x, WindowId window) : x_(x), window_(window) {
  Display* display = x_.display();
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window_, &attributes) == 0) return;
  const auto area = static_cast<std::uint64_t>(std::max(attributes.width, 1)) *
                    static_cast<std::uint64_t>(std::max(attributes.height, 1));
  // A 1920x1080 window gives 2073600 / 50 = 41472 pixels. The floor of 1 keeps a tiny window from
  // counting as redrawn when nothing was drawn.
  redraw_threshold_ = std::max<std::uint64_t>(area / kRedrawShare, 1);
  // GTK notes user activity on a window of its own when the toplevel names one.
  user_time_window_ = read_window_property(display, window_, "_NET_WM_USER_TIME_WINDOW");
  // Selecting events on the same window twice would replace the first mask and lose the structure
  // events.
  if (user_time_window_ == window_) user_time_window_.reset();
  {
    auto lock = XConnection::lock_extension_lists();
    int error_base = 0;
    if (XDamageQueryExtension(display, &damage_event_, &error_base) == 0) return;
    // Raw rectangles report each drawing operation without the damage having to be subtracted in
    // between.
    damage_ = XDamageCreate(display, window_, XDamageReportRawRectangles);
  }
  XSelectInput(display, window_, StructureNotifyMask | PropertyChangeMask);
  if (user_time_window_) XSelectInput(display, *user_time_window_, PropertyChangeMask);
  XSync(display, False);
  mark();
}

ShowWatch::~ShowWatch() {
  Display* display = x_.display();
  XSelectInput(display, window_, NoEventMask);
  if (user_time_window_) XSelectInput(display, *user_time_window_, NoEventMask);
  auto lock = XConnection::lock_extension_lists();
  // A window that went away took its damage object with it; the error that follows is ours to drop.
  if (damage_ != 0) XDamageDestroy(display, damage_);
  // The sync brings in whatever was still under way, so that the loop can empty the queue for the
  // connection's next user.
  XSync(display, False);
  XEvent event;
  while (XEventsQueued(display, QueuedAfterReading) > 0) {
    XNextEvent(display, &event);
    x_.note_dropped_event(event.type);
  }
}

void ShowWatch::take_events() {
  Display* display = x_.display();
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom user_time = XInternAtom(display, "_NET_WM_USER_TIME", False);
  bool state_changed = false;
  {
    auto lock = XConnection::lock_extension_lists();
    XEvent event;
    while (XEventsQueued(display, QueuedAfterReading) > 0) {
      XNextEvent(display, &event);
      x_.note_dropped_event(event.type);
      if (event.type == damage_event_ + XDamageNotify) {
        const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
        if (damage.damage != damage_) continue;
        // Areas are added up, not merged: the same 100x50 patch drawn twice counts as 10000
        // pixels.
        drawn_ += static_cast<std::uint64_t>(damage.area.width) * static_cast<std::uint64_t>(damage.area.height);
        last_drawn_ = Clock::now();
      } else if ((event.type == UnmapNotify && event.xunmap.window == window_) ||
                 (event.type == DestroyNotify && event.xdestroywindow.window == window_)) {
        closed_ = true;
      } else if (event.type == PropertyNotify) {
        if (event.xproperty.atom == state && event.xproperty.window == window_) state_changed = true;
        // Only the first note since mark() counts, so later ones do not extend the drawing grace.
        if (event.xproperty.atom == user_time && !key_noted_) key_noted_ = Clock::now();
      }
    }
  }
  // The event says only that the state changed, so the window is asked, once for the whole batch
  // and after the lock is released.
  if (state_changed && !closed_ && !still_fullscreen()) closed_ = true;
}

bool ShowWatch::still_fullscreen() { return x_.window_facts(window_).fullscreen; }

bool raised_lately(WindowId window) { return XConnection::take_recent_raise(window, kRaiseRecent); }

void ShowWatch::settle() {
  if (!watching()) return;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kSettleBound;
  for (;;) {
    take_events();
    // Without any drawing the quiet time runs from the start, so an idle window costs 50 ms; one
    // that last drew at 30 ms is left at 80 ms.
    const Clock::time_point quiet_since = last_drawn_.value_or(start);
    const Clock::time_point quiet_until = std::min(quiet_since + kSettleQuiet, deadline);
    if (Clock::now() >= quiet_until) return;
    wait_readable(x_.display(), until(quiet_until));
  }
}

// Queued events are taken in first so that their tallies are cleared too. closed_ stays set, as a
// closed window is still closed.
void ShowWatch::mark() {
  take_events();
  drawn_ = 0;
  last_drawn_.reset();
  key_noted_.reset();
}

// Closing and redrawing are tested before either time limit, so an answer already queued wins over
// a timeout. All fields false means the bound passed or nothing could be watched.
ShowReaction ShowWatch::wait(std::chrono::milliseconds bound) {
  ShowReaction reaction;
  if (!watching()) return reaction;
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    take_events();
    reaction.closed = closed_;
    reaction.redrawn = drawn_ >= redraw_threshold_;
    if (reaction.closed || reaction.redrawn) return reaction;
    Clock::time_point wake = deadline;
    if (key_noted_) {
      // A key noted 100 ms into the wait is reported as ignored at 400 ms, if the bound allows.
      // Drawing below the threshold does not prevent that.
      const Clock::time_point drawn_by = *key_noted_ + kDrawGrace;
      if (Clock::now() >= drawn_by) {
        reaction.ignored = true;
        return reaction;
      }
      wake = std::min(wake, drawn_by);
    }
    if (Clock::now() >= deadline) return reaction;
    wait_readable(x_.display(), until(wake));
  }
}

std::optional<bool> window_looks_blank(XConnection& x, WindowId window) {
  Display* display = x.display();
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
  const int width = attributes.width;
  const int height = attributes.height;
  // The pixel loop reads four bytes a pixel, which fits these depths only.
  if (width <= 0 || height <= 0 || (attributes.depth != 24 && attributes.depth != 32)) return std::nullopt;
  std::vector<int> rows;
  constexpr int kSpreadRows = 24;
  // Takes the middle of 24 equal bands: at height 1080 the first row is 22 and the last 1057.
  for (int row = 0; row < kSpreadRows; ++row) rows.push_back((2 * row + 1) * height / (2 * kSpreadRows));
  // End screens write one line of small text near the top-left corner.
  constexpr int kTopBand = 96;
  for (int y = 1; y < std::min(height, kTopBand); y += 3) rows.push_back(y);

  xcb_connection_t* connection = XGetXCBConnection(display);
  std::vector<xcb_get_image_cookie_t> cookies;
  cookies.reserve(rows.size());
  for (int y : rows) {
    // All requests go out before the first reply is awaited, so the rows do not cost a round trip
    // each.
    cookies.push_back(xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(window), 0,
                                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), 1, ~0U));
  }
  constexpr std::uint32_t kColour = 0xFFFFFF;
  std::optional<std::uint32_t> seen;
  bool readable = true;
  bool plain = true;
  // The loop runs through all cookies even once the answer is known, so that each reply is
  // collected and freed.
  for (xcb_get_image_cookie_t cookie : cookies) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, &error);
    std::free(error);
    if (reply == nullptr) {
      readable = false;
      continue;
    }
    const int length = xcb_get_image_data_length(reply);
    const std::uint8_t* data = xcb_get_image_data(reply);
    // 32 bits a pixel, in the byte order of this machine, which a local server shares.
    if (length < width * 4) {
      readable = false;
    } else {
      for (int column = 0; column < width && plain; ++column) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, data + column * 4, 4);
        // Drops the top byte, which holds no colour, so that it cannot make equal pixels differ.
        pixel &= kColour;
        if (!seen) seen = pixel;
        plain = pixel == *seen;
      }
    }
    std::free(reply);
  }
  // One unreadable row is enough for no answer, even if the others already differ.
  if (!readable || !seen) return std::nullopt;
  // A single plain colour other than black or white is not blank.
  return plain && (*seen == 0 || *seen == kColour);
}

}  // namespace cuevane::dispatch::x11
