// The real helper binary over pipes, with no reachable system bus (so Bluetooth reads as
// unknown and the helper must keep serving its controller anyway).
#include <csignal>

#include <gtest/gtest.h>

#include "tests/support/cpp/child_process.h"

namespace cuevane::ble {
namespace {

using namespace std::chrono_literals;
using cuevane::testing::ChildProcess;

const std::string shutdownEvent = R"({"type":"ble_state_changed","state":"disconnected","message":"shutdown"})";

// Starts a new helper process for each test and reads its first event in the constructor, so the
// tests begin with that line already gone from standard output.
class HelperProcess : public ::testing::Test {
 protected:
  HelperProcess()
      : helper(CUEVANE_BLE_PERIPHERAL_PATH, {},
               {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cuevane-test-bus"}}) {
    // The first event comes from the first state report.
    EXPECT_EQ(helper.read_line(),
              R"({"type":"ble_state_changed","state":"unavailable","message":"Bluetooth state unknown"})");
  }
  ChildProcess helper;
};

// Bad lines must neither stop the helper nor reach standard output. The valid acknowledgement at
// the end marks the point where everything before it has been handled, so the diagnostics are
// collected only after its events have been read.
TEST_F(HelperProcess, BadControllerLinesOnlyWriteDiagnostics) {
  for (const char* line : {"", "{}", "[]", "not json", R"({"type":7})", R"({"type":"pairing"})",
                           R"({"type":"command_acknowledgement","status":"executed"})"})
    helper.write_line(line);
  // The carriage return does not make the line malformed: it is parsed, and its unknown type gives
  // the third "unsupported" diagnostic.
  helper.write_raw("{\"type\":\"nope\"}\r\n");
  helper.write_line(std::string(100 * 1024, 'x'));  // far over any sane line: dropped whole
  helper.write_line(R"({"type":"command_acknowledgement","commandId":"abcdefghijklm","status":"executed"})");
  // Still alive and in order: a valid line after all of them is handled.
  helper.write_line(R"({"type":"command_acknowledgement","commandId":"a1","status":"executed"})");
  EXPECT_EQ(helper.read_line(), R"({"type":"ack_received_from_controller","commandId":"a1","status":"executed"})");
  EXPECT_EQ(helper.read_line(), R"({"type":"ack_waiting_for_subscriber","reason":"controller_ack"})");
  EXPECT_EQ(helper.read_line(300ms), std::nullopt);
  const std::string malformed = "Ignoring malformed controller input";
  const std::string unsupported = "Ignoring unsupported controller input";
  // In order: five malformed and two unsupported lines from the loop, the unsupported CRLF line,
  // the overlong line as a single malformed one, then the oversized acknowledgement.
  EXPECT_EQ(helper.stderr_lines(100ms),
            (std::vector<std::string>{malformed, malformed, malformed, malformed, malformed, unsupported, unsupported,
                                      unsupported, malformed, "Ignoring oversized acknowledgement for abcdefghijklm"}));
}

TEST_F(HelperProcess, ShutdownLineWritesOneEventAndExitsAfterAShortDelay) {
  // Taken before the line is written, so the pipe and the helper's own work can only lengthen the
  // measured time.
  auto start = std::chrono::steady_clock::now();
  helper.write_line(R"({"type":"shutdown","extra":1})");
  EXPECT_EQ(helper.read_line(), shutdownEvent);
  EXPECT_EQ(helper.wait_exit(2s), 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 45ms);  // the 50 ms grace period really happens
  EXPECT_EQ(helper.read_line(100ms), std::nullopt);
}

TEST_F(HelperProcess, SecondShutdownLineExitsAtOnce) {
  helper.write_line(R"({"type":"shutdown"})");
  helper.write_line(R"({"type":"shutdown"})");
  EXPECT_EQ(helper.wait_exit(2s), 0);
  EXPECT_EQ(helper.read_line(100ms), shutdownEvent);
  EXPECT_EQ(helper.read_line(100ms), std::nullopt);
}

// Signals take the same shutdown path as the controller's line. Reading the event first makes sure
// SIGTERM has been handled before SIGINT is sent; with both pending at once, their order would not
// be certain.
TEST_F(HelperProcess, SigtermThenSigintExitsAtOnceWithOneEvent) {
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.read_line(), shutdownEvent);
  helper.signal(SIGINT);
  EXPECT_EQ(helper.wait_exit(2s), 0);
  EXPECT_EQ(helper.read_line(100ms), std::nullopt);
}

// End of input is not a shutdown request. An unterminated last line is still handled when the pipe
// closes, and the helper then runs on until it gets a signal.
TEST_F(HelperProcess, ClosingStdinLeavesItRunningUntilASignal) {
  helper.write_raw(R"({"type":"command_acknowledgement","commandId":"tail","status":"failed"})");  // no newline
  helper.close_stdin();
  EXPECT_EQ(helper.read_line(), R"({"type":"ack_received_from_controller","commandId":"tail","status":"failed"})");
  EXPECT_EQ(helper.wait_exit(500ms), std::nullopt);
  EXPECT_TRUE(helper.stderr_lines().empty());
  helper.signal(SIGINT);
  // The 50 ms flush has no subscriber and writes its own waiting event first, so this looks for
  // the shutdown line instead of taking the next one.
  EXPECT_EQ(helper.read_line_containing("shutdown"), shutdownEvent);
  EXPECT_EQ(helper.wait_exit(2s), 0);
}

}  // namespace
}  // namespace cuevane::ble
