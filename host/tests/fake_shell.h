// Recording test double of the Shell and of DesktopActions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/desktop_actions.h"
#include "host/shell/shell.h"

namespace cuevane::host::testing {

// Calls on the shell are appended to plain vectors that have no lock, so the app may make them
// only on the thread that plays the UI thread. Work from other threads goes through `ui_poster`
// into the locked queue and takes effect when the test runs `run_ui_until`.
class FakeShell final : public Shell {
 public:
  struct Confirm {
    std::string title;
    std::string message;
    std::function<void(bool)> done;
  };

  // "create_tray", "tray:<state>:<tooltip>", "show", "focus", "activate", "exit:<status>"
  std::vector<std::string> calls;
  std::optional<TrayConfig> tray;
  std::vector<std::string> scripts;
  std::vector<Confirm> confirms;
  bool window_exists = true;
  Status tray_result = Ok{};
  Status tray_status_result = Ok{};

  int run(ShellHandlers&) override { return 0; }
  Status create_tray(const TrayConfig& config) override {
    calls.push_back("create_tray");
    // A refused tray is still logged in `calls` but leaves `tray` as it was, so a test can tell an
    // attempt from a success.
    if (tray_result) tray = config;
    return tray_result;
  }
  Status set_tray_status(TrayState state, const std::string& tooltip) override {
    // The enumerator's number is the index, so the names must stay in the order of `TrayState`,
    // and a fourth state needs a fourth name here.
    const char* names[] = {"ready", "connected", "attention"};
    calls.push_back(std::string("tray:") + names[static_cast<int>(state)] + ":" + tooltip);
    return tray_status_result;
  }
  bool has_main_window() override { return window_exists; }
  Status show_main_window() override {
    calls.push_back("show");
    return Ok{};
  }
  Status focus_main_window() override {
    calls.push_back("focus");
    return Ok{};
  }
  void activate_application() override { calls.push_back("activate"); }
  void request_exit(int status) override { calls.push_back("exit:" + std::to_string(status)); }
  void evaluate_in_page(const std::string& script) override { scripts.push_back(script); }
  void confirm(const std::string& title, const std::string& message, std::function<void(bool)> done) override {
    // The callback is kept, not called: the test plays the user by calling `done` when and in the
    // order it likes.
    confirms.push_back({title, message, std::move(done)});
  }
  UiPoster ui_poster() override {
    // The poster holds its own share of the queue, so a worker that still has one can post after
    // the FakeShell is destroyed.
    return [queue = queue_](std::function<void()> task) {
      std::unique_lock lock(queue->mutex);
      queue->tasks.push_back(std::move(task));
      // Tasks leave the queue in the order they came, so task number n is finished once `done`
      // reaches n: the third post gets number 3 and sleeps until three tasks have run. In this
      // mode the UI thread itself must not post, as it would wait for its own work.
      const std::size_t number = ++queue->posted;
      if (queue->posts_wait_for_ui) queue->finished.wait(lock, [&] { return queue->done >= number; });
    };
  }
  // A post returns only once the UI thread has run the task and let it go: the order in which
  // whatever the posting thread still holds outlives what it posted.
  void posts_wait_for_ui() {
    std::lock_guard lock(queue_->mutex);
    queue_->posts_wait_for_ui = true;
  }

  // Plays the UI thread: runs posted tasks until `done` holds or `bound` passes.
  bool run_ui_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock and again between tasks. One that already holds
    // returns true with the queue untouched; one that never holds keeps tasks running for the
    // whole bound. A running task is not interrupted, so a slow one can overrun the deadline.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::function<void()> task;
      {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->tasks.empty()) {
          // Taken out under the lock but run without it, so other threads can go on posting while
          // the task runs.
          task = std::move(queue_->tasks.front());
          queue_->tasks.pop_front();
        }
      }
      if (!task) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      task();
      // Destroys what the task captured before `done` is raised. The other way round, a waiting
      // poster could wake and drop its own copies while the captures still live, and the release
      // order this mode forces would be lost.
      task = nullptr;
      std::lock_guard lock(queue_->mutex);
      ++queue_->done;
      queue_->finished.notify_all();
    }
    return true;
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<std::function<void()>> tasks;
    std::size_t posted = 0;
    std::size_t done = 0;  // tasks run and released
    bool posts_wait_for_ui = false;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

class FakeDesktopActions final : public DesktopActions {
 public:
  struct DispatchCall {
    std::string command;
    std::optional<std::string> target_id;
    std::optional<bool> black_screen_active;
  };

  nlohmann::json targets = nlohmann::json::array({{{"id", "focused_window"}, {"running", true}}});
  bool trusted = true;
  // Differs from `trusted`, so the answer shows which of the two permission calls was made.
  bool trusted_after_request = false;
  nlohmann::json input_permission = {{"platform", "linux"}, {"trusted", true}};
  Status open_settings_result = Err{"Failed to open Accessibility Settings."};
  // Runs on the worker; defaults to a success sentence.
  std::function<Result<std::string>(const DispatchCall&)> on_dispatch = [](const DispatchCall& call) {
    return Result<std::string>("Sent " + call.command + ".");
  };

  // Runs on a worker; defaults to `targets`.
  std::function<nlohmann::json()> on_list;

  nlohmann::json list_presentation_targets() override { return on_list ? on_list() : targets; }
  bool check_accessibility_permission() override { return trusted; }
  bool request_accessibility_permission() override { return trusted_after_request; }
  nlohmann::json describe_input_permission() override { return input_permission; }
  Status open_accessibility_settings() override { return open_settings_result; }
  void set_own_window_active(bool) override {}
  Result<std::string> dispatch_slide_key_blocking(const std::string& command,
                                                  const std::optional<std::string>& target_id,
                                                  std::optional<bool> black_screen_active) override {
    DispatchCall call{command, target_id, black_screen_active};
    {
      std::lock_guard lock(mutex_);
      dispatches_.push_back(call);
    }
    // Called after the lock is released, so a dispatch that blocks here holds up neither another
    // worker's dispatch nor a test reading `dispatches()`.
    return on_dispatch(call);
  }
  std::vector<DispatchCall> dispatches() {
    // Returns a copy, which stays valid while workers add more.
    std::lock_guard lock(mutex_);
    return dispatches_;
  }

 private:
  std::mutex mutex_;
  std::vector<DispatchCall> dispatches_;
};

}  // namespace cuevane::host::testing
