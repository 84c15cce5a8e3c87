// cuevane-dispatch on a Wayland desktop whose keys go through the remote-desktop portal (GNOME,
// KDE): the real xdg-desktop-portal on a private bus with our test backend (tests/support/portal),
// no compositor and no window list. A terminal run has no window to allow Cuevane from: it asks the
// desktop itself, waits for the user's answer to the desktop's dialog, and words a refusal for the
// terminal; a command that sends no key asks nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "dispatch/wayland/portal/tests/portal_bus.h"
#include "tests/support/cpp/child_process.h"

namespace cuevane::tools {
namespace {

using namespace std::chrono_literals;
using dispatch::wayland::portal::testing::PortalBusSuite;
using Keys = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint32_t kRight = 0xff53;
constexpr const char* kWaiting =
    "cuevane-dispatch: your desktop asks whether Cuevane may control the keyboard; accept its remote control "
    "request (waiting up to 60 s).";

template <typename Check>
bool wait_until(Check check, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ToolOnPortal : public PortalBusSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_->up());
    bus_->take_keys();
    char pattern[] = "/tmp/cuevane-tool-portal.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    state_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(state_); }

  // The tool in a Wayland session with neither a compositor nor an X display to fall back on.
  std::unique_ptr<cuevane::testing::ChildProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<cuevane::testing::ChildProcess>(
        CUEVANE_DISPATCH_TOOL, args,
        std::map<std::string, std::string>{{"XDG_SESSION_TYPE", "wayland"},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"DISPLAY", ""},
                                           {"SWAYSOCK", ""},
                                           {"XDG_STATE_HOME", state_}});
  }
  static std::string all_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  std::string state_;
};

TEST_F(ToolOnPortal, ACommandAsksTheDesktopWaitsForTheUsersAnswerAndTypesOnceAllowed) {
  bus_->set_answer("hold");
  const std::uint32_t dialogs = bus_->dialogs();
  auto tool = start({"NEXT_SLIDE"});
  ASSERT_TRUE(wait_until([&] { return bus_->held() == 1; }, 20s)) << "the desktop's dialog never came up";
  ASSERT_TRUE(wait_until(
      [&] {
        const auto& lines = tool->stderr_lines(50ms);
        return std::find(lines.begin(), lines.end(), kWaiting) != lines.end();
      },
      10s))
      << "the tool did not say what it waits for: " << all_of(tool->stderr_lines());
  EXPECT_TRUE(tool->running()) << "the tool gave up while the dialog was open";
  EXPECT_TRUE(bus_->take_keys().empty());

  EXPECT_EQ(bus_->answer_held("grant"), 1u);
  const std::optional<int> status = tool->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the tool still waits after the user allowed it";
  EXPECT_EQ(*status, 0) << all_of(tool->stderr_lines());
  EXPECT_EQ(tool->read_line(1s), "Native key event posted to the frontmost app.");
  EXPECT_EQ(bus_->take_keys(), (Keys{{kRight, 1}, {kRight, 0}}));
  EXPECT_EQ(bus_->dialogs(), dialogs + 1);
}

TEST_F(ToolOnPortal, ADeclinedRequestIsWordedForTheTerminalAndSendsNothing) {
  bus_->set_answer("refuse");
  auto tool = start({"NEXT_SLIDE"});
  const std::optional<int> status = tool->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the tool still waits after the user declined";
  EXPECT_EQ(*status, 1 << 8);  // exit status 1
  const std::vector<std::string>& err = tool->stderr_lines(200ms);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "PRESENTATION_INPUT_PERMISSION_REQUIRED: The desktop's remote control request was declined, so Cuevane "
            "sent no key. Run the command again and accept the request.");
  EXPECT_EQ(all_of(err).find("Click"), std::string::npos) << "a terminal has no button to click: " << all_of(err);
  EXPECT_TRUE(bus_->take_keys().empty());
}

TEST_F(ToolOnPortal, PingAndTheListingAskNothing) {
  bus_->set_answer("refuse");
  const std::uint32_t dialogs = bus_->dialogs();
  auto ping = start({"PING"});
  ASSERT_EQ(ping->wait_exit(20s), 0);
  EXPECT_EQ(ping->read_line(1s), "PING acknowledged; no keyboard event sent.");
  auto list = start({"--list"});
  ASSERT_EQ(list->wait_exit(20s), 0);
  EXPECT_EQ(bus_->dialogs(), dialogs);
}

}  // namespace
}  // namespace cuevane::tools
