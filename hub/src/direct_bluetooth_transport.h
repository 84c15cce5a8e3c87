// Direct Bluetooth: runs the helper process `cuevane-ble-peripheral`, speaks its line protocol
// and supervises it (orderly stop with escalation, restart with a growing delay after a crash).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/src/child_process.h"
#include "hub/src/event_loop.h"
#include "hub/src/routine_log.h"
#include "hub/src/watch_transport.h"

namespace cuevane::hub {

struct HelperTiming {
  std::chrono::milliseconds shutdown_grace{500};  // after the shutdown line, before TERM
  std::chrono::milliseconds term_grace{500};      // after TERM, before KILL
  std::chrono::milliseconds kill_grace{250};      // after KILL, before we stop waiting
  std::chrono::milliseconds restart_delay{1000};  // first restart after a crash; doubles each time
  std::chrono::milliseconds restart_delay_max{30000};
  std::chrono::milliseconds stable_after{30000};  // a helper that ran this long resets the delay
};

class DirectBluetoothTransport final : public WatchTransport {
 public:
  DirectBluetoothTransport(TransportListener& listener, EventLoop& loop, ProcessLauncher& launcher, RoutineLog& log,
                           std::string helper_path, HelperTiming timing);
  ~DirectBluetoothTransport() override;

  Transport kind() const override { return Transport::direct_bluetooth; }
  void start() override;
  void restart() override;
  void stop() override;
  void new_session(bool) override {}
  void acknowledge(const WatchCommand& command, const CommandOutcome& outcome) override;
  std::vector<Json> status_messages() const override;

  // Exposed for tests and the benchmark: the running helper's process id, or 0.
  int helper_pid() const;

 private:
  enum class State { idle, running, stopping, waiting_to_restart };

  void spawn(bool announce);
  void begin_stop();
  void escalate(int step);
  void helper_line(std::uint64_t generation, std::string_view line);
  void helper_exited(std::uint64_t generation, ChildExit exit);
  void finish_stopping();
  void report(const Json& message);
  void retire_child();
  void cancel_timers();

  TransportListener& listener_;
  EventLoop& loop_;
  ProcessLauncher& launcher_;
  RoutineLog& log_;
  std::string helper_path_;
  HelperTiming timing_;

  State state_ = State::idle;
  bool wanted_ = false;  // whether the helper should be running once the current transition ends
  std::unique_ptr<ChildProcess> child_;
  std::vector<std::unique_ptr<ChildProcess>> retired_;  // not freed inside their own callbacks
  std::uint64_t generation_ = 0;                        // callbacks of an older helper are ignored
  EventLoop::TimerId stop_timer_ = 0;
  EventLoop::TimerId restart_timer_ = 0;
  EventLoop::TimerId cleanup_timer_ = 0;
  std::chrono::milliseconds next_delay_;
  std::int64_t started_at_ms_ = 0;
  bool watch_connected_ = false;
  std::optional<Json> last_ble_status_;
};

}  // namespace cuevane::hub
