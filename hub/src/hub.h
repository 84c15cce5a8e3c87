// The hub: the connection-mode controller and the routing of watch commands between the
// current transport and the page. Platform-free; main.cpp wires it to GLib and the streams.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "hub/src/command_ledger.h"
#include "hub/src/event_loop.h"
#include "hub/src/page_messages.h"
#include "hub/src/request_ids.h"
#include "hub/src/resume_point.h"
#include "hub/src/routine_log.h"
#include "hub/src/settings.h"
#include "hub/src/watch_transport.h"

namespace cuevane::hub {

struct HubPorts {
  EventLoop& loop;
  RequestIdSource& ids;
  RoutineLog& log;
  std::function<void(const Json&)> to_page;     // one service message on standard output
  std::function<void(std::string_view)> fault;  // one line on standard error, for real faults
  std::function<void()> finished;               // everything stopped; the process may exit
  ResumeStore* resume = nullptr;                // where the mode and session are kept for a successor
};

using TransportFactory = std::function<std::unique_ptr<WatchTransport>(TransportListener&)>;

inline constexpr const char* kInputBackendName = "desktop_app_dispatch";
inline constexpr std::chrono::milliseconds kShutdownBound{1800};

class Hub final : public TransportListener {
 public:
  Hub(HubPorts ports, HubSettings settings, const TransportFactory& make_bluetooth, const TransportFactory& make_relay);
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Announces the service and enters the default mode, or, when the settings say so, the mode and
  // relay session the previous service left in the resume store.
  void start();
  // One line from the page, without its line feed.
  void page_line(std::string_view line);
  // Stops every transport (bounded), then calls `finished`. Also what end of input does.
  void shutdown();
  // Tells the page everything it needs to show the current state, in the order a fresh page
  // expects it; changes nothing.
  void report_status();

  std::optional<Transport> mode() const { return mode_; }
  // Commands handed to the page and not yet answered, and those waiting for their turn.
  std::size_t pending_commands() const { return ledger_.size() + waiting_.size(); }
  WatchTransport& transport(Transport which);

  void watch_command(Transport from, WatchCommand command) override;
  void page_message(const Json& message) override;
  void transport_stopped(Transport which) override;
  void session_changed(Transport which) override;

 private:
  void announce();
  void switch_to(std::optional<Transport> target);
  void retire(Transport which, std::string_view reason);
  void dispatch_result(const DispatchResult& result);
  void answer(const PendingCommand& pending, bool executed, const std::optional<std::string>& message);
  void expired(PendingCommand pending);
  void hand_out_next();
  void answer_all(std::optional<Transport> origin, std::string_view reason);
  void page_gone();
  void save_resume_point();
  void finish();

  HubPorts ports_;
  HubSettings settings_;
  CommandLedger ledger_;                // the command the page is carrying out (one at a time)
  std::deque<PendingCommand> waiting_;  // commands that arrived meanwhile, oldest first
  bool page_away_ = false;              // the page went away and has not asked for the state again
  std::unique_ptr<WatchTransport> bluetooth_;
  std::unique_ptr<WatchTransport> relay_;
  std::optional<Transport> mode_;
  Transport announced_mode_;      // sidecar_ready's defaultMode: the mode this service started in
  std::set<Transport> stopping_;  // asked to stop, not yet reported stopped
  bool shutting_down_ = false;
  bool finished_ = false;
  EventLoop::TimerId shutdown_deadline_ = 0;
};

}  // namespace cuevane::hub
