#include "ble-peripheral/linux/glib_main_queue.h"

#include <cmath>

#include <glib.h>

namespace cuevane::ble {

void GlibMainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (armed_) return;
  armed_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &GlibMainQueue::drain, this, nullptr);
  g_source_attach(source, nullptr);  // thread-safe; wakes the main context
  g_source_unref(source);
}

int GlibMainQueue::drain(void* self) {
  auto* queue = static_cast<GlibMainQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->tasks_);
    queue->armed_ = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

void GlibMainQueue::postAfter(double seconds, std::function<void()> task) {
  auto* heapTask = new std::function<void()>(std::move(task));
  auto ms = static_cast<guint>(std::lround(std::max(0.0, seconds) * 1000.0));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heapTask, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

double MonotonicClock::now() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

}  // namespace cuevane::ble
