// The helper's standard-input reader: lines reach the main queue in order, and no faster than
// it handles them.
#include "ble-peripheral/linux/process_io.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace cuevane::ble {
namespace {

using namespace std::chrono_literals;

// A main queue that holds its tasks until the test runs them, like a main loop that is busy.
class HeldQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void postAfter(double, std::function<void()>) override {}
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  void runAll() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred done) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ControllerInput, TheReaderWaitsWhileTheMainQueueIsBehind) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  HeldQueue queue;
  std::vector<std::string> handled;
  std::thread reader([&] { readInputLines(pipe_fds[0], queue, [&](std::string line) { handled.push_back(line); }); });
  constexpr int kLines = 200;
  std::string input;
  for (int i = 0; i < kLines; ++i) input += "{\"n\":" + std::to_string(i) + "}\n";
  ASSERT_EQ(write(pipe_fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));

  // The main queue handles nothing: the reader stops at the bound instead of queueing them all.
  ASSERT_TRUE(within(5s, [&] { return queue.size() == maxQueuedControllerLines; })) << queue.size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue.size(), maxQueuedControllerLines);

  // As it catches up the reader goes on, and every line arrives once, in order.
  EXPECT_TRUE(within(5s, [&] {
    queue.runAll();
    return handled.size() == kLines;
  })) << handled.size();
  close(pipe_fds[1]);
  reader.join();
  queue.runAll();
  ASSERT_EQ(handled.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(handled[i], "{\"n\":" + std::to_string(i) + "}");
  close(pipe_fds[0]);
}

}  // namespace
}  // namespace cuevane::ble
