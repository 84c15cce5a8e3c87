// The XKB side of typing a keysym: the server's keyboard map and active group as keyboard_layout
// reads them, locking a group for the moment, and binding a spare keycode for the moment. Each
// call makes its requests on the given connection; the caller keeps them in order with its keys.
#pragma once

#include <optional>
#include <vector>

#include "dispatch/x11/keyboard_layout.h"

using Display = struct _XDisplay;

namespace cuevane::dispatch::x11 {

struct KeyboardGroups {
  int active = 0;  // the effective group
  int locked = 0;  // what to lock again after a borrowed group
};

// The XKB event type base when the server speaks XKB to this connection (asked once per connection
// by the caller), else none.
std::optional<int> xkb_event_base(Display* display);

// The core keyboard's map; none when the server does not answer. From then on the connection hears
// of every change of the map (an XKB client gets no core MappingNotify), so a copy kept with it
// can be retired when one comes.
std::optional<std::vector<KeyGroups>> read_xkb_keys(Display* display);

// The core keyboard's groups as they stand now; none when the server does not answer.
std::optional<KeyboardGroups> read_xkb_groups(Display* display);

// Queues a lock of `group` (effective for the events queued after it).
void lock_xkb_group(Display* display, int group);

// Queues binding `keysym` alone to `keycode` in every group, or taking it away again (keysym 0).
void bind_keycode(Display* display, unsigned keycode, KeySymValue keysym);

}  // namespace cuevane::dispatch::x11
