// Talking to the compositor with a bound: libwayland's own wl_display_roundtrip waits for ever,
// and a compositor that hangs must not hang a dispatch.
#pragma once

#include <chrono>

struct wl_display;

namespace cuevane::dispatch::wayland {

// Sends what is queued, then waits (at most `bound`) until the compositor has handled it all,
// dispatching the events that arrive meanwhile on the calling thread. False when the bound passed
// or the connection failed (a protocol error included).
bool roundtrip_within(wl_display* display, std::chrono::milliseconds bound);

// Dispatches whatever the compositor has sent already, without waiting. False once the connection
// has failed (the compositor went away, or it raised a protocol error).
bool connection_alive(wl_display* display);

}  // namespace cuevane::dispatch::wayland
