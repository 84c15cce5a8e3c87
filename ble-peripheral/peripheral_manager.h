// The peripheral-role operations the helper logic needs, shaped after CoreBluetooth's
// CBPeripheralManager so the logic reads the same on every platform. Backends: bluez/ (Linux),
// tests/fake_peripheral_manager.h (recording double).
//
// Threading: every call into a PeripheralManager and every delegate callback happens on the
// main queue. Asynchronous completions are delivered later on that same queue, never from
// inside the call that started them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble-peripheral/frames.h"
#include "common/result.h"

namespace cuevane::ble {

// Raw values follow CBManagerState. A state the platform reports that this list lacks (a later
// platform's) is `other`: a backend maps it there rather than passing a raw value on.
enum class ManagerState : int {
  unknown = 0,
  resetting = 1,
  unsupported = 2,
  unauthorized = 3,
  poweredOff = 4,
  poweredOn = 5,
  other = -1,
};

// ATT results of a write answer (the Bluetooth ATT error codes).
enum class AttResult : std::uint8_t {
  success = 0x00,
  requestNotSupported = 0x06,
  invalidAttributeValueLength = 0x0D,
  unlikelyError = 0x0E,
  insufficientResources = 0x11,
};

namespace properties {
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t writeWithoutResponse = 0x04;
inline constexpr std::uint8_t write = 0x08;
inline constexpr std::uint8_t notify = 0x10;
}  // namespace properties
namespace permissions {
inline constexpr std::uint8_t none = 0x00;
inline constexpr std::uint8_t writeable = 0x02;
}  // namespace permissions

struct CharacteristicSpec {
  std::string uuid;  // upper-case 128-bit UUID text
  std::uint8_t properties = 0;
  std::uint8_t permissions = 0;
  friend bool operator==(const CharacteristicSpec&, const CharacteristicSpec&) = default;
};

struct ServiceSpec {
  std::string uuid;
  bool primary = true;
  std::vector<CharacteristicSpec> characteristics;
  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

struct AdvertisementData {
  std::vector<std::string> serviceUuids;
  std::string localName;
  friend bool operator==(const AdvertisementData&, const AdvertisementData&) = default;
};

// A central is known by its stable identifier (CBCentral.identifier on macOS; the device
// address on BlueZ). Two centrals are the same watch when their identifiers are equal.
using CentralId = std::string;

// One ATT write request (CBATTRequest). `id` lets the backend find the request again when it is
// answered.
struct WriteRequest {
  std::uint64_t id = 0;
  std::string characteristicUuid;
  CentralId central;
  std::optional<Bytes> value;
};

// Callbacks, named after the CoreBluetooth delegate methods they stand for, so a macOS backend
// maps them one to one.
class PeripheralManagerDelegate {
 public:
  virtual ~PeripheralManagerDelegate() = default;
  // state() has changed.
  virtual void peripheralManagerDidUpdateState() = 0;
  // addService has finished: Ok, or an error whose message is the platform's description.
  virtual void didAddService(const Status& outcome) = 0;
  // startAdvertising has finished: Ok, or an error whose message is the platform's description.
  virtual void didStartAdvertising(const Status& outcome) = 0;
  // `central` can now hear the characteristic's notifications.
  virtual void didSubscribe(const CentralId& central, const std::string& characteristicUuid) = 0;
  // `central` no longer hears them: it turned them off, or it left.
  virtual void didUnsubscribe(const CentralId& central, const std::string& characteristicUuid) = 0;
  // Writes from centrals; each request must be answered exactly once with respondToRequest.
  virtual void didReceiveWriteRequests(const std::vector<WriteRequest>& requests) = 0;
  // After updateValue refused a value for a full transmit queue: there is room again.
  virtual void isReadyToUpdateSubscribers() = 0;
};

class PeripheralManager {
 public:
  virtual ~PeripheralManager() = default;
  virtual ManagerState state() const = 0;
  // Withdraws every published service; no callback.
  virtual void removeAllServices() = 0;
  // Publishes one service; completes through didAddService.
  virtual void addService(const ServiceSpec& service) = 0;
  // Completes through didStartAdvertising.
  virtual void startAdvertising(const AdvertisementData& data) = 0;
  // Stops at once; no callback.
  virtual void stopAdvertising() = 0;
  // Answers exactly one write request.
  virtual void respondToRequest(const WriteRequest& request, AttResult result) = 0;
  // Notifies `value` on the characteristic to `centrals`. False when the transmit queue is full;
  // isReadyToUpdateSubscribers follows once there is room.
  virtual bool updateValue(const Bytes& value, const std::string& characteristicUuid,
                           const std::vector<CentralId>& centrals) = 0;
};

}  // namespace cuevane::ble
