// The main queue on the GLib default main context, and a monotonic clock.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "ble-peripheral/main_queue.h"

namespace cuevane::ble {

class GlibMainQueue final : public MainQueue {
 public:
  // Tasks from other threads wait in a locked list and are drained, in order, by one idle
  // source on the default main context.
  void post(std::function<void()> task) override;
  void postAfter(double seconds, std::function<void()> task) override;

 private:
  static int drain(void* self);
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool armed_ = false;
};

class MonotonicClock final : public Clock {
 public:
  double now() const override;
};

}  // namespace cuevane::ble
