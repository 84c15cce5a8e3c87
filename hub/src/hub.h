// The hub: the connection-mode controller and the routing of watch commands between the
// current transport and the page. Platform-free; main.cpp wires it to GLib and the streams.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "hub/src/command_ledger.h"
#include "hub/src/event_loop.h"
#include "hub/src/page_messages.h"
#include "hub/src/request_ids.h"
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

  // Announces the service and enters the default mode.
  void start();
  // One line from the page, without its line feed.
  void page_line(std::string_view line);
  // Stops every transport (bounded), then calls `finished`. Also what end of input does.
  void shutdown();
  // Tells the page everything it needs to show the current state, in the order a fresh page
  // expects it; changes nothing.
  void report_status();

  std::optional<Transport> mode() const { return mode_; }
  std::size_t pending_commands() const { return ledger_.size(); }
  WatchTransport& transport(Transport which);

  void watch_command(Transport from, WatchCommand command) override;
  void page_message(const Json& message) override;
  void transport_stopped(Transport which) override;

 private:
  void announce();
  void switch_to(std::optional<Transport> target);
  void retire(Transport which, std::string_view reason);
  void dispatch_result(const DispatchResult& result);
  void answer(const PendingCommand& pending, bool executed, const std::optional<std::string>& message);
  void expired(PendingCommand pending);
  void finish();

  HubPorts ports_;
  HubSettings settings_;
  CommandLedger ledger_;
  std::unique_ptr<WatchTransport> bluetooth_;
  std::unique_ptr<WatchTransport> relay_;
  std::optional<Transport> mode_;
  std::set<Transport> stopping_;  // asked to stop, not yet reported stopped
  bool shutting_down_ = false;
  bool finished_ = false;
  EventLoop::TimerId shutdown_deadline_ = 0;
};

}  // namespace cuevane::hub
