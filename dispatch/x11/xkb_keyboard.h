// The XKB side of typing a keysym: the server's keyboard map and active group as keyboard_layout
// reads them, locking a group for the moment, and binding a spare keycode for the moment. Each
// call makes its requests on the given connection; the caller keeps them in order with its keys.
#pragma once

#include <optional>
#include <vector>

#include "dispatch/x11/keyboard_layout.h"

using Display = struct _XDisplay;

namespace cuevane::dispatch::x11 {

struct KeyboardSnapshot {
  std::vector<KeyGroups> keys;
  int active_group = 0;  // the effective group
  int locked_group = 0;  // what to lock again after a borrowed group
};

// Whether the server speaks XKB to this connection (asked once per connection by the caller).
bool xkb_available(Display* display);

// The core keyboard's map and state, read afresh; none when the server does not answer.
std::optional<KeyboardSnapshot> read_xkb_keyboard(Display* display);

// Queues a lock of `group` (effective for the events queued after it).
void lock_xkb_group(Display* display, int group);

// Queues binding `keysym` alone to `keycode` in every group, or taking it away again (keysym 0).
void bind_keycode(Display* display, unsigned keycode, KeySymValue keysym);

}  // namespace cuevane::dispatch::x11
