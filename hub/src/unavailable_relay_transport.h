// Stands in for the relay transport until the relay client exists: switching to relay mode
// works, and the page is told plainly that the relay cannot be reached, instead of nothing
// happening.
#pragma once

#include "hub/src/watch_transport.h"

namespace cuevane::hub {

inline constexpr const char* kRelayUnavailableText =
    "RELAY_UNAVAILABLE: Relay mode is not available in this version of Cuevane.";

class UnavailableRelayTransport final : public WatchTransport {
 public:
  explicit UnavailableRelayTransport(TransportListener& listener) : listener_(listener) {}

  Transport kind() const override { return Transport::relay; }
  void start() override { report_unavailable(); }
  void restart() override { report_unavailable(); }
  void stop() override;
  void new_session(bool) override { report_unavailable(); }
  void acknowledge(const WatchCommand&, const CommandOutcome&) override {}

 private:
  void report_unavailable();
  TransportListener& listener_;
};

}  // namespace cuevane::hub
