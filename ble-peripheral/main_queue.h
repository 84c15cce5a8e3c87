// The serial queue every piece of helper state lives on, and the clock of the rate limit.
#pragma once

#include <functional>

namespace cuevane::ble {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs `task` later on the main queue, after every task posted before it. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` on the main queue about `seconds` from now. Main queue only.
  virtual void postAfter(double seconds, std::function<void()> task) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds from an arbitrary fixed origin; only differences matter.
  virtual double now() const = 0;
};

}  // namespace cuevane::ble
