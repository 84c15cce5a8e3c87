#include "host/blocking_pool.h"

#include <algorithm>
#include <system_error>

namespace cuevane::host {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_keep_alive) : keep_alive_(idle_keep_alive) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

Status BlockingPool::submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  Status status = Ok{};
  bool wake_idle = false;
  {
    std::lock_guard lock(mutex_);
    // Reap workers that ended on their own so the list does not grow.
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      wake_idle = true;
    } else {
      try {
        threads_.emplace_back(&BlockingPool::work, this);
      } catch (const std::system_error& e) {
        queue_.pop_back();
        status = Err{e.what()};
      }
    }
  }
  // Woken after the lock is let go, so the idle worker does not wake only to wait for it.
  if (wake_idle) wake_.notify_one();
  for (auto& thread : ended) thread.join();
  return status;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woken = wake_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!woken) {
      finished_.push_back(std::this_thread::get_id());
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace cuevane::host
