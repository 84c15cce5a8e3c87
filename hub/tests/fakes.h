// Recording test doubles for the hub's platform interfaces: a manual clock, predictable
// request ids, and a launcher whose children are driven by the test.
#pragma once

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/src/child_process.h"
#include "hub/src/event_loop.h"
#include "hub/src/relay_link.h"
#include "hub/src/request_ids.h"
#include "hub/src/resume_point.h"
#include "hub/src/routine_log.h"
#include "hub/src/watch_transport.h"

namespace cuevane::hub::testing {

class ManualLoop final : public EventLoop {
 public:
  TimerId after(std::chrono::milliseconds delay, std::function<void()> action) override {
    const TimerId id = next_id_++;
    timers_.emplace(id, Timer{now_ + delay.count(), std::move(action)});
    return id;
  }
  void cancel(TimerId id) override { timers_.erase(id); }
  std::int64_t unix_ms() override { return 1'700'000'000'000 + now_; }
  std::int64_t monotonic_ms() override { return now_; }

  // Moves time forward, firing due timers in time order (timers added meanwhile included).
  void advance(std::chrono::milliseconds by) {
    const std::int64_t until = now_ + by.count();
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.at <= until && (due == timers_.end() || it->second.at < due->second.at)) due = it;
      }
      if (due == timers_.end()) break;
      now_ = due->second.at;
      auto action = std::move(due->second.action);
      timers_.erase(due);
      action();
    }
    now_ = until;
  }
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    std::int64_t at;
    std::function<void()> action;
  };
  std::map<TimerId, Timer> timers_;
  TimerId next_id_ = 1;
  std::int64_t now_ = 0;
};

class CountingIds final : public RequestIdSource {
 public:
  std::string next() override { return "req-" + std::to_string(++count_); }

 private:
  int count_ = 0;
};

class RecordingLog final : public RoutineLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// One fake child: records what the code under test sends; the test plays its output and exit.
struct FakeChild {
  int pid = 0;
  ChildCallbacks callbacks;
  std::vector<std::string> received;
  std::vector<int> signals;
  bool exited = false;

  void say(std::string_view line) { callbacks.stdout_line(line); }
  void exit_with(ChildExit exit) {
    exited = true;
    callbacks.exited(exit);
  }
};

class FakeLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const std::string& path, ChildCallbacks callbacks) override {
    paths.push_back(path);
    if (fail_with) return Err{*fail_with};
    auto child = std::make_shared<FakeChild>();
    child->pid = 1000 + static_cast<int>(children.size());
    child->callbacks = std::move(callbacks);
    children.push_back(child);
    return std::unique_ptr<ChildProcess>(std::make_unique<Handle>(child));
  }
  FakeChild& last() { return *children.back(); }

  std::vector<std::shared_ptr<FakeChild>> children;
  std::vector<std::string> paths;
  std::optional<std::string> fail_with;

 private:
  class Handle final : public ChildProcess {
   public:
    explicit Handle(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
    int pid() const override { return child_->pid; }
    bool write_line(std::string_view line) override {
      if (child_->exited) return false;
      child_->received.emplace_back(line);
      return true;
    }
    void send_signal(int number) override { child_->signals.push_back(number); }

   private:
    std::shared_ptr<FakeChild> child_;
  };
};

// A relay WebSocket driven by the test: records what is sent, and the test plays the relay.
class FakeRelayLink final : public RelayLink {
 public:
  enum class State { down, opening, open, closing };
  void open(const std::string& url, RelayLinkEvents& events) override {
    urls.push_back(url);
    events_ = &events;
    state = State::opening;
  }
  void send(const std::string& text) override {
    if (state == State::open) sent.push_back(text);
  }
  void close() override { state = State::closing; }
  void abort() override { state = State::down; }

  void accept() {
    state = State::open;
    events_->link_opened();
  }
  void say(std::string_view text) { events_->link_message(text); }
  void drop(const std::string& reason = "the connection was reset") {
    state = State::down;
    events_->link_closed(reason);
  }
  std::vector<std::string> take_sent() { return std::exchange(sent, {}); }

  State state = State::down;
  std::vector<std::string> urls;
  std::vector<std::string> sent;

 private:
  RelayLinkEvents* events_ = nullptr;
};

// Collects what a transport reports.
class RecordingListener final : public TransportListener {
 public:
  void watch_command(Transport from, WatchCommand command) override { commands.push_back({from, std::move(command)}); }
  void page_message(const Json& message) override { messages.push_back(message.dump()); }
  void transport_stopped(Transport which) override { stopped.push_back(which); }

  std::vector<std::pair<Transport, WatchCommand>> commands;
  std::vector<std::string> messages;
  std::vector<Transport> stopped;
};

// The resume store in memory; `saves` counts the writes.
class MemoryResumeStore final : public ResumeStore {
 public:
  std::optional<ResumePoint> load() override { return point; }
  void save(const ResumePoint& p) override {
    point = p;
    ++saves;
  }
  void clear() override { point.reset(); }

  std::optional<ResumePoint> point;
  int saves = 0;
};

}  // namespace cuevane::hub::testing
