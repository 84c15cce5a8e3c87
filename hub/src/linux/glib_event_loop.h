// EventLoop on the thread-default GLib main context.
#pragma once

#include <unordered_map>

#include <glib.h>

#include "hub/src/event_loop.h"

namespace cuevane::hub {

class GlibEventLoop final : public EventLoop {
 public:
  GlibEventLoop() = default;
  ~GlibEventLoop() override;
  GlibEventLoop(const GlibEventLoop&) = delete;
  GlibEventLoop& operator=(const GlibEventLoop&) = delete;

  TimerId after(std::chrono::milliseconds delay, std::function<void()> action) override;
  void cancel(TimerId id) override;
  std::int64_t unix_ms() override { return g_get_real_time() / 1000; }
  std::int64_t monotonic_ms() override { return g_get_monotonic_time() / 1000; }

 private:
  struct Timer;
  static gboolean fire(gpointer data);
  static void destroy(gpointer data);

  std::unordered_map<TimerId, guint> sources_;
  TimerId next_id_ = 1;
};

}  // namespace cuevane::hub
