// BlockingPool: threads for blocking work (dispatches). Each task gets a thread of its own: an idle
// worker if there is one, otherwise a new one; idle workers end after a while. Tasks are never
// serialised behind each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"

namespace cuevane::host {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_keep_alive = std::chrono::seconds(10));
  ~BlockingPool();  // waits for running tasks; queued ones are dropped
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Any thread. Fails only when no worker could be started (the system's text).
  Status submit(std::function<void()> task);

 private:
  void work();

  std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // workers that ended; joined on the next submit
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace cuevane::host
