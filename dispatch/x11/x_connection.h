// One private Xlib connection and the EWMH reads and requests the backend needs. A connection is
// used by one thread at a time: every backend call takes one for its duration. Opening one costs a
// handshake and a round trip per atom, more than a whole key pair, so a call hands its connection
// back to a small cache when it is done and the next call (on any thread) takes it from there.
// x_connection.cpp holds the cache and the X error handlers, x_connection_windows.cpp the window
// manager queries, x_connection_keys.cpp the typing of keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/linux_desktop/app_identity.h"
#include "dispatch/x11/keyboard_layout.h"

using Display = struct _XDisplay;

namespace cuevane::dispatch::x11 {

using linux_desktop::WindowFacts;
using WindowId = unsigned long;  // X11 Window

struct WindowInfo {
  std::optional<std::int32_t> pid;  // _NET_WM_PID
  WindowFacts facts;
};

class XConnection {
  struct GiveBack {
    void operator()(XConnection* connection) const;
  };

 public:
  using Handle = std::unique_ptr<XConnection, GiveBack>;

  // A connection to $DISPLAY: a cached one that is still sound, or a new one. None when there is
  // no display to talk to ($DISPLAY unset, server gone, access refused). Dropping the handle
  // gives the connection back to the cache.
  static Handle open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }

  // Whether a window manager that speaks EWMH owns the screen.
  bool has_ewmh_manager();

  // Top-level application windows, bottom-most first: the manager's stacking list, or without a
  // manager the viewable children of the root that carry WM_CLASS.
  std::vector<WindowId> client_windows();

  // The window the user types into: _NET_ACTIVE_WINDOW while it names a managed window, or the
  // input focus's top-level window when no manager keeps that property.
  std::optional<WindowId> active_window();

  // The facts of the active window (as active_window() finds it), none when no window is active.
  std::optional<WindowFacts> active_window_facts();

  std::optional<std::int32_t> window_pid(WindowId window);
  WindowFacts window_facts(WindowId window);
  // The pid and facts of each window, in the order given, asked in one flight.
  std::vector<WindowInfo> window_infos(const std::vector<WindowId>& windows);

  // Asks the manager to activate the window (as a pager would, so focus-stealing rules let it
  // through); without a manager raises it and gives it the input focus. False when the request
  // could not be sent. A window that was not active is noted as raised.
  bool request_activation(WindowId window);

  // Waits until the active window is `window`, for at most `bound`: woken by the manager's change
  // of _NET_ACTIVE_WINDOW rather than by a timer.
  bool wait_until_active(WindowId window, std::chrono::milliseconds bound);

  // Asked once per connection: an extension does not come or go while a client is connected.
  bool has_xtest();

  // Asked once per connection, as XTEST is.
  bool has_xkb();
  // A caller that reads events off this connection and drops them passes each event's type on:
  // a change of the keyboard map makes the kept copy of it stale.
  void note_dropped_event(int type);

  // Calls into extension libraries (XTest, DAMAGE), and reading events such a library converts,
  // walk process-wide lists that closing a connection on another thread frees: they hold this.
  static std::unique_lock<std::mutex> lock_extension_lists();

  // Whether this process raised the window over others within `within` (and forgets it): such a
  // window may still be repainting what was covered, which is not a key's doing.
  static bool take_recent_raise(WindowId window, std::chrono::milliseconds within);

  // Key-down then key-up of `keysym` through XTest, with `modifiers` held around it, then XSync.
  // The keysym arrives as itself whatever layout and group are active: from another group of the
  // map (locked for the moment), or from a spare keycode bound to it for the moment. False when
  // XTest is missing or the keysym cannot be typed at all.
  bool post_key_pair(unsigned long keysym, const std::vector<unsigned long>& modifiers);

 private:
  explicit XConnection(Display* display, std::string display_name);
  // Without XKB: the core map's keycode, whatever group is active.
  bool post_core_key_pair(unsigned long keysym, const std::vector<unsigned long>& modifiers);
  // The XKB map, read once: a change of it sends this connection an event, which retires the
  // connection (reusable()). None without XKB.
  const std::vector<KeyGroups>* keyboard_keys();
  // Whether the connection can serve another call: no I/O error, nothing unread from the server.
  bool reusable();
  bool lost() const;
  // Protocol errors seen on this connection so far.
  int errors_seen() const;
  void drop_queued_events();
  unsigned long atom(const char* name);

  struct PropertyRead {
    WindowId window;
    const char* name;
    unsigned long type;  // AnyPropertyType for any
    std::uint32_t max_words;
  };
  struct PropertyValue {
    bool present = false;  // set, and of the type asked for
    int format = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<unsigned long> words() const;  // format 32
    std::optional<unsigned long> first_word() const;
    std::optional<std::string> text() const;  // format 8
  };
  // Sends every read before waiting for the first answer: one round trip for the lot.
  std::vector<PropertyValue> read_properties(const std::vector<PropertyRead>& reads);
  // The same, with the check for an EWMH manager in the same flight.
  std::vector<PropertyValue> read_with_manager_check(std::vector<PropertyRead> reads, bool& managed);
  std::optional<WindowId> managed_active_window(const PropertyValue& active, const PropertyValue& clients);
  std::optional<WindowId> focus_window();  // without a manager
  void add_info_reads(std::vector<PropertyRead>& reads, WindowId window);
  WindowInfo info_from(const PropertyValue* values);  // the values of add_info_reads, in order

  Display* display_;
  WindowId root_;
  std::string display_name_;  // the $DISPLAY it was opened for
  std::optional<bool> xtest_;
  bool xkb_asked_ = false;
  std::optional<int> xkb_event_;
  std::optional<std::vector<KeyGroups>> keys_;
  std::optional<WindowId> wm_check_;     // the manager's check window, as last confirmed
  std::optional<WindowId> last_active_;  // the active window as last seen
};

}  // namespace cuevane::dispatch::x11
