#include "ble-peripheral/bluez/subscribers.h"

#include <algorithm>
#include <utility>

namespace cuevane::ble::bluez {

Subscribers::Subscribers(Announce subscribed, Announce unsubscribed)
    : subscribed_(std::move(subscribed)), unsubscribed_(std::move(unsubscribed)) {}

void Subscribers::acquired(const CentralId& device) {
  notifying_ = true;
  if (!reaches(device)) known_.push_back(device);
  subscribed_(device);  // also when known: the same watch subscribing again
}

void Subscribers::started() {
  notifying_ = true;
  unnamed_ = true;
}

void Subscribers::ended() {
  notifying_ = false;
  unnamed_ = false;
  const auto leaving = std::exchange(known_, {});
  for (const auto& device : leaving) unsubscribed_(device);
}

void Subscribers::deviceGone(const CentralId& device) {
  auto it = std::find(known_.begin(), known_.end(), device);
  if (it == known_.end()) return;
  known_.erase(it);
  // Others may still be subscribed (the socket stays open for them), but BlueZ will not name them.
  if (notifying_) unnamed_ = true;
  unsubscribed_(device);
}

void Subscribers::wrote(const CentralId& device) {
  if (!notifying_ || !unnamed_ || device.empty() || reaches(device)) return;
  known_.push_back(device);
  subscribed_(device);
}

bool Subscribers::reaches(const CentralId& device) const {
  return std::find(known_.begin(), known_.end(), device) != known_.end();
}

}  // namespace cuevane::ble::bluez
