// The relay as a WatchTransport: one WebSocket to cuevane-relay holding at most one session,
// whose pairing code the page shows. It reconnects with a growing delay and resumes its session
// after a drop, and never lets a command run twice when the relay sends it again after a resume.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/result.h"
#include "hub/src/event_loop.h"
#include "hub/src/relay_link.h"
#include "hub/src/routine_log.h"
#include "hub/src/watch_transport.h"
#include "protocol/messages.h"
#include "protocol/relay.h"

namespace cuevane::relay {
struct DesktopEvent;
}

namespace cuevane::hub {

struct RelayTiming {
  std::chrono::milliseconds retry_delay{500};  // first reconnect delay; doubles per failure
  std::chrono::milliseconds retry_delay_max{15000};
  int attempts = 6;                             // failed connects in a row before "failed" is shown
  std::chrono::milliseconds close_bound{1000};  // how long stop() waits for an orderly close
};

// The desktop endpoint for a relay address: "ws://host:port" gains the relay's desktop path;
// an address with a path of its own is used as it is. Only ws:// and wss:// are accepted.
Result<std::string> desktop_endpoint(const std::string& relay_url);

class RelayTransport final : public WatchTransport, private RelayLinkEvents {
 public:
  RelayTransport(TransportListener& listener, EventLoop& loop, RelayLink& link, RoutineLog& log, std::string relay_url,
                 RelayTiming timing = {});
  ~RelayTransport() override;
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  Transport kind() const override { return Transport::relay; }
  void start() override;
  void restart() override;
  void stop() override;
  void new_session(bool force) override;
  bool end_session() override;
  void acknowledge(const WatchCommand& command, const CommandOutcome& outcome) override;
  std::vector<Json> status_messages() const override;
  std::optional<SessionResume> session_resume() const override;
  void adopt_session(const SessionResume& session) override;

 private:
  enum class LinkState { down, opening, open, closing };

  void link_opened() override;
  void link_message(std::string_view text) override;
  void link_closed(const std::string& reason) override;

  void connect(std::string_view status);
  void handle(const relay::DesktopEvent& event);
  void on_session_created(const relay::SessionInfo& session);
  void on_session_resumed(const relay::SessionInfo& session);
  void on_watch_paired();
  void on_command(const relay::DesktopEvent& event);
  void on_session_ended(const std::string& reason);
  void on_error(const relay::DesktopEvent& event);
  void ask_for_session();
  void create_session();
  void retry_later(std::function<void()> step);
  void forget_session(bool tell_page);
  void report(std::string_view status, bool again = false);
  void retell();
  Json session_page_message() const;
  void fail(const Error& error);
  void finish_stop();

  TransportListener& listener_;
  EventLoop& loop_;
  RelayLink& link_;
  RoutineLog& log_;
  std::string relay_url_;
  RelayTiming timing_;

  LinkState state_ = LinkState::down;
  bool running_ = false;       // between start() and stop()
  bool want_session_ = false;  // create a session whenever connected without one
  bool stopping_ = false;      // stop() waits for the orderly close
  bool creating_ = false;      // create_session sent, no answer yet
  std::string status_{protocol::relay_status::kIdle};
  std::optional<relay::SessionInfo> session_;
  std::set<std::string> open_;                      // session id + '\n' + commandId, handed to the hub
  std::map<std::string, std::string> unsent_acks_;  // commandId -> ack text that found the link down
  int failures_ = 0;
  std::chrono::milliseconds delay_;
  EventLoop::TimerId retry_timer_ = 0;
  EventLoop::TimerId stop_timer_ = 0;
};

}  // namespace cuevane::hub
