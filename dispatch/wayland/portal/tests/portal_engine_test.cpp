// The dispatch engine on the Wayland backend with the remote-desktop portal's keyboard, against the
// real xdg-desktop-portal and our test backend (tests/support/portal): what a watch command and
// the window's permission checks get before consent, after a refusal, while allowed and after the
// desktop closed the session. No window list (a desktop like GNOME's): the focused window is driven.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "dispatch/engine.h"
#include "dispatch/input_permission.h"
#include "dispatch/wayland/portal/portal_keyboard_channel.h"
#include "dispatch/wayland/portal/tests/portal_bus.h"
#include "dispatch/wayland/wayland_desktop_system.h"

namespace cuevane::dispatch::wayland::portal {
namespace {

using Keys = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint32_t kRight = 0xff53;
constexpr std::uint32_t kLeft = 0xff51;
constexpr auto kPatience = std::chrono::seconds(20);

class PortalThroughTheEngine : public testing::PortalBusSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_->up());
    bus_->set_answer("grant");
    bus_->take_keys();
    auto channel = make_portal_keyboard_channel({std::filesystem::path("/nonexistent/token"), kPatience});
    ASSERT_NE(channel, nullptr);
    system_ = std::make_unique<WaylandDesktopSystem>(std::move(channel), nullptr);
    engine_ = std::make_unique<DispatchEngine>(*system_);
  }

  std::string command(const char* name) {
    Result<std::string> result = engine_->dispatch_slide_key_blocking(name, "focused_window", std::nullopt);
    return result ? "ok" : result.error().text();
  }
  static std::string refusal(InputBlock block) {
    return "PRESENTATION_INPUT_PERMISSION_REQUIRED: " +
           std::string(input_permission_words(Platform::kLinux, block).detail);
  }
  // What the window's permission check reads, once it says `cause` (null: keys can be sent).
  ::testing::AssertionResult shows(const char* cause) {
    const nlohmann::json expected = cause ? nlohmann::json(cause) : nlohmann::json(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    nlohmann::json seen;
    do {
      seen = engine_->describe_input_permission();
      if (seen["cause"] == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return ::testing::AssertionFailure() << "the window reads " << seen.dump();
  }

  std::unique_ptr<WaylandDesktopSystem> system_;
  std::unique_ptr<DispatchEngine> engine_;
};

TEST_F(PortalThroughTheEngine, BeforeConsentAndAfterARefusalACommandFailsWithTheCauseAndSendsNothing) {
  const std::uint32_t dialogs = bus_->dialogs();
  ASSERT_TRUE(shows("consent_needed"));
  EXPECT_EQ(engine_->describe_input_permission()["canRequest"], true);
  EXPECT_EQ(command("NEXT_SLIDE"), refusal(InputBlock::kConsentNeeded));
  EXPECT_EQ(bus_->dialogs(), dialogs) << "a watch command must not bring up the desktop's dialog";

  bus_->set_answer("refuse");
  EXPECT_FALSE(system_->request_process_trust()) << "the answer comes later, from the desktop's dialog";
  ASSERT_TRUE(shows("consent_refused"));
  EXPECT_EQ(command("NEXT_SLIDE"), refusal(InputBlock::kConsentRefused));
  EXPECT_TRUE(bus_->take_keys().empty());
}

TEST_F(PortalThroughTheEngine, AllowedKeysArriveAndASessionTheDesktopClosesFailsTheNextCommandUntilAskedAgain) {
  system_->request_process_trust();
  ASSERT_TRUE(shows(nullptr));
  EXPECT_EQ(command("NEXT_SLIDE"), "ok");
  EXPECT_EQ(command("PREVIOUS_SLIDE"), "ok");
  EXPECT_EQ(bus_->take_keys(), (Keys{{kRight, 1}, {kRight, 0}, {kLeft, 1}, {kLeft, 0}}));

  EXPECT_EQ(bus_->close_sessions(), 1u);
  ASSERT_TRUE(shows("session_closed"));
  EXPECT_EQ(command("NEXT_SLIDE"), refusal(InputBlock::kSessionClosed));
  EXPECT_TRUE(bus_->take_keys().empty());

  system_->request_process_trust();
  ASSERT_TRUE(shows(nullptr));
  EXPECT_EQ(command("NEXT_SLIDE"), "ok");
  EXPECT_EQ(bus_->take_keys(), (Keys{{kRight, 1}, {kRight, 0}}));
}

}  // namespace
}  // namespace cuevane::dispatch::wayland::portal
