// Test doubles for the helper logic: a recording PeripheralManager, a manual main queue driven by
// a controllable clock, and an output that keeps events and diagnostics in one ordered log.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble-peripheral/cuevane_ble_peripheral.h"

namespace cuevane::ble::testing {

class FakePeripheralManager final : public PeripheralManager {
 public:
  ManagerState currentState = ManagerState::unknown;
  bool acceptUpdates = true;       // false plays a full transmit queue
  std::vector<std::string> calls;  // "removeAllServices", "addService", ...
  std::optional<ServiceSpec> lastService;
  std::optional<AdvertisementData> lastAdvertisement;
  std::vector<std::pair<std::uint64_t, AttResult>> answers;
  struct Update {
    std::string frame;
    std::string characteristicUuid;
    std::vector<CentralId> centrals;
  };
  std::vector<Update> updates;

  ManagerState state() const override { return currentState; }
  void removeAllServices() override { calls.push_back("removeAllServices"); }
  void addService(const ServiceSpec& service) override {
    calls.push_back("addService");
    lastService = service;
  }
  void startAdvertising(const AdvertisementData& data) override {
    calls.push_back("startAdvertising");
    lastAdvertisement = data;
  }
  void stopAdvertising() override { calls.push_back("stopAdvertising"); }
  void respondToRequest(const WriteRequest& request, AttResult result) override {
    calls.push_back("respond");
    answers.emplace_back(request.id, result);
  }
  bool updateValue(const Bytes& value, const std::string& uuid, const std::vector<CentralId>& centrals) override {
    calls.push_back("updateValue");
    if (!acceptUpdates) return false;
    updates.push_back({std::string(value.begin(), value.end()), uuid, centrals});
    return true;
  }
};

class ManualClock final : public Clock {
 public:
  double t = 1000.0;
  double now() const override { return t; }
};

// Tasks run only when the test advances time, in due order (ties in posting order).
class ManualQueue final : public MainQueue {
 public:
  explicit ManualQueue(ManualClock& clock) : clock_(clock) {}
  void post(std::function<void()> task) override { postAfter(0, std::move(task)); }
  void postAfter(double seconds, std::function<void()> task) override {
    tasks_.emplace(std::make_pair(clock_.t + seconds, next_++), std::move(task));
  }
  void advance(double seconds) {
    double until = clock_.t + seconds;
    while (!tasks_.empty() && tasks_.begin()->first.first <= until + 1e-9) {
      auto node = tasks_.extract(tasks_.begin());
      clock_.t = std::max(clock_.t, node.key().first);
      node.mapped()();
    }
    clock_.t = until;
  }
  std::size_t pending() const { return tasks_.size(); }

 private:
  ManualClock& clock_;
  std::map<std::pair<double, unsigned long>, std::function<void()>> tasks_;
  unsigned long next_ = 0;
};

class RecordingOutput final : public EventOutput {
 public:
  // Events as compact JSON, diagnostics as "stderr: text", in the order written.
  std::vector<std::string> log;
  void emit(const Event& event) override { log.push_back(event.dump()); }
  void diagnostic(std::string_view message) override { log.push_back("stderr: " + std::string(message)); }
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

// A peripheral wired to all three doubles.
struct PeripheralFixture {
  ManualClock clock;
  ManualQueue queue{clock};
  RecordingOutput output;
  FakePeripheralManager* manager = nullptr;
  std::vector<int> exits;
  std::unique_ptr<CuevaneBlePeripheral> peripheral;

  PeripheralFixture() {
    peripheral = std::make_unique<CuevaneBlePeripheral>(
        PeripheralEnvironment{queue, clock, output, [this](int status) { exits.push_back(status); }},
        [this](PeripheralManagerDelegate&) {
          auto fake = std::make_unique<FakePeripheralManager>();
          manager = fake.get();
          return fake;
        });
  }
};

}  // namespace cuevane::ble::testing
