// The Wayland backend on a real headless Sway (tests/support/sway-session): the virtual keyboard
// typing into a real GTK window, Sway's window list and focus, the platform choice, a seat that had
// no keyboard, and a compositor that goes away.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "dispatch/wayland/sway_ipc.h"
#include "dispatch/wayland/virtual_keyboard_channel.h"
#include "sway_fixture.h"

namespace cuevane::dispatch::wayland {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

// --- a seat with a keyboard, as every desktop has -------------------------------------------------

TEST(OnSway, TheVirtualKeyboardTypesEveryEngineKeyWithItsModifiersWhateverTheUserLayout) {
  // The user's French layout puts "a" where US keyboards have "q", and "q" where they have "a",
  // both in the environment and in the compositor's keyboard settings: the keyboard's own map wins.
  ASSERT_TRUE(sway_command("input type:keyboard xkb_layout fr"));
  ::setenv("XKB_DEFAULT_LAYOUT", "fr", 1);
  auto channel = VirtualKeyboardChannel::open();
  ::unsetenv("XKB_DEFAULT_LAYOUT");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->block(), std::nullopt);
  WaylandRecorder recorder("recorder", "Keys");

  const std::pair<Keysym, std::uint64_t> keys[] = {
      {XKB_KEY_Right, 0},         {XKB_KEY_Left, 0}, {XKB_KEY_Escape, 0}, {XKB_KEY_b, 0}, {XKB_KEY_q, 0},
      {XKB_KEY_F5, 0x120000},  // Command+Shift: Control and Shift held around the key
      {XKB_KEY_p, 0x60000},    // Control+Shift
      {XKB_KEY_Return, 0x100000},
  };
  for (const auto& [keysym, modifiers] : keys) EXPECT_EQ(channel->send_keysym(keysym, modifiers), KeyPost::kPosted);
  EXPECT_EQ(channel->send_keysym(XKB_KEY_Greek_alpha, 0), KeyPost::kNoEvents);  // not in the map
  const Lines expected{"press Right",
                       "release Right",
                       "press Left",
                       "release Left",
                       "press Escape",
                       "release Escape",
                       "press b",
                       "release b",
                       "press q",
                       "release q",
                       "press Control_L",
                       "press Shift_L+control",
                       "press F5+control+shift",
                       "release F5+control+shift",
                       "release Shift_L+control+shift",
                       "release Control_L+control",
                       "press Control_L",
                       "press Shift_L+control",
                       "press P+control+shift",
                       "release P+control+shift",
                       "release Shift_L+control+shift",
                       "release Control_L+control",
                       "press Control_L",
                       "press Return+control",
                       "release Return+control",
                       "release Control_L+control"};
  EXPECT_EQ(recorder.wait_for_keys(expected.size()), expected);
  EXPECT_TRUE(sway_command("input type:keyboard xkb_layout us"));
}

TEST(OnSway, KeysFromManyThreadsArriveWholeAndInPairs) {
  auto channel = VirtualKeyboardChannel::open();
  ASSERT_NE(channel, nullptr);
  WaylandRecorder recorder("recorder", "Keys");
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        EXPECT_EQ(channel->send_keysym(t % 2 == 0 ? XKB_KEY_Right : XKB_KEY_Left, 0), KeyPost::kPosted);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Lines lines = recorder.wait_for_keys(2 * kThreads * kKeysEach);
  ASSERT_EQ(lines.size(), 2u * kThreads * kKeysEach);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].rfind("press ", 0), 0u) << i;
    EXPECT_EQ(lines[i + 1], "release " + lines[i].substr(6)) << i;  // no key got between a pair
  }
}

TEST(OnSway, SwaysWindowListNamesTheWindowsAndMovesTheFocus) {
  WaylandRecorder firefox("firefox-esr", "Deck - Mozilla Firefox");
  WaylandRecorder terminal("foot", "shell");
  auto windows = make_sway_windows();
  ASSERT_NE(windows, nullptr);
  auto list = windows->windows();
  ASSERT_TRUE(list.has_value());
  const auto find = [&](pid_t pid) {
    return std::find_if(list->begin(), list->end(), [&](const CompositorWindow& w) { return w.pid == pid; });
  };
  ASSERT_NE(find(firefox.pid()), list->end());
  ASSERT_NE(find(terminal.pid()), list->end());
  EXPECT_EQ(find(firefox.pid())->id, firefox.view());
  EXPECT_EQ(find(firefox.pid())->facts.wm_class, "firefox-esr");
  EXPECT_EQ(find(firefox.pid())->facts.title, "Deck - Mozilla Firefox");
  EXPECT_TRUE(find(terminal.pid())->focused);
  EXPECT_FALSE(find(firefox.pid())->focused);
  // An app id the table does not know: the process name is read to tell what it is.
  EXPECT_EQ(find(terminal.pid())->facts.process_name, "wayland_key_rec");

  EXPECT_TRUE(windows->focus(firefox.view()));
  EXPECT_TRUE(wait_until([&] { return focused_view() && focused_view()->id == firefox.view(); }));
  EXPECT_FALSE(windows->focus(999999));

  // A socket left over from another session: no window list rather than one that never answers.
  const std::string socket = std::getenv("SWAYSOCK");
  ::setenv("SWAYSOCK", "/nonexistent/sway-ipc.sock", 1);
  EXPECT_EQ(make_sway_windows(), nullptr);
  ::setenv("SWAYSOCK", socket.c_str(), 1);
}

TEST(OnSway, TheSessionGetsTheWaylandBackendWhichTypesIntoABackgroundAppAndGivesTheFocusBack) {
  // XWayland's DISPLAY would be set on a real desktop: it must not lead to the X11 backend.
  ::setenv("DISPLAY", ":99", 1);
  auto system = make_platform_desktop_system();
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(system->sees_app_windows());
  EXPECT_TRUE(system->is_process_trusted());
  EXPECT_EQ(system->input_block(), std::nullopt);

  WaylandRecorder firefox("firefox-esr", "Deck - Mozilla Firefox");
  WaylandRecorder terminal("foot", "shell");
  std::optional<RunningApplication> app = system->running_application("org.mozilla.firefox");
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->pid, firefox.pid());
  EXPECT_EQ(app->name, "Firefox ESR");
  EXPECT_EQ(system->frontmost_app().name, "foot");

  EXPECT_EQ(system->post_key_pair_to_pid(firefox.pid(), 124, 0), KeyPost::kPosted);
  EXPECT_EQ(firefox.wait_for_keys(2), (Lines{"press Right", "release Right"}));
  EXPECT_EQ(terminal.keys(), Lines{});
  EXPECT_EQ(focused_view()->id, terminal.view());

  EXPECT_EQ(system->post_key_pair_system_wide(53, 0), KeyPost::kPosted);
  EXPECT_EQ(terminal.wait_for_keys(2), (Lines{"press Escape", "release Escape"}));
}

// --- a seat that has no keyboard before Cuevane's ----------------------------------------------

// Applications take a keyboard only once their seat shows one: Cuevane's first key waits until
// they have had the time, instead of being lost.
TEST(SeatWithoutKeyboard, TheFirstKeyOfTheNewKeyboardStillArrives) {
  WaylandRecorder recorder("recorder", "Keys");
  auto channel = VirtualKeyboardChannel::open();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->send_keysym(XKB_KEY_Right, 0), KeyPost::kPosted);
  EXPECT_EQ(recorder.wait_for_keys(2), (Lines{"press Right", "release Right"}));
}

// --- the compositor goes away --------------------------------------------------------------------

TEST(CompositorGone, TheKeyboardSaysSoAndSendsNothing) {
  auto channel = VirtualKeyboardChannel::open();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->block(), std::nullopt);
  (void)sway_command("exit");  // Sway may go before it answers
  EXPECT_TRUE(wait_until([&] { return channel->block() == InputBlock::kNoWaylandKeyboard; }));
  EXPECT_EQ(channel->send_keysym(XKB_KEY_Right, 0), KeyPost::kNoEvents);
  EXPECT_EQ(VirtualKeyboardChannel::open(), nullptr);
}

}  // namespace
}  // namespace cuevane::dispatch::wayland
