#include "hub/src/linux/glib_event_loop.h"

namespace cuevane::hub {

struct GlibEventLoop::Timer {
  GlibEventLoop* loop;
  TimerId id;
  std::function<void()> action;
};

GlibEventLoop::~GlibEventLoop() {
  for (auto& [id, source] : sources_) g_source_remove(source);
}

EventLoop::TimerId GlibEventLoop::after(std::chrono::milliseconds delay, std::function<void()> action) {
  const TimerId id = next_id_++;
  auto* timer = new Timer{this, id, std::move(action)};
  const auto ms = static_cast<guint>(std::max<std::int64_t>(0, delay.count()));
  sources_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &GlibEventLoop::fire, timer, &GlibEventLoop::destroy);
  return id;
}

void GlibEventLoop::cancel(TimerId id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  const guint source = it->second;
  sources_.erase(it);
  g_source_remove(source);
}

gboolean GlibEventLoop::fire(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  timer->loop->sources_.erase(timer->id);
  timer->action();  // the Timer itself lives until GLib calls destroy after we return
  return G_SOURCE_REMOVE;
}

void GlibEventLoop::destroy(gpointer data) { delete static_cast<Timer*>(data); }

}  // namespace cuevane::hub
