// `CuevaneBlePeripheral`: the helper's one controller object. It follows the peripheral manager's
// state, publishes and advertises the GATT service, keeps the single active watch, turns command
// writes into "command_received" events and carries the controller's acknowledgements back.
//
// Threading: every method runs on the main queue (the manager's delegate queue), so no state
// needs a lock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble-peripheral/event_output.h"
#include "ble-peripheral/frames.h"
#include "ble-peripheral/main_queue.h"
#include "ble-peripheral/peripheral_manager.h"

namespace cuevane::ble {

// What the controller object needs from its process.
struct PeripheralEnvironment {
  MainQueue& queue;
  const Clock& clock;
  EventOutput& output;
  // Ends the process with the given status at once (no further queue work).
  std::function<void(int)> exitProcess;
};

using ManagerFactory = std::function<std::unique_ptr<PeripheralManager>(PeripheralManagerDelegate& delegate)>;

inline constexpr double rateLimitWindowSeconds = 1.0;
inline constexpr std::size_t rateLimitMaxWrites = 10;
inline constexpr double ackFlushDelaySeconds = 0.05;
inline constexpr double shutdownExitDelaySeconds = 0.05;
// At shutdown a pending acknowledgement is handed to the platform first; the service is removed
// this long after the hand-over (so the platform has sent it), or after the longer bound when the
// transmit queue stays full.
inline constexpr double shutdownAckHandOverSeconds = 0.05;
inline constexpr double shutdownAckWaitSeconds = 0.2;

class CuevaneBlePeripheral final : public PeripheralManagerDelegate {
 public:
  // Creates `manager` last, with this object as its delegate.
  CuevaneBlePeripheral(PeripheralEnvironment env, const ManagerFactory& makeManager);

  // One controller line without its terminator; a line that is not a known message only writes a
  // diagnostic.
  void handleInputLine(std::string_view line);
  // The orderly stop; a second call ends the process at once.
  void shutdown();

  // Replaces whatever is published with the watch's service (the command and acknowledgement
  // characteristics); advertising starts once the manager has added it.
  void configureService();
  // Restarts advertising the service under the helper's local name.
  void startAdvertising();
  // Notifies the pending acknowledgement to the watch when there is one to hear it; `reason`
  // ("controller_ack", "subscribe", "peripheral_ready") goes into the event that reports it.
  void flushPendingAck(std::string_view reason);

  // PeripheralManagerDelegate
  void peripheralManagerDidUpdateState() override;
  void didAddService(const Status& outcome) override;
  void didStartAdvertising(const Status& outcome) override;
  void didSubscribe(const CentralId& central, const std::string& characteristicUuid) override;
  void didUnsubscribe(const CentralId& central, const std::string& characteristicUuid) override;
  void didReceiveWriteRequests(const std::vector<WriteRequest>& requests) override;
  void isReadyToUpdateSubscribers() override;

  // Read access for tests and diagnostics.
  const std::optional<CentralId>& activeCentral() const { return activeCentral_; }
  const std::optional<Bytes>& pendingAckData() const { return pendingAckData_; }
  bool shuttingDown() const { return shuttingDown_; }

 private:
  void handleAcknowledgement(std::int64_t protocolVersion, const std::string& commandId, const std::string& status,
                             const std::optional<std::string>& errorCode);
  AttResult handleWriteRequest(const WriteRequest& request);
  void finishShutdown();
  void emitState(std::string_view state, std::optional<std::string_view> message = std::nullopt);

  PeripheralEnvironment env_;
  std::unique_ptr<PeripheralManager> manager_;
  std::optional<CharacteristicSpec> commandCharacteristic_;
  std::optional<CharacteristicSpec> acknowledgementCharacteristic_;
  std::optional<CentralId> activeCentral_;
  std::optional<Bytes> pendingAckData_;
  std::deque<double> recentCommandTimes_;
  bool shuttingDown_ = false;
  bool servicesRemoved_ = false;  // the last step of shutdown has run
};

}  // namespace cuevane::ble
