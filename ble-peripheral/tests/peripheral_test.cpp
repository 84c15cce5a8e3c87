/*
 * Drives the peripheral through its platform callbacks and controller input lines, with a fake
 * manager, clock and queue in place of Bluetooth and real time. The fake manager records calls,
 * write answers and notifications, while one output log collects both JSON events and diagnostics
 * marked "stderr: ", so their relative order can be checked. Taking the output empties it, so each
 * check sees what was written since the previous take. Delayed work runs when a test advances the
 * queue, which makes limits such as 50 ms and one second exact.
 */
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble-peripheral/gatt_identifiers.h"
#include "ble-peripheral/tests/fake_peripheral_manager.h"
#include "protocol/messages.h"

namespace cuevane::ble {
namespace {

using testing::PeripheralFixture;
using Log = std::vector<std::string>;

const std::string cmdUuid(commandCharacteristicUUID);
const std::string ackUuid(acknowledgementCharacteristicUUID);

// Each test gets a new fixture, so subscriptions, pending frames and rate-limit history do not
// carry over between tests.
class PeripheralTest : public ::testing::Test, public PeripheralFixture {
 protected:
  // The callback carries no state, so the manager's current state has to be set first for the
  // peripheral to read it.
  void reportState(ManagerState state) {
    manager->currentState = state;
    peripheral->peripheralManagerDidUpdateState();
  }
  // Powered on, service added, advertising, then `central` subscribed; clears the records.
  void connect(const CentralId& central = "watch-1") {
    // The steps follow the platform's order: publishing waits for power, advertising for the
    // service callback, and a watch subscribes last. Only output and calls are cleared at the end;
    // recorded answers and updates are kept.
    reportState(ManagerState::poweredOn);
    peripheral->didAddService(Ok{});
    peripheral->didStartAdvertising(Ok{});
    peripheral->didSubscribe(central, ackUuid);
    output.take();
    manager->calls.clear();
  }
  WriteRequest request(std::string_view frame, const CentralId& central = "watch-1",
                       const std::string& uuid = cmdUuid) {
    // Every request gets a fresh id, so the batch test can match each answer to its own request.
    return WriteRequest{++nextId, uuid, central, Bytes(frame.begin(), frame.end())};
  }
  AttResult write(std::string_view frame, const CentralId& central = "watch-1") {
    auto r = request(frame, central);
    peripheral->didReceiveWriteRequests({r});
    // Relies on the answer being given before didReceiveWriteRequests returns; a later answer
    // would leave an earlier write's result, or none, at the back.
    return manager->answers.back().second;
  }
  // The extra text is pasted in after the status field, so it must begin with a comma, as in
  // ,"protocolVersion":2.
  void ack(std::string_view commandId, std::string_view extra = "") {
    peripheral->handleInputLine(std::string(R"({"type":"command_acknowledgement","commandId":")") +
                                std::string(commandId) + R"(","status":"executed")" + std::string(extra) + "}");
  }
  std::uint64_t nextId = 0;
};

// Powered-on is left out because it writes no event of its own: it starts publishing, and
// "advertising" is reported only once that has succeeded. The states listed here must leave the
// manager untouched, which the last check confirms.
TEST_F(PeripheralTest, StateReportsMapToEvents) {
  struct Case {
    ManagerState state;
    std::string event;
  };
  const std::vector<Case> cases = {
      {ManagerState::unknown,
       R"({"type":"ble_state_changed","state":"unavailable","message":"Bluetooth state unknown"})"},
      {ManagerState::resetting,
       R"({"type":"ble_state_changed","state":"disconnected","message":"Bluetooth manager resetting"})"},
      {ManagerState::unsupported,
       R"({"type":"ble_state_changed","state":"unavailable","message":"Bluetooth LE peripheral mode is unsupported"})"},
      {ManagerState::unauthorized, R"({"type":"ble_state_changed","state":"unauthorized"})"},
      {ManagerState::poweredOff, R"({"type":"ble_state_changed","state":"powered_off"})"},
      {ManagerState::other, R"({"type":"ble_state_changed","state":"error","message":"Unknown Bluetooth state"})"},
  };
  for (const auto& c : cases) {
    reportState(c.state);
    EXPECT_EQ(output.take(), Log{c.event}) << static_cast<int>(c.state);
  }
  EXPECT_TRUE(manager->calls.empty());
}

// The hub reads exactly the declared states (checked where it reads them); here the other half:
// through every path that reports a state, the helper writes each declared state and no other.
TEST_F(PeripheralTest, WritesEveryDeclaredBluetoothStateAndNoOther) {
  // The six reports give unavailable, disconnected, unauthorized, powered_off and error. The
  // callbacks after them add advertising and connected, and repeat some of the earlier ones.
  for (ManagerState state : {ManagerState::unknown, ManagerState::resetting, ManagerState::unsupported,
                             ManagerState::unauthorized, ManagerState::poweredOff, ManagerState::other})
    reportState(state);
  peripheral->didAddService(Err("Not permitted"));
  reportState(ManagerState::poweredOn);
  peripheral->didAddService(Ok{});
  peripheral->didStartAdvertising(Ok{});
  peripheral->didSubscribe("watch-1", ackUuid);
  peripheral->didUnsubscribe("watch-1", ackUuid);
  peripheral->handleInputLine(R"({"type":"shutdown"})");
  std::set<std::string> written;
  for (const std::string& line : output.take()) {
    // The log also holds "stderr: " lines, which are not JSON. With exceptions turned off, parse
    // returns a discarded value for them, and the next line skips it.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("type", "") == protocol::helper_event::kBleStateChanged)
      written.insert(event.at("state").get<std::string>());
  }
  const std::set<std::string> declared(protocol::helper_ble_state::kAll.begin(),
                                       protocol::helper_ble_state::kAll.end());
  // Comparing whole sets fails both ways: on a declared state that is never written and on a
  // written state that is not declared.
  EXPECT_EQ(written, declared);
}

// Each stage waits for the callback of the one before: addService is called at power-on,
// startAdvertising after the service is added, and the "advertising" event comes only after
// advertising has started. Old services are removed before adding, and advertising is stopped
// before starting, so a repeated power-on begins from a known state.
TEST_F(PeripheralTest, PoweredOnPublishesThenAdvertisesAfterEachCallback) {
  reportState(ManagerState::poweredOff);
  reportState(ManagerState::poweredOn);
  EXPECT_EQ(output.take(), Log{R"({"type":"ble_state_changed","state":"powered_off"})"});
  EXPECT_EQ(manager->calls, (Log{"removeAllServices", "addService"}));
  ServiceSpec expected{
      "5E2A03F1-6C4D-4B8F-9F4E-2E7A7C9A0001",
      true,
      {{"5E2A03F1-6C4D-4B8F-9F4E-2E7A7C9A0002", 0x08, 0x02}, {"5E2A03F1-6C4D-4B8F-9F4E-2E7A7C9A0003", 0x10, 0x00}}};
  EXPECT_EQ(manager->lastService, expected);

  peripheral->didAddService(Ok{});
  EXPECT_EQ(manager->calls, (Log{"removeAllServices", "addService", "stopAdvertising", "startAdvertising"}));
  EXPECT_EQ(manager->lastAdvertisement, (AdvertisementData{{"5E2A03F1-6C4D-4B8F-9F4E-2E7A7C9A0001"}, "Cuevane"}));
  EXPECT_TRUE(output.take().empty());
  peripheral->didStartAdvertising(Ok{});
  EXPECT_EQ(output.take(), Log{R"({"type":"ble_state_changed","state":"advertising"})"});

  // A second powered-on report rebuilds everything from scratch.
  reportState(ManagerState::poweredOn);
  // Four calls came from the first round, so the rebuild adds the fifth and sixth:
  // removeAllServices at index 4, then addService.
  EXPECT_EQ(manager->calls.size(), 6u);
  EXPECT_EQ(manager->calls[4], "removeAllServices");
}

// Each failure gives an error event for the controller and then a diagnostic that names the failed
// stage. The empty call list shows that neither failure starts another attempt.
TEST_F(PeripheralTest, ServiceAndAdvertisingFailuresAreReportedWithoutRetry) {
  reportState(ManagerState::poweredOn);
  manager->calls.clear();
  peripheral->didAddService(Err("Not permitted"));
  peripheral->didStartAdvertising(Err("Maximum advertisements reached"));
  EXPECT_EQ(output.take(),
            (Log{R"({"type":"ble_state_changed","state":"error","message":"Not permitted"})",
                 "stderr: Service add failed: Not permitted",
                 R"({"type":"ble_state_changed","state":"error","message":"Maximum advertisements reached"})",
                 "stderr: Advertising failed: Maximum advertisements reached"}));
  EXPECT_TRUE(manager->calls.empty());
}

// A central becomes the active watch by subscribing to the acknowledgement characteristic while no
// other is active. Advertising stops at that point. Others are turned away with a diagnostic, and
// their later unsubscribe must not disturb the active watch.
TEST_F(PeripheralTest, OneWatchAtATime) {
  reportState(ManagerState::poweredOn);
  manager->calls.clear();
  peripheral->didSubscribe("watch-1", cmdUuid);  // not the acknowledgement characteristic
  EXPECT_TRUE(output.take().empty());
  EXPECT_FALSE(peripheral->activeCentral());

  peripheral->didSubscribe("watch-1", ackUuid);
  EXPECT_EQ(output.take(),
            (Log{R"({"type":"watch_connected"})", R"({"type":"ble_state_changed","state":"connected"})"}));
  EXPECT_EQ(manager->calls, Log{"stopAdvertising"});

  peripheral->didSubscribe("3f2a-b1", ackUuid);
  // The diagnostic prints the id in upper case, although it was passed in lower case.
  EXPECT_EQ(output.take(), Log{"stderr: Rejecting additional central 3F2A-B1; spike allows one watch"});
  peripheral->didUnsubscribe("3f2a-b1", ackUuid);
  EXPECT_TRUE(output.take().empty());
  EXPECT_EQ(peripheral->activeCentral(), "watch-1");

  // The same watch subscribing again is welcomed again.
  peripheral->didSubscribe("watch-1", ackUuid);
  EXPECT_EQ(output.take().size(), 2u);
}

TEST_F(PeripheralTest, ActiveWatchLeavingWithPendingFrameKeepsItForTheNextWatch) {
  connect();
  // The manager refuses the notification, so the flush at 50 ms leaves the frame pending, and it
  // is still there when the watch leaves.
  manager->acceptUpdates = false;
  ack("a1");
  queue.advance(0.05);
  output.take();
  manager->calls.clear();

  peripheral->didUnsubscribe("watch-1", ackUuid);
  // The pending notice comes before the disconnect events, and advertising restarts so that
  // another watch can connect.
  EXPECT_EQ(output.take(), (Log{R"({"type":"ack_pending_on_disconnect"})", R"({"type":"watch_disconnected"})",
                                R"({"type":"ble_state_changed","state":"disconnected"})"}));
  EXPECT_EQ(manager->calls, (Log{"stopAdvertising", "startAdvertising"}));
  ASSERT_TRUE(peripheral->pendingAckData());

  manager->acceptUpdates = true;
  peripheral->didSubscribe("watch-2", ackUuid);
  // The kept frame goes to the new watch during its subscribe callback, with no further delay, and
  // is addressed to watch-2 alone.
  EXPECT_EQ(output.take().back(), R"({"type":"ack_notified","frame":"PP1|A|a1|E","reason":"subscribe"})");
  EXPECT_EQ(manager->updates.back().centrals, std::vector<CentralId>{"watch-2"});
}

// Accepted writes fall at 0, 1/64, ... 9/64 s, and the loop ends at 0.15625 s. The eleventh write
// is then refused, because all ten are still within the last second.
TEST_F(PeripheralTest, RateLimitAllowsTenPerSlidingSecond) {
  connect();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(write("PP1|C|a" + std::to_string(i) + "|N"), AttResult::success);
    // 0.015625 is 1/64, which binary floating point holds exactly, so the sums do not blur the
    // one-second edge tested below.
    queue.advance(0.015625);
  }
  output.take();
  manager->calls.clear();
  EXPECT_EQ(write("PP1|C|b1|N"), AttResult::insufficientResources);
  EXPECT_EQ(output.take(), Log{R"({"type":"malformed_command","message":"BLE command rate limit exceeded"})"});
  EXPECT_EQ(manager->calls, Log{"respond"});  // the answer comes before the event

  queue.advance(1.0 - 0.15625);  // exactly one second after the first accepted write
  // At 1.0 s the first write is exactly one second old and no longer counts, which leaves nine.
  // This success also shows that the refused b1 was not counted, since it would have made ten. b2
  // fills the window again, so b3 is refused.
  EXPECT_EQ(write("PP1|C|b2|N"), AttResult::success);
  EXPECT_EQ(write("PP1|C|b3|N"), AttResult::insufficientResources);  // the second is 0.984375 s old
}

// Writes from a central other than the active watch are turned away before the rate limit, so 20
// of them use up nothing. From the active watch, one empty write, one without a value and eight
// malformed ones make ten, and the valid eleventh is refused.
TEST_F(PeripheralTest, MalformedAndEmptyWritesCountButStrangersDoNot) {
  connect();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(write("PP1|C|a1|N", "watch-2"), AttResult::unlikelyError);
  EXPECT_TRUE(output.take().empty());

  EXPECT_EQ(write(""), AttResult::invalidAttributeValueLength);
  EXPECT_EQ(output.take(), Log{R"({"type":"malformed_command","message":"BLE frame is empty"})"});
  auto noValue = request("");
  // A missing value differs from an empty one: both get the same length error, but only the empty
  // one is reported to the controller.
  noValue.value.reset();
  peripheral->didReceiveWriteRequests({noValue});
  EXPECT_EQ(manager->answers.back().second, AttResult::invalidAttributeValueLength);
  EXPECT_TRUE(output.take().empty());
  for (int i = 0; i < 8; ++i) write("XX");
  EXPECT_EQ(write("PP1|C|a1|N"), AttResult::insufficientResources);
}

TEST_F(PeripheralTest, WritesBeforeAnyWatchAreRefused) {
  reportState(ManagerState::poweredOn);
  output.take();
  EXPECT_EQ(write("PP1|C|a1|N"), AttResult::unlikelyError);
  EXPECT_TRUE(output.take().empty());
}

// One bad request does not stop the rest: each gets its own answer, in batch order. The write to
// the acknowledgement characteristic is refused without an event, and S under protocol 1 is
// refused as an unknown command though the same code under protocol 2 is accepted.
TEST_F(PeripheralTest, BatchIsAnsweredOneByOneInOrder) {
  connect();
  std::vector<WriteRequest> batch = {request("PP1|C|a1|N"), request("PP1|C|a1|N", "watch-1", ackUuid),
                                     request("CV2|C|a2|S"), request("PP1|C|a3|S")};
  peripheral->didReceiveWriteRequests(batch);
  EXPECT_EQ(manager->answers,
            (std::vector<std::pair<std::uint64_t, AttResult>>{{batch[0].id, AttResult::success},
                                                              {batch[1].id, AttResult::requestNotSupported},
                                                              {batch[2].id, AttResult::success},
                                                              {batch[3].id, AttResult::invalidAttributeValueLength}}));
  EXPECT_EQ(output.take(),
            (Log{R"({"type":"command_received","protocolVersion":1,"commandId":"a1","command":"NEXT_SLIDE"})",
                 R"({"type":"command_received","protocolVersion":2,"commandId":"a2","command":"START_PRESENTATION"})",
                 R"({"type":"malformed_command","message":"Unknown BLE command"})"}));
}

// Receipt is reported to the controller at once, but the frame goes out only when 50 ms have
// passed: still silent at 49 ms, sent at 50. Once the manager accepts it, nothing stays pending.
TEST_F(PeripheralTest, AcknowledgementIsNotifiedAfterFiftyMilliseconds) {
  connect();
  ack("a1");
  EXPECT_EQ(output.take(), Log{R"({"type":"ack_received_from_controller","commandId":"a1","status":"executed"})"});
  queue.advance(0.049);
  EXPECT_TRUE(output.take().empty());
  queue.advance(0.001);
  EXPECT_EQ(output.take(), Log{R"({"type":"ack_notified","frame":"PP1|A|a1|E","reason":"controller_ack"})"});
  ASSERT_EQ(manager->updates.size(), 1u);
  EXPECT_EQ(manager->updates[0].characteristicUuid, ackUuid);
  EXPECT_EQ(manager->updates[0].centrals, std::vector<CentralId>{"watch-1"});
  EXPECT_FALSE(peripheral->pendingAckData());
}

// There is room for one pending frame, and the newest wins. The 50 ms delays end at 0.05 s for a1
// and 0.07 s for a2; the clock runs on to 0.12 s, past both, yet only one notification is sent and
// it carries a2.
TEST_F(PeripheralTest, NewerAcknowledgementReplacesThePendingOne) {
  connect();
  ack("a1");
  queue.advance(0.02);
  ack("a2", R"(,"protocolVersion":2)");
  queue.advance(0.1);
  EXPECT_EQ(output.take(), (Log{R"({"type":"ack_received_from_controller","commandId":"a1","status":"executed"})",
                                R"({"type":"ack_received_from_controller","commandId":"a2","status":"executed"})",
                                R"({"type":"ack_notified","frame":"CV2|A|a2|E","reason":"controller_ack"})"}));
  EXPECT_EQ(manager->updates.size(), 1u);
}

// With no watch, the flush keeps the frame and reports that it is waiting. The next subscribe
// sends it straight after the two connection events.
TEST_F(PeripheralTest, AcknowledgementWaitsForASubscriber) {
  reportState(ManagerState::poweredOn);
  output.take();
  ack("a1");
  queue.advance(0.05);
  EXPECT_EQ(output.take().back(), R"({"type":"ack_waiting_for_subscriber","reason":"controller_ack"})");
  peripheral->didSubscribe("watch-1", ackUuid);
  EXPECT_EQ(output.take(), (Log{R"({"type":"watch_connected"})", R"({"type":"ble_state_changed","state":"connected"})",
                                R"({"type":"ack_notified","frame":"PP1|A|a1|E","reason":"subscribe"})"}));
}

// A refused notification is not retried on a timer: the frame stays pending until the platform
// says it is ready, and is then sent with the reason peripheral_ready.
TEST_F(PeripheralTest, BackPressureKeepsTheFrameUntilThePlatformIsReady) {
  connect();
  manager->acceptUpdates = false;
  ack("a1");
  queue.advance(0.05);
  EXPECT_EQ(output.take().back(), R"({"type":"ack_notify_backpressure","reason":"controller_ack"})");
  manager->acceptUpdates = true;
  peripheral->isReadyToUpdateSubscribers();
  EXPECT_EQ(output.take(), Log{R"({"type":"ack_notified","frame":"PP1|A|a1|E","reason":"peripheral_ready"})"});
  peripheral->isReadyToUpdateSubscribers();  // nothing pending: silent
  EXPECT_TRUE(output.take().empty());
}

// A 13-byte id would make a 21-byte frame, so the acknowledgement is dropped before anything
// changes: no receipt event is written and the pending a1 stays. The subscribe then sends a1
// without waiting for the 50 ms delay.
TEST_F(PeripheralTest, OversizedAcknowledgementIsIgnoredAndEarlierFrameStays) {
  reportState(ManagerState::poweredOn);
  ack("a1");
  output.take();
  ack("abcdefghijklm");
  EXPECT_EQ(output.take(), Log{"stderr: Ignoring oversized acknowledgement for abcdefghijklm"});
  peripheral->didSubscribe("watch-1", ackUuid);
  EXPECT_EQ(manager->updates.at(0).frame, "PP1|A|a1|E");
}

TEST_F(PeripheralTest, ControllerLinesAreValidated) {
  struct Case {
    std::string line;
    Log expected;
  };
  const std::string malformed = "stderr: Ignoring malformed controller input";
  const std::string unsupported = "stderr: Ignoring unsupported controller input";
  // Input that is not valid JSON in UTF-8, or not an object with a string type, is malformed; an
  // unknown type, or an acknowledgement without a string id and status, is unsupported. A version
  // of the wrong type is tolerated. For the oversized id, 60 + 2 + 2 = 64 bytes are echoed before
  // the dots, with the two-byte letter kept whole.
  const std::vector<Case> cases = {
      {"", {malformed}},
      {"{}", {malformed}},
      {"[]", {malformed}},
      {"not json", {malformed}},
      {R"({"type":1})", {malformed}},
      {R"({"type":"shutdown"} trailing)", {malformed}},
      {"{\"type\":\"x\xFF\"}", {malformed}},
      {R"({"type":"hello"})", {unsupported}},
      {R"({"type":"command_acknowledgement","status":"executed"})", {unsupported}},
      {R"({"type":"command_acknowledgement","commandId":"a1","status":5})", {unsupported}},
      {R"({"type":"command_acknowledgement","commandId":"a1","status":"executed","protocolVersion":"2"})",
       {R"({"type":"ack_received_from_controller","commandId":"a1","status":"executed"})"}},
      // Nesting beyond any real message is refused before it is parsed.
      {R"({"type":"command_acknowledgement","commandId":"a1","status":"executed","x":)" + std::string(40, '[') +
           std::string(40, ']') + "}",
       {malformed}},
      // An oversized id is echoed only in part.
      {R"({"type":"command_acknowledgement","commandId":")" + std::string(60, 'k') + "é" + std::string(1000, 'k') +
           R"(","status":"executed"})",
       {"stderr: Ignoring oversized acknowledgement for " + std::string(60, 'k') + "é" + std::string(2, 'k') + "..."}},
  };
  for (const auto& c : cases) {
    peripheral->handleInputLine(c.line);
    EXPECT_EQ(output.take(), c.expected) << c.line;
  }
}

// A null error code counts as none. Version 2.0 is accepted as 2, while 2.5, the string "2" and
// numbers too large for a signed 64-bit integer fall back to protocol 1. That also changes the
// result: PRESENTATION_ENDED gives X under CV2 but D under PP1.
TEST_F(PeripheralTest, AcknowledgementFieldsChooseTheFrame) {
  struct Case {
    std::string extra;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {R"("status":"failed","errorCode":null,"protocolVersion":2)", "CV2|A|a1|D"},
      {R"("status":"failed","errorCode":"PRESENTATION_ENDED","protocolVersion":2)", "CV2|A|a1|X"},
      {R"("status":"failed","errorCode":"PRESENTATION_ENDED","protocolVersion":2.0)", "CV2|A|a1|X"},
      {R"("status":"failed","errorCode":"PRESENTATION_ENDED","protocolVersion":2.5)", "PP1|A|a1|D"},
      {R"("status":"failed","errorCode":"PRESENTATION_ENDED","protocolVersion":"2")", "PP1|A|a1|D"},
      {R"("status":"executed","protocolVersion":18446744073709551615)", "PP1|A|a1|E"},
      {R"("status":"executed","protocolVersion":1e300)", "PP1|A|a1|E"},
  };
  connect();
  for (const auto& c : cases) {
    peripheral->handleInputLine(R"({"type":"command_acknowledgement","commandId":"a1",)" + c.extra + "}");
    // Lets the 50 ms delay pass so this case's frame is sent; otherwise the check below would read
    // the previous case's update.
    queue.advance(0.05);
    EXPECT_EQ(manager->updates.back().frame, c.frame) << c.extra;
  }
}

// With nothing pending, the service is removed during the shutdown call itself and the exit
// follows 50 ms later. A second shutdown skips that delay: exits is filled without the queue being
// advanced, and no second event is written.
TEST_F(PeripheralTest, ShutdownStopsOnceAndASecondCallExitsAtOnce) {
  connect();
  peripheral->handleInputLine(R"({"type":"shutdown","extra":1})");
  EXPECT_EQ(manager->calls, (Log{"stopAdvertising", "removeAllServices"}));
  EXPECT_EQ(output.take(), Log{R"({"type":"ble_state_changed","state":"disconnected","message":"shutdown"})"});
  reportState(ManagerState::poweredOn);            // ignored while shutting down
  peripheral->didUnsubscribe("watch-1", ackUuid);  // reported, but no advertising restart
  // Both events come from the unsubscribe, watch disconnected and state disconnected; the
  // powered-on report adds neither an event nor a call.
  EXPECT_EQ(output.take().size(), 2u);
  EXPECT_EQ(manager->calls.size(), 2u);
  queue.advance(0.049);
  EXPECT_TRUE(exits.empty());
  queue.advance(0.001);
  EXPECT_EQ(exits, std::vector<int>{0});

  PeripheralFixture second;
  second.peripheral->shutdown();
  second.peripheral->shutdown();
  EXPECT_EQ(second.exits, std::vector<int>{0});
  EXPECT_EQ(second.output.log.size(), 1u);
}

// A pending frame delays removal of the service, because the watch can no longer be notified once
// it is gone. If the frame is accepted, removal waits for the hand-over time counted from that
// moment; if not, it happens at the wait limit. In the last case the second back-pressure event
// comes from the ordinary 50 ms flush, still scheduled from the acknowledgement.
TEST_F(PeripheralTest, ShutdownHandsAPendingAcknowledgementToTheWatchBeforeRemovingTheService) {
  struct Case {
    const char* name;
    bool roomAtFirst;  // whether the transmit queue takes the frame at once
    bool roomLater;    // whether it frees up within the bound
    double removedAt;  // seconds after shutdown when the service goes
    Log events;        // after the shutdown event
  };
  const std::string notified = R"({"type":"ack_notified","frame":"PP1|A|a1|D","reason":"shutdown"})";
  const Case cases[] = {
      {"room at once", true, true, shutdownAckHandOverSeconds, {notified}},
      {"room later",
       false,
       true,
       0.03 + shutdownAckHandOverSeconds,
       {R"({"type":"ack_notify_backpressure","reason":"shutdown"})",
        R"({"type":"ack_notified","frame":"PP1|A|a1|D","reason":"peripheral_ready"})"}},
      {"never room",
       false,
       false,
       shutdownAckWaitSeconds,
       {R"({"type":"ack_notify_backpressure","reason":"shutdown"})",
        R"({"type":"ack_notify_backpressure","reason":"controller_ack"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shutdown cannot be undone, so each case builds its own peripheral instead of using the
    // inherited one.
    PeripheralFixture f;
    f.manager->currentState = ManagerState::poweredOn;
    f.peripheral->peripheralManagerDidUpdateState();
    f.peripheral->didSubscribe("watch-1", ackUuid);
    f.peripheral->handleInputLine(R"({"type":"command_acknowledgement","commandId":"a1","status":"failed"})");
    f.output.take();
    f.manager->calls.clear();
    f.manager->acceptUpdates = c.roomAtFirst;
    const double start = f.clock.t;
    f.peripheral->handleInputLine(R"({"type":"shutdown"})");  // 3 ms later in real life: before the flush
    if (!c.roomAtFirst) {
      f.queue.advance(0.03);
      f.manager->acceptUpdates = c.roomLater;
      if (c.roomLater) f.peripheral->isReadyToUpdateSubscribers();
    }
    // Turns a time counted from shutdown into a step from the current clock, since some cases have
    // already moved on by 0.03 s. It stops 1 ms short, so that removal is seen not to have
    // happened yet, and then to happen within the next millisecond.
    f.queue.advance(start + c.removedAt - 0.001 - f.clock.t);
    EXPECT_EQ(std::count(f.manager->calls.begin(), f.manager->calls.end(), "removeAllServices"), 0);
    f.queue.advance(0.001);
    EXPECT_EQ(f.manager->calls.back(), "removeAllServices");
    Log expected{R"({"type":"ble_state_changed","state":"disconnected","message":"shutdown"})"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(f.output.take(), expected);
    // The exit delay starts when the service is removed, not when shutdown was requested.
    f.queue.advance(shutdownExitDelaySeconds);
    EXPECT_EQ(f.exits, std::vector<int>{0});
  }
}

}  // namespace
}  // namespace cuevane::ble
