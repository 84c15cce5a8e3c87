#include "hub/src/direct_bluetooth_transport.h"

#include <algorithm>
#include <csignal>

#include "hub/src/helper_events.h"
#include "hub/src/page_messages.h"
#include "protocol/messages.h"

namespace cuevane::hub {

namespace ble_status = protocol::ble_status;
namespace watch_status = protocol::watch_status;
namespace {

std::string describe_delay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + " s";
  return std::to_string(delay.count()) + " ms";
}

}  // namespace

DirectBluetoothTransport::DirectBluetoothTransport(TransportListener& listener, EventLoop& loop,
                                                   ProcessLauncher& launcher, RoutineLog& log, std::string helper_path,
                                                   HelperTiming timing)
    : listener_(listener),
      loop_(loop),
      launcher_(launcher),
      log_(log),
      helper_path_(std::move(helper_path)),
      timing_(timing),
      next_delay_(timing.restart_delay) {}

DirectBluetoothTransport::~DirectBluetoothTransport() { cancel_timers(); }

int DirectBluetoothTransport::helper_pid() const { return child_ ? child_->pid() : 0; }

void DirectBluetoothTransport::start() {
  wanted_ = true;
  switch (state_) {
    case State::idle:
      spawn(true);
      break;
    case State::stopping:  // the helper that is going away is replaced once it has gone
      report(ble_status_message(ble_status::kStarting));
      break;
    case State::running:
    case State::waiting_to_restart:
      // The page resets its watch on every mode answer: tell it where we are, watch included.
      for (const auto& message : status_messages()) report(message);
      break;
  }
}

void DirectBluetoothTransport::restart() {
  wanted_ = true;
  next_delay_ = timing_.restart_delay;
  switch (state_) {
    case State::idle:
      spawn(true);
      break;
    case State::waiting_to_restart:
      loop_.cancel(restart_timer_);
      spawn(true);
      break;
    case State::running:
      report(ble_status_message(ble_status::kStarting));
      begin_stop();
      break;
    case State::stopping:
      report(ble_status_message(ble_status::kStarting));
      break;
  }
}

void DirectBluetoothTransport::stop() {
  wanted_ = false;
  switch (state_) {
    case State::running:
      begin_stop();
      break;
    case State::stopping:
      break;  // finish_stopping reports once the helper is gone
    case State::waiting_to_restart:
      loop_.cancel(restart_timer_);
      state_ = State::idle;
      finish_stopping();
      break;
    case State::idle:
      finish_stopping();
      break;
  }
}

void DirectBluetoothTransport::acknowledge(const WatchCommand& command, const CommandOutcome& outcome) {
  std::string line = helper_acknowledgement_line(command, outcome);
  if (child_ && (state_ == State::running || state_ == State::stopping) && child_->write_line(line)) {
    log_.write("to helper: " + line);
  } else {
    log_.write("acknowledgement not delivered, the helper is not running: " + line);
  }
}

std::vector<Json> DirectBluetoothTransport::status_messages() const {
  return {last_ble_status_.value_or(ble_status_message(ble_status::kStopped)),
          watch_status_message(watch_connected_ ? watch_status::kConnected : watch_status::kDisconnected)};
}

void DirectBluetoothTransport::spawn(bool announce) {
  const std::uint64_t generation = ++generation_;
  watch_connected_ = false;
  if (announce) report(ble_status_message(ble_status::kStarting));
  ChildCallbacks callbacks{
      [this, generation](std::string_view line) { helper_line(generation, line); },
      [this](std::string_view line) { log_.write("helper diagnostic: " + std::string(line)); },
      [this, generation](ChildExit exit) { helper_exited(generation, exit); },
  };
  auto child = launcher_.spawn(helper_path_, std::move(callbacks));
  if (!child) {
    state_ = State::idle;
    wanted_ = false;  // nothing to supervise; the page's "Restart Bluetooth" tries again
    report(
        ble_status_message(ble_status::kFailed, "The Bluetooth helper could not be started: " + child.error().text()));
    return;
  }
  child_ = std::move(child.value());
  state_ = State::running;
  started_at_ms_ = loop_.monotonic_ms();
  log_.write("helper started, pid " + std::to_string(child_->pid()));
}

void DirectBluetoothTransport::begin_stop() {
  state_ = State::stopping;
  child_->write_line(helper_shutdown_line());
  stop_timer_ = loop_.after(timing_.shutdown_grace, [this] { escalate(0); });
}

// Escalation after the shutdown line was ignored: TERM, then KILL, then stop waiting.
void DirectBluetoothTransport::escalate(int step) {
  if (state_ != State::stopping || !child_) return;
  if (step == 0) {
    log_.write("helper ignored the shutdown line; sending TERM");
    child_->send_signal(SIGTERM);
    stop_timer_ = loop_.after(timing_.term_grace, [this] { escalate(1); });
  } else if (step == 1) {
    log_.write("helper ignored TERM; sending KILL");
    child_->send_signal(SIGKILL);
    stop_timer_ = loop_.after(timing_.kill_grace, [this] { escalate(2); });
  } else {
    log_.write("helper still not reaped after KILL; no longer waiting for it");
    ++generation_;
    retire_child();
    state_ = State::idle;
    if (wanted_) {
      spawn(false);
    } else {
      finish_stopping();
    }
  }
}

void DirectBluetoothTransport::helper_line(std::uint64_t generation, std::string_view line) {
  if (generation != generation_) return;
  HelperEffect effect = interpret_helper_line(line);
  // A watch command goes on to the page before the routine log line is written.
  if (effect.command) listener_.watch_command(Transport::direct_bluetooth, std::move(*effect.command));
  if (!effect.log.empty()) log_.write(effect.log);
  if (effect.reject) acknowledge(*effect.reject, CommandOutcome{false, std::nullopt});
  for (const auto& message : effect.page_messages) {
    // While we stop the helper ourselves, the Bluetooth state it reports is ours to tell.
    if (state_ == State::stopping && message["type"] == protocol::hub_message::kBleStatus) continue;
    report(message);
  }
}

void DirectBluetoothTransport::helper_exited(std::uint64_t generation, ChildExit exit) {
  if (generation != generation_) return;
  loop_.cancel(stop_timer_);
  retire_child();
  log_.write("helper ended (" + exit_status_text(exit) + ")");
  const bool was_stopping = state_ == State::stopping;
  state_ = State::idle;
  if (watch_connected_) report(watch_status_message(watch_status::kDisconnected));
  if (was_stopping) {
    if (wanted_) {
      spawn(false);
    } else {
      finish_stopping();
    }
    return;
  }
  if (loop_.monotonic_ms() - started_at_ms_ >= timing_.stable_after.count()) next_delay_ = timing_.restart_delay;
  const auto delay = next_delay_;
  next_delay_ = std::min(next_delay_ * 2, timing_.restart_delay_max);
  report(ble_status_message(ble_status::kFailed, "The Bluetooth helper stopped unexpectedly (" +
                                                     exit_status_text(exit) + "); restarting in " +
                                                     describe_delay(delay) + "."));
  state_ = State::waiting_to_restart;
  restart_timer_ = loop_.after(delay, [this] {
    if (state_ == State::waiting_to_restart) spawn(true);
  });
}

void DirectBluetoothTransport::finish_stopping() {
  report(ble_status_message(ble_status::kStopped));
  listener_.transport_stopped(Transport::direct_bluetooth);
}

void DirectBluetoothTransport::report(const Json& message) {
  const auto& type = message["type"];
  if (type == protocol::hub_message::kBleStatus) last_ble_status_ = message;
  if (type == protocol::hub_message::kWatchStatus) watch_connected_ = message["status"] != watch_status::kDisconnected;
  listener_.page_message(message);
}

// The child may be the very object whose callback we are in: free it from the loop, later.
void DirectBluetoothTransport::retire_child() {
  retired_.push_back(std::move(child_));
  if (cleanup_timer_ == 0) {
    cleanup_timer_ = loop_.after(std::chrono::milliseconds(0), [this] {
      cleanup_timer_ = 0;
      retired_.clear();
    });
  }
}

void DirectBluetoothTransport::cancel_timers() {
  loop_.cancel(stop_timer_);
  loop_.cancel(restart_timer_);
  loop_.cancel(cleanup_timer_);
}

}  // namespace cuevane::hub
