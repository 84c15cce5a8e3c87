// Who can hear the acknowledgement characteristic, as far as BlueZ lets us know.
//
// BlueZ asks an application for notifications once per characteristic and then fans every
// notification out to all subscribed devices itself. AcquireNotify names the device that enabled
// them first; StartNotify names nobody; devices that enable them while the socket is open are
// only counted inside BlueZ. The socket closes (or StopNotify comes) when the last one leaves.
// So a device is known here when AcquireNotify named it, or when it writes a command while some
// subscriber is unnamed (StartNotify, or the devices left over when a known one disconnected).
// It stops being known when its link drops or when notifications end altogether; each change is
// announced as the subscribe/unsubscribe of that central.
//
// Plain logic, no D-Bus: GattApplication feeds it what BlueZ does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ble-peripheral/peripheral_manager.h"

namespace cuevane::ble::bluez {

class Subscribers {
 public:
  using Announce = std::function<void(const CentralId&)>;
  Subscribers(Announce subscribed, Announce unsubscribed);

  // AcquireNotify from `device`: notifications now go through a new socket.
  void acquired(const CentralId& device);
  // StartNotify: a device we cannot name enabled notifications (sent as Value changes).
  void started();
  // StopNotify, the socket closed, or the service went away: nobody is subscribed any more.
  void ended();
  // The device's link dropped.
  void deviceGone(const CentralId& device);
  // The device wrote a command; called before the write is handed on.
  void wrote(const CentralId& device);

  bool notifying() const { return notifying_; }
  // Whether a notification sent now reaches `device` (BlueZ sends it to every subscriber).
  bool reaches(const CentralId& device) const;

 private:
  Announce subscribed_;
  Announce unsubscribed_;
  std::vector<CentralId> known_;  // in the order they became known
  bool unnamed_ = false;          // some subscriber may be one we cannot name
  bool notifying_ = false;
};

}  // namespace cuevane::ble::bluez
