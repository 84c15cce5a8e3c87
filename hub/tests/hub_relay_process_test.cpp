// The real cuevane-hub against the real cuevane-relay on loopback, with cuevane-watch playing the
// watch: the page messages of whole relay sessions, in order.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "hub_process.h"
#include "relay/tests/relay_process.h"

namespace cuevane::hub::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const fs::path kBin = RELAY_BIN_DIR;

// A run that could not be started, or was ended by a signal, leaves exit_code at -1. After a
// failed start output is null, and after unreadable output it is a discarded value; value() throws
// on both, so a test that reads them stops there.
struct WatchRun {
  int exit_code = -1;
  Json output;  // the last JSON line it printed
};

// Each test gets its own relay, port and scratch directory. The hub is not started in SetUp,
// because tests differ in its time-out; they call start_hub() themselves.
class HubRelayTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
  // possibly with dir_ empty and no hub.
  void SetUp() override {
    for (const char* name : {"cuevane-relay", "cuevane-watch"}) {
      if (!fs::exists(kBin / name)) GTEST_SKIP() << name << " is not built (component relay)";
    }
    // mkdtemp writes the final name over the X characters, so this has to be a writable array
    // rather than a pointer to a literal.
    char pattern[] = "/tmp/cuevane-hub-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(relay_.start(kBin / "cuevane-relay", {}), "");
  }
  // The hub is dropped before the relay it is connected to, and both before the directory that
  // holds the hub's log is deleted.
  void TearDown() override {
    hub_.reset();
    relay_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string relay_http() const { return "http://127.0.0.1:" + std::to_string(relay_.port()); }

  // Needs a running relay, since the port goes into the hub's environment. The helper path does
  // not exist, so no Bluetooth helper can run, and XDG_STATE_HOME puts the log where
  // expect_codes_not_logged() looks for it.
  HubProcess& start_hub(const std::string& command_timeout_ms = "") {
    hub_ = std::make_unique<HubProcess>(
        HUB_BINARY,
        std::map<std::string, std::string>{{"CUEVANE_RELAY_URL", "ws://127.0.0.1:" + std::to_string(relay_.port())},
                                           {"CUEVANE_DEFAULT_MODE", "relay"},
                                           {"CUEVANE_BLE_HELPER", "/nonexistent/helper"},
                                           {"CUEVANE_HUB_COMMAND_TIMEOUT_MS", command_timeout_ms},
                                           {"XDG_STATE_HOME", (dir_ / "hub-state").string()}});
    return *hub_;
  }

  // Runs cuevane-watch with its own token store; blocks until it ends.
  WatchRun watch(const std::string& args) {
    // Each call is a new process, so a pairing reaches a later "send" only through the files under
    // dir_/watch. The args go in unquoted, so the shell splits "pair 123456" into two arguments.
    const std::string command = "XDG_STATE_HOME='" + (dir_ / "watch").string() + "' '" +
                                (kBin / "cuevane-watch").string() + "' --json --relay " + relay_http() + " " + args +
                                " 2>/dev/null";
    WatchRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::string last;
    // Each read overwrites the one before, which leaves the final line, provided it fits in 4095
    // characters with its newline.
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) last = buffer;
    const int status = ::pclose(pipe);
    // WEXITSTATUS means something only after a normal exit. The -1 for other endings cannot be
    // confused with a real exit code, which lies between 0 and 255.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The last argument turns exceptions off, so text that is not JSON gives a discarded value.
    run.output = Json::parse(last, nullptr, false);
    return run;
  }

  // The next line, parsed; fails the test on silence.
  Json next(std::chrono::milliseconds timeout = 10s) {
    auto line = hub_->read_line(timeout);
    EXPECT_TRUE(line) << "the hub said nothing";
    // After silence the caller gets a null value, and calling value() on it throws, so the test
    // ends instead of comparing defaults.
    return line ? Json::parse(*line, nullptr, false) : Json();
  }
  // Compares raw text, so the order of members and the spacing count too. Silence shows up in the
  // failure as "(nothing)".
  void expect_next(const std::string& line) { EXPECT_EQ(hub_->read_line(10s).value_or("(nothing)"), line); }

  // A `session` line with its members in the page's order; returns its pairing code.
  std::string expect_session() {
    Json session = next();
    EXPECT_EQ(session.value("type", ""), "session") << session.dump();
    std::vector<std::string> keys;
    // ordered_json keeps members in the order they arrived; the plain json type would sort them by
    // name and make this check meaningless.
    for (const auto& [key, value] : session.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "sessionId", "pairingCode", "expiresAt", "pairingCodeExpiresAt",
                                              "phoneRemote"}));
    // The phone remote at the address the hub reaches the relay by, which is this computer only.
    const Json remote = session.value("phoneRemote", Json::object());
    EXPECT_TRUE(std::regex_match(remote.value("url", ""), std::regex(R"(http://127\.0\.0\.1:[0-9]+/remote)")))
        << remote.dump();
    EXPECT_EQ(remote.value("loopbackOnly", false), true);
    const std::string code = session.value("pairingCode", "");
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    // The session has to outlive its pairing code. With both members absent this compares 0 with 0
    // and fails as well.
    EXPECT_GT(session.value("expiresAt", 0LL), session.value("pairingCodeExpiresAt", 0LL));
    expect_next(R"({"type":"watch_status","status":"waiting_for_pairing"})");
    // Kept for the end of the test: the codes are searched for in the log, and the ids show that a
    // new session is a different one.
    codes_.push_back(code);
    session_ids_.push_back(session.value("sessionId", ""));
    return code;
  }

  // Call it after the hub has exited, so that the log is complete.
  void expect_codes_not_logged() {
    std::ifstream in(dir_ / "hub-state" / "cuevane" / "hub.log");
    std::stringstream text;
    text << in.rdbuf();
    // A missing or empty log would let the search below pass without having looked at anything.
    EXPECT_FALSE(text.str().empty());
    for (const auto& code : codes_) EXPECT_EQ(text.str().find(code), std::string::npos) << "pairing code in the log";
  }

  fs::path dir_;
  relay::testing::RelayProcess relay_;
  std::unique_ptr<HubProcess> hub_;
  std::vector<std::string> codes_;
  std::vector<std::string> session_ids_;
};

TEST_F(HubRelayTest, AFullSessionPairCommandsNewCodeAndDisconnect) {
  auto& hub = start_hub();
  expect_next(R"({"type":"sidecar_ready","relayUrl":"ws://127.0.0.1:)" + std::to_string(relay_.port()) +
              R"(","defaultMode":"relay"})");
  // Passes over the lines between the greeting and the mode; from here on each line is checked in
  // strict order.
  ASSERT_TRUE(hub.wait_for("connection_mode", 10s));
  expect_next(R"({"type":"relay_status","status":"connecting"})");
  expect_next(R"({"type":"relay_status","status":"connected"})");
  const std::string code = expect_session();

  EXPECT_EQ(watch("pair " + code).exit_code, 0);
  expect_next(R"({"type":"watch_status","status":"connected"})");

  struct Round {
    const char* command;
    const char* result;  // the page's input_dispatch_result, without its requestId
    const char* status;  // what the watch hears
    const char* watch_result;
  };
  // The message about the ended slide show reaches the watch as result "X", whereas the time-out
  // in the last test gives "D".
  const Round rounds[] = {
      {"next", R"("status":"executed")", "executed", "E"},
      {"start", R"("status":"failed","message":"PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended.")",
       "failed", "X"},
  };
  for (const auto& round : rounds) {
    // cuevane-watch blocks until its command is answered, and the answer comes from this thread
    // playing the page, so the two must run side by side.
    auto sent = std::async(std::launch::async, [&] { return watch(std::string("send ") + round.command); });
    Json request = next();
    EXPECT_EQ(request.value("type", ""), "input_dispatch_requested") << request.dump();
    EXPECT_EQ(request.value("transport", ""), "relay");
    expect_next(R"({"type":"watch_status","status":"command_received"})");
    hub.write_line(R"({"type":"input_dispatch_result","requestId":")" + request.value("requestId", "") + "\"," +
                   round.result + "}");
    expect_next(R"({"type":"watch_status","status":"command_acknowledged"})");
    Json acknowledged = next();
    EXPECT_EQ(acknowledged.value("type", ""), "command_acknowledged");
    EXPECT_EQ(acknowledged.value("status", ""), round.status);
    WatchRun run = sent.get();
    // The exit code tells whether the command got an answer, not whether it succeeded: the failed
    // round also ends with 0.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output.value("status", ""), round.status) << run.output.dump();
    EXPECT_EQ(run.output.value("result", ""), round.watch_result);
    EXPECT_EQ(run.output.value("command", ""), request.value("command", "")) << run.output.dump();
    // The defaults differ on purpose, so an id missing at both ends does not pass as a match.
    EXPECT_EQ(acknowledged.value("commandId", ""), run.output.value("commandId", "?"));
  }

  // A forced new code cuts the paired watch off.
  hub.write_line(R"({"type":"new_session","force":true})");
  // The link to the relay stays up, so the new session follows the mode with no relay_status
  // between them.
  expect_next(R"({"type":"connection_mode","mode":"relay"})");
  const std::string second = expect_session();
  EXPECT_NE(session_ids_[0], session_ids_[1]);
  EXPECT_EQ(watch("send next").exit_code, 1);  // its token no longer works

  EXPECT_EQ(watch("pair " + second).exit_code, 0);
  expect_next(R"({"type":"watch_status","status":"connected"})");
  hub.write_line(R"({"type":"disconnect"})");
  expect_next(R"({"type":"session_cleared"})");
  expect_next(R"({"type":"watch_status","status":"disconnected"})");
  EXPECT_EQ(watch("send next").exit_code, 1);
  EXPECT_FALSE(hub.read_line(300ms)) << "nothing else after a disconnect";

  hub.write_line(R"({"type":"shutdown"})");
  ASSERT_TRUE(hub.wait_exit(5s));
  expect_codes_not_logged();
}

TEST_F(HubRelayTest, ARelayRestartReconnectsAndStartsANewSession) {
  auto& hub = start_hub();
  ASSERT_TRUE(hub.wait_for("relay_status", 10s, "connected"));
  const std::string code = expect_session();
  EXPECT_EQ(watch("pair " + code).exit_code, 0);
  expect_next(R"({"type":"watch_status","status":"connected"})");

  // Read before the relay is stopped, because the next one must listen on the same port: the hub
  // got its relay address once, at its start.
  const auto port = relay_.port();
  ::kill(relay_.pid(), SIGKILL);  // gone without a word, as a crash or a network drop
  relay_.stop();
  expect_next(R"({"type":"relay_status","status":"reconnecting"})");
  ASSERT_EQ(relay_.start(kBin / "cuevane-relay", {"--listen", "127.0.0.1:" + std::to_string(port)}), "");
  ASSERT_EQ(relay_.port(), port);
  expect_next(R"({"type":"relay_status","status":"connected"})");
  // The new relay knows nothing of the old session: the page hears so, then gets a new code.
  expect_next(R"({"type":"session_cleared"})");
  expect_next(R"({"type":"watch_status","status":"disconnected"})");
  const std::string fresh = expect_session();
  EXPECT_EQ(watch("pair " + fresh).exit_code, 0);
  expect_next(R"({"type":"watch_status","status":"connected"})");

  hub.write_line(R"({"type":"start_direct_bluetooth"})");  // leaving relay mode ends the session
  EXPECT_TRUE(hub.wait_for("session_cleared", 5s));
  EXPECT_EQ(watch("send next").exit_code, 1);
  hub.write_line(R"({"type":"shutdown"})");
  ASSERT_TRUE(hub.wait_exit(5s));
  expect_codes_not_logged();
}

TEST_F(HubRelayTest, ACommandThePageNeverAnswersFailsToTheWatchInTime) {
  // With 500 ms to answer and nobody playing the page, the hub itself has to fail the command, and
  // both the page and the waiting watch must hear of it.
  auto& hub = start_hub("500");
  ASSERT_TRUE(hub.wait_for("relay_status", 10s, "connected"));
  EXPECT_EQ(watch("pair " + expect_session()).exit_code, 0);
  auto sent = std::async(std::launch::async, [&] { return watch("send previous"); });
  ASSERT_TRUE(hub.wait_for("input_dispatch_requested", 10s));
  auto acknowledged = hub.wait_for("command_acknowledged", 10s);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->value("status", ""), "failed");
  WatchRun run = sent.get();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output.value("status", ""), "failed") << run.output.dump();
  EXPECT_EQ(run.output.value("result", ""), "D");
}

}  // namespace
}  // namespace cuevane::hub::testing
