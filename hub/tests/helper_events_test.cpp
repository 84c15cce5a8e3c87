#include "hub/src/helper_events.h"

#include <gtest/gtest.h>

namespace cuevane::hub {
namespace {

std::vector<std::string> dumped(const HelperEffect& effect) {
  std::vector<std::string> out;
  for (const auto& m : effect.page_messages) out.push_back(m.dump());
  return out;
}

TEST(HelperEvents, MapsEveryEventOntoThePageStatus) {
  struct Case {
    const char* event;
    std::vector<std::string> page;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ble_state_changed","state":"advertising"})", {R"({"type":"ble_status","status":"advertising"})"}},
      {R"({"type":"ble_state_changed","state":"connected"})", {R"({"type":"ble_status","status":"connected"})"}},
      {R"({"type":"ble_state_changed","state":"disconnected"})", {R"({"type":"ble_status","status":"disconnected"})"}},
      {R"({"type":"ble_state_changed","state":"disconnected","message":"Bluetooth manager resetting"})",
       {R"({"type":"ble_status","status":"disconnected","message":"Bluetooth manager resetting"})"}},
      {R"({"type":"ble_state_changed","state":"disconnected","message":"shutdown"})",
       {R"({"type":"ble_status","status":"stopped"})"}},
      {R"({"type":"ble_state_changed","state":"powered_off"})", {R"({"type":"ble_status","status":"powered_off"})"}},
      {R"({"type":"ble_state_changed","state":"unauthorized"})", {R"({"type":"ble_status","status":"unauthorized"})"}},
      {R"({"state":"unavailable","message":"Bluetooth LE peripheral mode is unsupported","type":"ble_state_changed"})",
       {R"({"type":"ble_status","status":"unavailable","message":"Bluetooth LE peripheral mode is unsupported"})"}},
      {R"({"type":"ble_state_changed","state":"error","message":"Advertising failed"})",
       {R"({"type":"ble_status","status":"failed","message":"Advertising failed"})"}},
      {R"({"type":"watch_connected"})", {R"({"type":"watch_status","status":"connected"})"}},
      {R"({"type":"watch_disconnected"})", {R"({"type":"watch_status","status":"disconnected"})"}},
      {R"({"type":"ack_notified","frame":"PP1|A|a1|E","reason":"controller_ack"})",
       {R"({"type":"watch_status","status":"command_acknowledged"})"}},
      // Diagnostics only: nothing for the page.
      {R"({"type":"malformed_command","message":"Frame too long"})", {}},
      {R"({"type":"ack_received_from_controller","commandId":"a1","status":"executed"})", {}},
      {R"({"type":"ack_notify_backpressure","reason":"controller_ack"})", {}},
      {R"({"type":"ack_waiting_for_subscriber","reason":"controller_ack"})", {}},
      {R"({"type":"ack_pending_on_disconnect"})", {}},
      {R"({"type":"ble_state_changed","state":"dancing"})", {}},
      {R"({"type":"ble_state_changed"})", {}},
      {R"({"type":"something_new"})", {}},
      {"not json", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    auto effect = interpret_helper_line(c.event);
    EXPECT_EQ(dumped(effect), c.page) << c.event;
    EXPECT_FALSE(effect.command) << c.event;
    EXPECT_FALSE(effect.log.empty()) << c.event;
  }
}

TEST(HelperEvents, CommandsBecomeWatchCommands) {
  auto effect = interpret_helper_line(
      R"({"type":"command_received","protocolVersion":2,"commandId":"a1","command":"NEXT_SLIDE"})");
  ASSERT_TRUE(effect.command);
  EXPECT_EQ(effect.command->command_id, "a1");
  EXPECT_EQ(effect.command->protocol_version, 2);
  EXPECT_EQ(effect.command->command, "NEXT_SLIDE");
  EXPECT_EQ(dumped(effect), std::vector<std::string>{R"({"type":"watch_status","status":"command_received"})"});
}

TEST(HelperEvents, UnusableCommandsWithAnIdAreRejectedSoTheWatchHearsBack) {
  struct Case {
    const char* event;
    bool rejected;  // false: no usable id, nothing can be answered
  };
  const Case cases[] = {
      {R"({"type":"command_received","protocolVersion":1,"commandId":"a1","command":"PING"})", true},
      {R"({"type":"command_received","protocolVersion":3,"commandId":"a1","command":"NEXT_SLIDE"})", true},
      {R"({"type":"command_received","protocolVersion":"1","commandId":"a1","command":"NEXT_SLIDE"})", true},
      {R"({"type":"command_received","protocolVersion":1,"commandId":"a1"})", true},
      {R"({"type":"command_received","protocolVersion":1,"command":"NEXT_SLIDE"})", false},
      {R"({"type":"command_received","protocolVersion":1,"commandId":"","command":"NEXT_SLIDE"})", false},
  };
  for (const auto& c : cases) {
    auto effect = interpret_helper_line(c.event);
    EXPECT_FALSE(effect.command) << c.event;
    EXPECT_TRUE(effect.page_messages.empty()) << c.event;
    EXPECT_EQ(effect.reject.has_value(), c.rejected) << c.event;
  }
}

TEST(HelperEvents, ControllerLines) {
  EXPECT_EQ(helper_shutdown_line(), R"({"type":"shutdown"})");
  EXPECT_EQ(helper_acknowledgement_line({"a1", 2, "NEXT_SLIDE"}, {true, std::nullopt}),
            R"({"type":"command_acknowledgement","commandId":"a1","status":"executed","protocolVersion":2})");
  EXPECT_EQ(
      helper_acknowledgement_line({"b7", 1, "END_PRESENTATION"}, {false, "PRESENTATION_ENDED"}),
      R"({"type":"command_acknowledgement","commandId":"b7","status":"failed","errorCode":"PRESENTATION_ENDED","protocolVersion":1})");
}

}  // namespace
}  // namespace cuevane::hub
