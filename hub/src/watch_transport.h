// The seam between the hub's bookkeeping and the ways a watch reaches this desktop.
// Every transport (direct Bluetooth through the helper process, the relay) implements
// WatchTransport and reports back through TransportListener. All calls run on the hub's
// single event loop thread; nothing here is thread-safe or needs to be.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cuevane::hub {

using Json = nlohmann::ordered_json;

enum class Transport { direct_bluetooth, relay };

std::string_view transport_name(Transport transport);
std::optional<Transport> transport_from_name(std::string_view name);

// One slide command as the watch sent it; the watch's own id and protocol travel back with
// the acknowledgement so the watch can match it.
struct WatchCommand {
  std::string command_id;
  int protocol_version = 1;
  std::string command;
  std::string origin = {};  // the transport's own context (the relay's session), handed back unchanged
};

// How the hub answers one command to the watch.
struct CommandOutcome {
  bool executed = false;
  std::optional<std::string> error_code;    // e.g. "PRESENTATION_ENDED"; none for plain failures
  std::optional<std::string> message = {};  // the failure text, for transports that carry one
};

// What another process needs to pick a transport's session up again (the relay's session id and
// resume token). The token is a secret: never logged, stored only where the user alone reads it.
struct SessionResume {
  std::string session_id;
  std::string resume_token;
  bool operator==(const SessionResume&) const = default;
};

// Implemented by the hub. A transport calls it from event-loop callbacks only.
class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // A command arrived from the watch over `from`; the hub assigns it a request id.
  virtual void watch_command(Transport from, WatchCommand command) = 0;
  // A status line for the page (ble_status, relay_status, watch_status, session, error, ...),
  // already in its wire form.
  virtual void page_message(const Json& message) = 0;
  // The transport finished stopping (its processes and connections are gone).
  virtual void transport_stopped(Transport which) = 0;
  // The transport's session_resume() changed.
  virtual void session_changed(Transport /*which*/) {}
};

// A way for the watch to reach us. The hub owns one instance per kind for its whole life
// and switches between them; each must tolerate start/stop in any order and repetition.
class WatchTransport {
 public:
  virtual ~WatchTransport() = default;
  virtual Transport kind() const = 0;
  // Begin (or keep) serving the watch and report the current status to the page.
  virtual void start() = 0;
  // Tear down and start afresh (the page's "Restart" actions).
  virtual void restart() = 0;
  // Stop serving; bounded in time. Calls TransportListener::transport_stopped once done,
  // also when already stopped.
  virtual void stop() = 0;
  // The page asked for a new pairing session while this transport is current.
  virtual void new_session(bool force) = 0;
  // The page asked to disconnect the watch. A transport with sessions of its own ends the
  // session and keeps running (true); otherwise the hub stops the transport instead (false).
  virtual bool end_session() { return false; }
  // Deliver the outcome of one command this transport reported.
  virtual void acknowledge(const WatchCommand& command, const CommandOutcome& outcome) = 0;
  // Where things stand, for a page that has to catch up: the transport's own status
  // (ble_status / relay_status), the session when one is on hand, then the watch's state.
  // Changes nothing.
  virtual std::vector<Json> status_messages() const = 0;
  // The session to take up again after this process ends unexpectedly; none without one.
  virtual std::optional<SessionResume> session_resume() const { return std::nullopt; }
  // Before start(): take up the session a previous process left (start() then resumes it).
  virtual void adopt_session(const SessionResume& /*session*/) {}
};

}  // namespace cuevane::hub
