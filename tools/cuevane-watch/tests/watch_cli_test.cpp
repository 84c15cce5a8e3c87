// cuevane-watch: its command line, and the real tool against a real relay on loopback.
#include <filesystem>
#include <future>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "protocol/commands.h"
#include "relay/client/relay_clients.h"
#include "relay/tests/relay_process.h"
#include "tests/support/cpp/child_process.h"
#include "tools/cuevane-watch/watch_cli.h"

namespace cuevane::watch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The good line shows options before the action; each bad one must fail with a message containing
// the given fragment, which leaves the rest of the wording free to change.
TEST(WatchArgs, AcceptsActionsAndRejectsMistakes) {
  auto ok = parse_watch_args({"--relay", "http://127.0.0.1:9", "--json", "--protocol", "1", "send", "next"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->action, "send");
  EXPECT_EQ(ok->protocol_version, 1);
  EXPECT_TRUE(ok->json);
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  };
  // The order of checks matters here: a lone --relay also lacks an action, but the missing value
  // is found first, while the options are still being scanned.
  const Case cases[] = {
      {{}, "missing action"},
      {{"fly"}, "unknown action"},
      {{"pair"}, "exactly one"},
      {{"send", "sideways"}, "unknown command"},
      {{"leave", "now"}, "takes no argument"},
      {{"--protocol", "3", "leave"}, "--protocol"},
      {{"--relay", "https://relay.example:443", "leave"}, "--relay"},
      {{"--relay"}, "needs a value"},
      {{"--loud", "leave"}, "unknown option"},
  };
  for (const auto& c : cases) {
    auto r = parse_watch_args(c.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.mentions), std::string::npos) << r.error();
  }
}

// Frame codes, short words and full names all lead to the same full name, and case does not
// matter, as "x" and "Start" show.
TEST(WatchArgs, CommandWordsMapToPresentationCommands) {
  const std::pair<const char*, const char*> cases[] = {
      {"N", "NEXT_SLIDE"},       {"next", "NEXT_SLIDE"},          {"PREVIOUS_SLIDE", "PREVIOUS_SLIDE"},
      {"x", "END_PRESENTATION"}, {"Start", "START_PRESENTATION"}, {"b", "TOGGLE_BLACK_SCREEN"},
  };
  for (const auto& [word, command] : cases) EXPECT_EQ(command_from_word(word), std::optional<std::string>(command));
  EXPECT_FALSE(command_from_word("PING"));
  EXPECT_FALSE(command_from_word(""));
}

// A command added to the shared vocabulary is named in the help too.
TEST(WatchArgs, UsageNamesEveryWatchCommand) {
  const std::string usage = watch_usage();
  // The shared table may hold commands that a watch does not send, so those are skipped rather
  // than demanded of the help text.
  for (const protocol::Command& command : protocol::kCommands) {
    if (!protocol::is_watch_command(command.token)) continue;
    EXPECT_NE(usage.find(command.token), std::string::npos) << command.token;
  }
}

// A line that is not valid JSON is kept as a discarded value, so it still counts towards the
// number of lines. An exit_code of -1 means the tool did not exit normally in time.
struct ToolRun {
  int exit_code = -1;
  std::vector<json> lines;
};

// Runs the real tool to its end; every wait is bounded, so a tool that hangs fails the test.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "") {
  cuevane::testing::ChildProcess tool(CUEVANE_WATCH_BINARY, args);
  tool.write_raw(input);
  // Closing the input gives the interactive action its end of file; without it the tool would keep
  // waiting for another line.
  tool.close_stdin();
  ToolRun r;
  while (auto line = tool.read_line(30s)) r.lines.push_back(json::parse(*line, nullptr, false));
  const auto status = tool.wait_exit(30s);
  r.exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

// Gives each test its own relay and token file, so a pairing made in one test cannot be seen by
// the next. Tests play the desktop themselves through a DesktopClient.
class WatchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The short command timeout lets the test with a silent desktop finish after half a second.
    // The relay must be started before its port is read for the URL.
    ASSERT_EQ(relay_.start(CUEVANE_RELAY_BINARY, {"--command-timeout", "0.5"}), "");
    url_ = "http://127.0.0.1:" + std::to_string(relay_.port());
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("cuevane-watch-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    token_file_ = (dir_ / "token").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> args(std::vector<std::string> tail) {
    std::vector<std::string> a{"--relay", url_, "--token-file", token_file_, "--json"};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }

  // Answers every command the desktop gets until `count` were answered.
  void answer(relay::DesktopClient& d, int count, const char* status, std::optional<std::string> code = {}) {
    // A failed ASSERT leaves only this helper, not the calling test. The acknowledgement has to
    // arrive within the relay's half-second command timeout, so the helper must already be running
    // when the tool sends.
    for (int i = 0; i < count; ++i) {
      auto e = d.receive_event(5s);
      ASSERT_TRUE(e) << e.error();
      ASSERT_EQ(e->type, "command");
      commands_.push_back(e->command.command);
      ASSERT_TRUE(d.send(relay::make_ack({e->command.command_id, status, code, std::nullopt})));
    }
  }

  relay::testing::RelayProcess relay_;
  std::string url_;
  std::filesystem::path dir_;
  std::string token_file_;
  std::vector<std::string> commands_;
};

// Follows one session from start to end: the token file written by pair is what lets the later
// runs send and leave, so the steps cannot be reordered.
TEST_F(WatchToolTest, PairsSendsInteractsAndLeaves) {
  relay::DesktopClient d(5s);
  ASSERT_TRUE(d.connect({"127.0.0.1", relay_.port()}));
  ASSERT_TRUE(d.send(relay::make_create_session()));
  auto created = d.receive_event(5s);
  ASSERT_TRUE(created);

  auto paired = run_tool(args({"pair", created->session.pairing_code}));
  EXPECT_EQ(paired.exit_code, 0);
  ASSERT_EQ(paired.lines.size(), 1u);
  EXPECT_EQ(paired.lines[0]["type"], "paired");
  EXPECT_EQ(paired.lines[0]["sessionId"], created->session.session_id);
  EXPECT_FALSE(paired.lines[0].contains("watchToken"));  // a secret stays in its file
  struct stat st {};
  ASSERT_EQ(stat(token_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This event has to be taken off the queue here, because answer() expects the next one to be a
  // command.
  EXPECT_EQ(d.receive_event(5s)->type, "watch_paired");

  // The tool blocks until its command is acknowledged, so it runs on another thread while this one
  // answers as the desktop.
  auto sent = std::async(std::launch::async, [&] { return run_tool(args({"send", "S"})); });
  answer(d, 1, "failed", "PRESENTATION_ENDED");
  auto s = sent.get();
  // The exit code says that the relay answered, not that the command worked, so a failed
  // acknowledgement still gives 0.
  EXPECT_EQ(s.exit_code, 0);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0]["type"], "ack");
  EXPECT_EQ(s.lines[0]["result"], "X");
  EXPECT_EQ(s.lines[0]["errorCode"], "PRESENTATION_ENDED");

  // Interactive: each line gets its answer line; a bad word is reported and skipped.
  auto session = std::async(std::launch::async,
                            [&] { return run_tool(args({"interactive"}), "next\n\nsideways\nprev\nleave\n"); });
  // Of the five input lines only next and prev reach the desktop as commands. The blank line
  // prints nothing, "sideways" is refused inside the tool, and leave is a separate request, which
  // makes four output lines.
  answer(d, 2, "executed");
  auto i = session.get();
  EXPECT_EQ(i.exit_code, 0);
  ASSERT_EQ(i.lines.size(), 4u);
  EXPECT_EQ(i.lines[0]["result"], "E");
  EXPECT_EQ(i.lines[1]["error"], "unknown_command");
  EXPECT_EQ(i.lines[2]["result"], "E");
  EXPECT_EQ(i.lines[3]["type"], "left");
  EXPECT_EQ(commands_, (std::vector<std::string>{"START_PRESENTATION", "NEXT_SLIDE", "PREVIOUS_SLIDE"}));
  EXPECT_FALSE(std::filesystem::exists(token_file_));
  EXPECT_EQ(d.receive_event(5s)->reason, "watch_left");
}

TEST_F(WatchToolTest, ReportsRefusalsTimeoutsAndUnreachableRelays) {
  // No desktop has created a session yet, so no pairing code can be right.
  auto wrong = run_tool(args({"pair", "000000"}));
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.lines.at(0)["error"], "invalid_pairing_code");
  EXPECT_EQ(wrong.lines.at(0)["httpStatus"], 403);

  // The refused pairing stored no token, so the tool stops with a usage error before it sends
  // anything.
  auto no_token = run_tool(args({"send", "next"}));
  EXPECT_EQ(no_token.exit_code, 2);

  // A desktop that never answers: the relay's timeout comes back as an error line.
  relay::DesktopClient d(5s);
  ASSERT_TRUE(d.connect({"127.0.0.1", relay_.port()}));
  ASSERT_TRUE(d.send(relay::make_create_session()));
  auto created = d.receive_event(5s);
  ASSERT_EQ(run_tool(args({"pair", created->session.pairing_code})).exit_code, 0);
  // No second thread is needed, since the relay itself ends the wait when its command timeout runs
  // out.
  auto timeout = run_tool(args({"send", "next"}));
  EXPECT_EQ(timeout.exit_code, 1);
  EXPECT_EQ(timeout.lines.at(0)["error"], "desktop_timeout");
  EXPECT_EQ(timeout.lines.at(0)["httpStatus"], 504);

  // "black" is a known word and passes the argument check; it is refused only when it is compared
  // with the protocol version.
  auto v1 = run_tool(args({"--protocol", "1", "send", "black"}));  // not a protocol 1 command
  EXPECT_EQ(v1.exit_code, 2);

  // The token file is still there, so the next run gets as far as connecting and fails on the
  // network, not on a missing token.
  relay_.stop();
  auto gone = run_tool(args({"--timeout", "2", "send", "next"}));
  EXPECT_EQ(gone.exit_code, 3);
  EXPECT_EQ(gone.lines.at(0)["error"], "network");
}

}  // namespace
}  // namespace cuevane::watch
