// PortalKeyboardChannel against the real xdg-desktop-portal (Debian's 1.16) on a private session
// bus, with our test backend playing the desktop's consent dialog and recording the keys
// (tests/support/portal). One bus and portal serve every case of a suite; each case makes its own
// channel, so its own bus connection and its own sessions.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dispatch/wayland/portal/portal_keyboard_channel.h"
#include "dispatch/wayland/portal/tests/portal_bus.h"

namespace cuevane::dispatch::wayland::portal {
namespace {

namespace fs = std::filesystem;
using testing::PortalBus;
using Keys = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr Keysym kRight = 0xff53;
constexpr Keysym kLeft = 0xff51;
constexpr Keysym kB = 0x62;
constexpr Keysym kShiftL = 0xffe1;
constexpr Keysym kControlL = 0xffe3;
// The portal and the backend answer within milliseconds; a loaded machine may take seconds.
constexpr auto kPatience = std::chrono::seconds(20);

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string text(std::optional<InputBlock> block) {
  if (!block) return "none";
  switch (*block) {
    case InputBlock::kNoWaylandKeyboard:
      return "no_wayland_keyboard";
    case InputBlock::kConsentNeeded:
      return "consent_needed";
    case InputBlock::kConsentRefused:
      return "consent_refused";
    case InputBlock::kSessionClosed:
      return "session_closed";
    default:
      return "other";
  }
}

// Waits until the channel names `expected` (none: keys can be sent).
::testing::AssertionResult becomes(KeyboardChannel& channel, std::optional<InputBlock> expected) {
  if (eventually([&] { return channel.block() == expected; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "block() is " << text(channel.block()) << ", expected " << text(expected);
}

class StateFolder {
 public:
  StateFolder() {
    std::string pattern = (fs::temp_directory_path() / "cuevane-portal-state.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~StateFolder() { fs::remove_all(root_); }
  fs::path token() const { return root_ / "cuevane" / "remote-desktop-token"; }

 private:
  fs::path root_;
};

class RealPortal : public testing::PortalBusSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_->up());
    bus_->set_answer("grant");
    bus_->take_keys();
  }
  std::unique_ptr<KeyboardChannel> open_channel() {
    auto channel = make_portal_keyboard_channel({state_.token(), std::chrono::seconds(20)});
    EXPECT_NE(channel, nullptr) << "the portal with a remote-desktop backend was not found";
    return channel;
  }
  std::unique_ptr<KeyboardChannel> allowed_channel() {
    auto channel = open_channel();
    if (!channel) return channel;
    channel->request();
    EXPECT_TRUE(becomes(*channel, std::nullopt));
    return channel;
  }

  StateFolder state_;
};

TEST_F(RealPortal, NothingIsAskedUntilTheUserAllowsThenKeysArriveInOrder) {
  auto channel = open_channel();
  ASSERT_TRUE(channel);
  const std::uint32_t dialogs = bus_->dialogs();
  // A watch command before the user allowed anything: refused, and no dialog mid-talk.
  EXPECT_EQ(channel->block(), InputBlock::kConsentNeeded);
  EXPECT_NE(channel->send_keysym(kRight, kModifierNone), KeyPost::kPosted);
  EXPECT_EQ(bus_->dialogs(), dialogs);

  channel->request();
  ASSERT_TRUE(becomes(*channel, std::nullopt));
  EXPECT_EQ(bus_->dialogs(), dialogs + 1);
  EXPECT_EQ(channel->send_keysym(kRight, kModifierNone), KeyPost::kPosted);
  EXPECT_EQ(channel->send_keysym(kB, kModifierCommandShift), KeyPost::kPosted);
  EXPECT_EQ(channel->send_keysym(kLeft, kModifierNone), KeyPost::kPosted);
  const Keys expected = {{kRight, 1}, {kRight, 0},  {kControlL, 1}, {kShiftL, 1}, {kB, 1},
                         {kB, 0},     {kShiftL, 0}, {kControlL, 0}, {kLeft, 1},   {kLeft, 0}};
  EXPECT_EQ(bus_->take_keys(), expected);
  // Debian's portal speaks version 1 of the interface, which cannot keep a session: nothing is kept.
  EXPECT_FALSE(fs::exists(state_.token()));
}

TEST_F(RealPortal, KeysFromSeveralDispatchesNeverInterleave) {
  auto channel = allowed_channel();
  ASSERT_TRUE(channel);
  constexpr int kPerThread = 15;
  std::vector<std::thread> workers;
  for (Keysym key : {kRight, kLeft, kB}) {
    workers.emplace_back([&channel, key] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(channel->send_keysym(key, kModifierShift), KeyPost::kPosted);
    });
  }
  for (auto& worker : workers) worker.join();
  Keys keys;
  ASSERT_TRUE(eventually([&] {
    for (const auto& key : bus_->take_keys()) keys.push_back(key);
    return keys.size() >= 3 * kPerThread * 4;
  }));
  ASSERT_EQ(keys.size(), 3u * kPerThread * 4);
  for (std::size_t i = 0; i < keys.size(); i += 4) {
    const Keysym key = keys[i + 1].first;
    const Keys one = {{kShiftL, 1}, {key, 1}, {key, 0}, {kShiftL, 0}};
    EXPECT_EQ(Keys(keys.begin() + static_cast<long>(i), keys.begin() + static_cast<long>(i) + 4), one) << "at " << i;
  }
}

TEST_F(RealPortal, ARefusalIsNamedAndTheUserCanAskAgain) {
  auto channel = open_channel();
  ASSERT_TRUE(channel);
  bus_->set_answer("refuse");
  channel->request();
  ASSERT_TRUE(becomes(*channel, InputBlock::kConsentRefused));
  EXPECT_NE(channel->send_keysym(kRight, kModifierNone), KeyPost::kPosted);
  EXPECT_TRUE(bus_->take_keys().empty());

  bus_->set_answer("grant");
  channel->request();
  ASSERT_TRUE(becomes(*channel, std::nullopt));
  EXPECT_EQ(channel->send_keysym(kRight, kModifierNone), KeyPost::kPosted);
  EXPECT_EQ(bus_->take_keys(), (Keys{{kRight, 1}, {kRight, 0}}));
}

TEST_F(RealPortal, AskingReturnsAtOnceAndAnOpenDialogIsNotOpenedTwice) {
  auto channel = open_channel();
  ASSERT_TRUE(channel);
  bus_->set_answer("hold");
  const std::uint32_t dialogs = bus_->dialogs();
  const auto asked = std::chrono::steady_clock::now();
  channel->request();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << "request() waited for the user";
  ASSERT_TRUE(eventually([&] { return bus_->held() == 1; }));
  channel->request();  // the user clicks again while the desktop's dialog is up
  EXPECT_EQ(channel->block(), InputBlock::kConsentNeeded);
  EXPECT_EQ(bus_->answer_held("grant"), 1u);
  ASSERT_TRUE(becomes(*channel, std::nullopt));
  EXPECT_EQ(bus_->dialogs(), dialogs + 1);
}

TEST_F(RealPortal, ASessionTheDesktopClosesIsNoticedAtOnceAndCanBeAskedForAgain) {
  auto channel = allowed_channel();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->send_keysym(kRight, kModifierNone), KeyPost::kPosted);
  EXPECT_EQ(bus_->close_sessions(), 1u);
  ASSERT_TRUE(becomes(*channel, InputBlock::kSessionClosed));
  EXPECT_NE(channel->send_keysym(kLeft, kModifierNone), KeyPost::kPosted);
  EXPECT_EQ(bus_->take_keys(), (Keys{{kRight, 1}, {kRight, 0}}));

  channel->request();
  ASSERT_TRUE(becomes(*channel, std::nullopt));
  EXPECT_EQ(channel->send_keysym(kLeft, kModifierNone), KeyPost::kPosted);
  EXPECT_EQ(bus_->take_keys(), (Keys{{kLeft, 1}, {kLeft, 0}}));
}

TEST_F(RealPortal, APortalThatLeavesTheBusEndsTheSessionAndComesBackWhenAsked) {
  auto channel = allowed_channel();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(bus_->stop_portal());
  ASSERT_TRUE(becomes(*channel, InputBlock::kSessionClosed));
  EXPECT_NE(channel->send_keysym(kRight, kModifierNone), KeyPost::kPosted);
  // Asking again starts the portal anew (D-Bus activation, as on a desktop).
  channel->request();
  ASSERT_TRUE(becomes(*channel, std::nullopt));
  EXPECT_EQ(channel->send_keysym(kRight, kModifierNone), KeyPost::kPosted);
  EXPECT_EQ(bus_->take_keys(), (Keys{{kRight, 1}, {kRight, 0}}));
}

TEST_F(RealPortal, ANewStartAsksAgainWhereThePortalCannotKeepASession) {
  { auto first = allowed_channel(); }
  const std::uint32_t dialogs = bus_->dialogs();
  auto second = open_channel();
  ASSERT_TRUE(second);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a restore, had there been one, is quick
  EXPECT_EQ(second->block(), InputBlock::kConsentNeeded);
  EXPECT_EQ(bus_->dialogs(), dialogs);
  // Version 1 knows no persistence: the channel asks for none, so there is no token to keep.
  const auto sent = bus_->select_options();
  ASSERT_FALSE(sent.empty());
  for (const auto& options : sent) {
    EXPECT_EQ(std::count(options.begin(), options.end(), "persist_mode"), 0);
  }
  EXPECT_FALSE(fs::exists(state_.token()));
}

// A newer portal (interface version 2) keeps the user's consent: played by the stand-in, as
// Debian's 1.16 cannot.
class PersistingPortal : public RealPortal {
 protected:
  static void SetUpTestSuite() { start({"--frontend-v2"}); }
  static bool sent(const std::vector<std::string>& options, const char* name) {
    return std::count(options.begin(), options.end(), name) == 1;
  }
  std::string kept_token() const {
    std::ifstream file(state_.token());
    std::string token;
    std::getline(file, token);
    return token;
  }
};

TEST_F(PersistingPortal, TheNextStartRestoresTheSessionWithoutADialog) {
  {
    auto first = allowed_channel();
    ASSERT_TRUE(first);
    ASSERT_FALSE(bus_->select_options().empty());
    EXPECT_TRUE(sent(bus_->select_options().back(), "persist_mode"));
    EXPECT_FALSE(sent(bus_->select_options().back(), "restore_token"));
  }
  const std::string token = kept_token();
  ASSERT_FALSE(token.empty());
  struct stat info {};
  ASSERT_EQ(::stat(state_.token().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::uint32_t dialogs = bus_->dialogs();
  auto second = open_channel();
  ASSERT_TRUE(second);
  ASSERT_TRUE(becomes(*second, std::nullopt)) << "the kept consent was not used";
  EXPECT_EQ(bus_->dialogs(), dialogs);
  EXPECT_TRUE(sent(bus_->select_options().back(), "restore_token"));
  EXPECT_EQ(second->send_keysym(kRight, kModifierNone), KeyPost::kPosted);
  EXPECT_EQ(bus_->take_keys(), (Keys{{kRight, 1}, {kRight, 0}}));
  // A token restores once; the one the restore answered is kept for the next start.
  EXPECT_NE(kept_token(), token);
  EXPECT_FALSE(kept_token().empty());
}

TEST_F(PersistingPortal, ARevokedConsentThatTheUserRefusesIsNotAskedForAtEveryStart) {
  { auto first = allowed_channel(); }
  ASSERT_TRUE(fs::exists(state_.token()));
  bus_->forget_tokens();  // revoked in the desktop's settings
  bus_->set_answer("refuse");
  const std::uint32_t dialogs = bus_->dialogs();
  {
    auto second = open_channel();
    ASSERT_TRUE(second);
    // The portal asks again at start; the user says no.
    ASSERT_TRUE(becomes(*second, InputBlock::kConsentRefused));
    EXPECT_EQ(bus_->dialogs(), dialogs + 1);
  }
  EXPECT_FALSE(fs::exists(state_.token()));
  auto third = open_channel();
  ASSERT_TRUE(third);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(third->block(), InputBlock::kConsentNeeded);
  EXPECT_EQ(bus_->dialogs(), dialogs + 1);
}

// Without a remote-desktop portal the channel is not offered: the backend moves on to the next one.
TEST(NoPortal, NoChannelWithoutAPortal) {
  PortalBus bus({"--no-portal"});
  ASSERT_TRUE(bus.up());
  EXPECT_EQ(make_portal_keyboard_channel({fs::path("/nonexistent/token"), std::chrono::seconds(20)}), nullptr);
}

TEST(NoPortal, NoChannelWhereThePortalHasNoRemoteDesktopBackend) {
  PortalBus bus({"--no-backend"});
  ASSERT_TRUE(bus.up());
  EXPECT_EQ(make_portal_keyboard_channel({fs::path("/nonexistent/token"), std::chrono::seconds(20)}), nullptr);
}

TEST(NoPortal, NoChannelWithoutASessionBus) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(make_portal_keyboard_channel({fs::path("/nonexistent/token"), std::chrono::seconds(20)}), nullptr);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace cuevane::dispatch::wayland::portal
