/*
 * Puts a time limit on exchanges with the compositor by polling the connection's socket against a
 * deadline. Both public functions read through read_events_until(), which keeps libwayland's order
 * of prepare, flush, poll, then read or cancel. roundtrip_within() adds a sync callback, whose
 * answer shows that the earlier requests were handled.
 */
#include "dispatch/wayland/wayland_roundtrip.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace cuevane::dispatch::wayland {
namespace {

enum class Read { kRead, kNothing, kFailed };

void on_done(void* data, wl_callback* /*callback*/, std::uint32_t /*serial*/) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener{on_done};

// Reads and dispatches what the compositor sent, waiting until `deadline` at most (at least one
// look, even past it).
Read read_events_until(wl_display* display, std::chrono::steady_clock::time_point deadline) {
  // Preparing fails while events are still queued, so they are dispatched until it succeeds.
  while (wl_display_prepare_read(display) != 0) {
    if (wl_display_dispatch_pending(display) < 0) return Read::kFailed;
  }
  // EAGAIN means the socket is full; the rest stays queued for a later flush. Once prepared, each
  // way out must read or cancel, or other reading threads would wait on this one.
  if (wl_display_flush(display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display);
    return Read::kFailed;
  }
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd descriptor{wl_display_get_fd(display), POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // The time left is worked out again, so signals do not lengthen the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (wl_display_read_events(display) != 0 || wl_display_dispatch_pending(display) < 0) return Read::kFailed;
    return Read::kRead;
  }
  wl_display_cancel_read(display);
  return Read::kNothing;
}

}  // namespace

bool roundtrip_within(wl_display* display, std::chrono::milliseconds bound) {
  if (wl_display_get_error(display) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The listener writes to this local, so the callback must be destroyed before returning.
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return false;
  wl_callback_add_listener(callback, &kSyncListener, &done);
  Read read = wl_display_dispatch_pending(display) < 0 ? Read::kFailed : Read::kRead;
  while (!done && read != Read::kFailed && std::chrono::steady_clock::now() < deadline) {
    read = read_events_until(display, deadline);
  }
  // A late answer reaches a destroyed proxy, which libwayland ignores.
  wl_callback_destroy(callback);
  return done && wl_display_get_error(display) == 0;
}

bool connection_alive(wl_display* display) {
  if (wl_display_get_error(display) != 0) return false;
  return read_events_until(display, std::chrono::steady_clock::now()) != Read::kFailed &&
         wl_display_get_error(display) == 0;
}

}  // namespace cuevane::dispatch::wayland
