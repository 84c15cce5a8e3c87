// The X11 backend against a real X server, real window manager and real clients. Each suite
// expects one environment; CMake runs each under the matching tests/support/xvfb-session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "dispatch/x11/x11_desktop_system.h"
#include "gui_fixture.h"

namespace cuevane::dispatch::x11 {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kCommandShift = 0x120000;

struct IdentityRow {
  const char* wm_class;
  const char* instance;
  const char* title;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
};

// --- with openbox -------------------------------------------------------------------------

TEST(WithWindowManager, FrontmostAndRunningAppsAreReadFromTheActiveWindow) {
  const IdentityRow rows[] = {
      {"firefox-esr", "Navigator", "Mozilla Firefox", "org.mozilla.firefox", "Firefox ESR"},
      {"Chromium", "chromium", "Deck - Chromium", "com.google.Chrome", "Chromium"},
      {"Cuevane-desktop-app", "cuevane-desktop-app", "Cuevane", std::nullopt, "Cuevane"},
      {"Recorder", "recorder", "Cuevane", std::nullopt, "Cuevane"},
      {"XTerm", "xterm", "bash", std::nullopt, "XTerm"},
  };
  X11DesktopSystem system;
  for (const IdentityRow& row : rows) {
    SCOPED_TRACE(row.wm_class);
    Recorder app(row.wm_class, row.instance, row.title);
    bring_to_front(app.window());
    EXPECT_EQ(system.frontmost_app_name(), row.name);
    EXPECT_EQ(system.frontmost_app_bundle_id(), row.bundle_id);
    FrontmostApp front = system.frontmost_app();  // both from one look: the same answers
    EXPECT_EQ(front.name, row.name);
    EXPECT_EQ(front.bundle_id, row.bundle_id);
    if (row.bundle_id) {
      auto running = system.running_application(*row.bundle_id);
      ASSERT_TRUE(running.has_value());
      EXPECT_EQ(running->pid, app.pid());
      EXPECT_EQ(running->name, *row.name);
    }
  }
  // Everything has closed: nothing is running, and the apps with no Linux stand-in never are.
  EXPECT_TRUE(wait_until([&] { return !system.running_application("org.mozilla.firefox"); }));
  for (const char* bundle_id : {"com.google.Chrome", "com.apple.Safari", "com.apple.iWork.Keynote", ""}) {
    EXPECT_EQ(system.running_application(bundle_id), std::nullopt) << bundle_id;
  }
}

// The same window asked about again is read afresh: a retitled window is another app to the user.
TEST(WithWindowManager, TheFrontmostWindowIsReadAfreshEachTime) {
  X11DesktopSystem system;
  Recorder app("Recorder", "recorder", "Cuevane");
  bring_to_front(app.window());
  EXPECT_EQ(system.frontmost_app_name(), "Cuevane");
  shell_output("xdotool set_window --name 'Deck' " + std::to_string(app.window()));
  EXPECT_TRUE(wait_until([&] { return system.frontmost_app_name() != "Cuevane"; }, 5s));
  EXPECT_EQ(system.frontmost_app_name(), "Recorder");
}

TEST(WithWindowManager, ActivationBringsTheAppBehindAnotherWindowToTheFront) {
  X11DesktopSystem system;
  Recorder firefox("firefox-esr", "Navigator", "Deck");
  Recorder other("XTerm", "xterm", "shell");
  bring_to_front(other.window());
  ASSERT_EQ(active_window_pid(), other.pid());

  EXPECT_TRUE(system.activate_application("org.mozilla.firefox"));
  EXPECT_TRUE(wait_until([&] { return active_window_pid() == firefox.pid(); }, 5s));
  EXPECT_EQ(system.frontmost_app_bundle_id(), "org.mozilla.firefox");

  EXPECT_FALSE(system.activate_application("com.google.Chrome"));
  EXPECT_FALSE(system.activate_application("com.apple.Safari"));
  EXPECT_EQ(active_window_pid(), firefox.pid());
}

struct KeyRow {
  std::uint16_t key_code;
  std::uint64_t modifiers;
  Lines expected;
};

TEST(WithWindowManager, SystemWideKeyPairsReachTheActiveWindowExactly) {
  const KeyRow rows[] = {
      {124, 0, {"press Right", "release Right"}},
      {123, 0, {"press Left", "release Left"}},
      {53, 0, {"press Escape", "release Escape"}},
      {11, 0, {"press b", "release b"}},
      {12, 0, {"press q", "release q"}},
      // The browser start shortcut: modifiers down before, up after, in reverse order.
      {36,
       kCommandShift,
       {"press Control_L", "press Shift_L+control", "press Return+control+shift", "release Return+control+shift",
        "release Shift_L+control+shift", "release Control_L+control"}},
  };
  X11DesktopSystem system;
  Recorder app("Recorder", "recorder", "keys");
  bring_to_front(app.window());
  Lines expected;
  for (const KeyRow& row : rows) {
    EXPECT_EQ(system.post_key_pair_system_wide(row.key_code, row.modifiers), KeyPost::kPosted) << row.key_code;
    expected.insert(expected.end(), row.expected.begin(), row.expected.end());
  }
  EXPECT_EQ(app.wait_for_keys(expected.size()), expected);

  // A key we cannot map makes no events at all.
  EXPECT_EQ(system.post_key_pair_system_wide(0xFFFF, 0), KeyPost::kNoEvents);
  EXPECT_EQ(system.post_key_pair_to_pid(app.pid(), 0xFFFF, 0), KeyPost::kNoEvents);
  EXPECT_EQ(app.wait_for_keys(expected.size() + 1, 500ms), expected);
}

// Under layouts without Latin letters the keys still arrive as the keysyms the engine means:
// "ru,us" types b only in its second group (locked for the chord), "ru" has no b at all (a spare
// keycode lends it one for the moment). The user's group and the map are left as they were.
TEST(WithWindowManager, KeysArriveAsThemselvesUnderLayoutsWithoutLatinLetters) {
  const KeyRow rows[] = {
      {11, 0, {"press b", "release b"}},
      {124, 0, {"press Right", "release Right"}},
      {35,
       0x60000,
       {"press Control_L", "press Shift_L+control", "press p+control+shift", "release p+control+shift",
        "release Shift_L+control+shift", "release Control_L+control"}},
  };
  X11DesktopSystem system;
  Recorder app("Recorder", "recorder", "keys");
  bring_to_front(app.window());
  Lines expected;
  for (const char* layout : {"ru,us", "ru"}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(std::system((std::string("setxkbmap -layout ") + layout).c_str()), 0);
    const std::string map = shell_output("xmodmap -pke");
    for (const KeyRow& row : rows) {
      EXPECT_EQ(system.post_key_pair_system_wide(row.key_code, row.modifiers), KeyPost::kPosted) << row.key_code;
      expected.insert(expected.end(), row.expected.begin(), row.expected.end());
    }
    EXPECT_EQ(app.wait_for_keys(expected.size()), expected);
    EXPECT_EQ(active_keyboard_group(), 0);
    EXPECT_EQ(shell_output("xmodmap -pke"), map);
  }
  EXPECT_EQ(std::system("setxkbmap -layout us"), 0);
}

TEST(WithWindowManager, PostToABackgroundPidTypesIntoItAndGivesFocusBack) {
  X11DesktopSystem system;
  Recorder target("firefox-esr", "Navigator", "Deck");
  Recorder front("XTerm", "xterm", "shell");
  bring_to_front(front.window());

  EXPECT_EQ(system.post_key_pair_to_pid(target.pid(), 124, 0), KeyPost::kPosted);
  // Focus is already back when the call returns.
  EXPECT_EQ(active_window_pid(), front.pid());
  EXPECT_EQ(target.wait_for_keys(2), (Lines{"press Right", "release Right"}));
  EXPECT_EQ(front.keys(), Lines{});

  EXPECT_EQ(system.post_key_pair_to_pid(target.pid(), 36, kCommandShift), KeyPost::kPosted);
  EXPECT_EQ(target.wait_for_keys(8).size(), 8U);
  EXPECT_EQ(target.keys()[4], "press Return+control+shift");
  EXPECT_EQ(front.keys(), Lines{});
  EXPECT_EQ(active_window_pid(), front.pid());
}

TEST(WithWindowManager, PostToTheFrontmostPidLeavesFocusAlone) {
  X11DesktopSystem system;
  Recorder back("Recorder", "recorder", "back");
  Recorder front("Recorder", "recorder", "front");
  bring_to_front(front.window());
  EXPECT_EQ(system.post_key_pair_to_pid(front.pid(), 123, 0), KeyPost::kPosted);
  EXPECT_EQ(front.wait_for_keys(2), (Lines{"press Left", "release Left"}));
  EXPECT_EQ(back.keys(), Lines{});
  EXPECT_EQ(active_window_pid(), front.pid());
}

// A process with several windows: a full-screen one (a running slide show) wins, else the one
// the user raised last.
TEST(WithWindowManager, APidWithSeveralWindowsIsTypedIntoThroughTheRightOne) {
  X11DesktopSystem system;
  {
    Recorder slideshow("firefox-esr", "Navigator", "Deck", {"--windows", "3", "--fullscreen", "2"}, 3);
    Recorder front("XTerm", "xterm", "shell");
    bring_to_front(front.window());
    EXPECT_EQ(system.post_key_pair_to_pid(slideshow.pid(), 124, 0), KeyPost::kPosted);
    EXPECT_EQ(slideshow.wait_for_keys(2), (Lines{"press Right @2", "release Right @2"}));
    EXPECT_TRUE(system.activate_application("org.mozilla.firefox"));
    EXPECT_TRUE(wait_until([&] { return window_title(active_window().value_or(0)) == "Deck 2"; }, 5s));
  }
  Recorder editor("firefox-esr", "Navigator", "Page", {"--windows", "3"}, 3);
  Recorder front("XTerm", "xterm", "shell");
  std::optional<unsigned long> first;
  for (unsigned long window : editor.windows()) {
    if (window_title(window) == "Page 1") first = window;
  }
  ASSERT_TRUE(first.has_value());
  bring_to_front(*first);
  bring_to_front(front.window());
  EXPECT_EQ(system.post_key_pair_to_pid(editor.pid(), 123, 0), KeyPost::kPosted);
  EXPECT_EQ(editor.wait_for_keys(2), (Lines{"press Left @1", "release Left @1"}));
  EXPECT_EQ(active_window_pid(), front.pid());
}

TEST(WithWindowManager, PostToAPidWithoutAWindowFailsAndTypesNothing) {
  X11DesktopSystem system;
  Recorder front("Recorder", "recorder", "front");
  bring_to_front(front.window());
  EXPECT_EQ(system.post_key_pair_to_pid(getpid(), 124, 0), KeyPost::kNoEvents);
  EXPECT_EQ(system.post_key_pair_to_pid(0, 124, 0), KeyPost::kNoEvents);
  EXPECT_EQ(system.post_key_pair_to_pid(-1, 124, 0), KeyPost::kNoEvents);
  EXPECT_EQ(front.wait_for_keys(1, 500ms), Lines{});
}

TEST(WithWindowManager, TrustNeedsXTestAndNoWayland) {
  X11DesktopSystem system;
  EXPECT_TRUE(system.is_process_trusted());
  EXPECT_TRUE(system.request_process_trust());
  EXPECT_EQ(system.input_block(), std::nullopt);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(system.is_process_trusted());
  EXPECT_FALSE(system.request_process_trust());
  EXPECT_EQ(system.input_block(), InputBlock::kWayland);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_FALSE(system.is_process_trusted());
  EXPECT_EQ(system.input_block(), InputBlock::kWayland);
  ::unsetenv("XDG_SESSION_TYPE");
  EXPECT_TRUE(system.is_process_trusted());
}

// With every window closed no window is active (openbox even leaves the closed window's id in
// _NET_ACTIVE_WINDOW): a system-wide key would reach nobody, and the backend says so instead of
// reporting it posted.
TEST(WithWindowManager, SystemWideKeysWithNoActiveWindowAreRefused) {
  X11DesktopSystem system;
  {
    Recorder app("Recorder", "recorder", "closing");
    bring_to_front(app.window());
    EXPECT_EQ(system.post_key_pair_system_wide(124, 0), KeyPost::kPosted);
  }
  ASSERT_TRUE(
      wait_until([] { return shell_output("xprop -root _NET_CLIENT_LIST").find("0x") == std::string::npos; }, 5s))
      << "a window is still managed";
  EXPECT_EQ(system.post_key_pair_system_wide(124, 0), KeyPost::kNoFocusedWindow);
}

// Dispatches run on several worker threads at once while the page lists targets; a shared
// Xlib connection would corrupt its request stream or crash here.
TEST(WithWindowManager, ConcurrentCallsFromManyThreadsAreSafe) {
  X11DesktopSystem system;
  Recorder firefox("firefox-esr", "Navigator", "Deck");
  bring_to_front(firefox.window());
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!system.running_application("org.mozilla.firefox")) ++failures;
        if (system.frontmost_app_bundle_id() != "org.mozilla.firefox") ++failures;
        if (system.post_key_pair_to_pid(firefox.pid(), 124, 0) != KeyPost::kPosted) ++failures;
        if (!system.is_process_trusted()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  Lines keys = firefox.wait_for_keys(kThreads * kRounds * 2);
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads * kRounds * 2));
}

TEST(WithWindowManager, SleepReallySleeps) {
  X11DesktopSystem system;
  const auto start = std::chrono::steady_clock::now();
  system.sleep_for(80ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
}

// --- without a window manager ----------------------------------------------------------------

TEST(WithoutWindowManager, WindowsAreFoundInTheTreeAndFocusStandsForTheFront) {
  X11DesktopSystem system;
  Recorder firefox("firefox-esr", "Navigator", "Deck");
  Recorder other("XTerm", "xterm", "shell");
  bring_to_front(other.window(), /*window_manager=*/false);

  EXPECT_EQ(system.frontmost_app_name(), "XTerm");
  auto running = system.running_application("org.mozilla.firefox");
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->pid, firefox.pid());

  EXPECT_EQ(system.post_key_pair_to_pid(firefox.pid(), 124, 0), KeyPost::kPosted);
  EXPECT_EQ(firefox.wait_for_keys(2), (Lines{"press Right", "release Right"}));
  EXPECT_EQ(other.keys(), Lines{});
  EXPECT_EQ(focused_window(), other.window());

  EXPECT_TRUE(system.activate_application("org.mozilla.firefox"));
  EXPECT_TRUE(wait_until([&] { return system.frontmost_app_bundle_id() == "org.mozilla.firefox"; }, 5s));
  EXPECT_EQ(system.frontmost_app_name(), "Firefox ESR");
}

// --- a server without the XTEST extension ------------------------------------------------------

TEST(WithoutXTest, NotTrustedAndNoKeysButLookupsStillWork) {
  X11DesktopSystem system;
  Recorder firefox("firefox-esr", "Navigator", "Deck");
  bring_to_front(firefox.window());
  EXPECT_FALSE(system.is_process_trusted());
  EXPECT_FALSE(system.request_process_trust());
  EXPECT_EQ(system.input_block(), InputBlock::kNoXTest);
  EXPECT_EQ(system.post_key_pair_system_wide(124, 0), KeyPost::kNoEvents);
  EXPECT_EQ(system.post_key_pair_to_pid(firefox.pid(), 124, 0), KeyPost::kNoEvents);
  EXPECT_EQ(system.frontmost_app_bundle_id(), "org.mozilla.firefox");
  EXPECT_TRUE(system.running_application("org.mozilla.firefox").has_value());
}

// --- no display at all ---------------------------------------------------------------------------

TEST(WithoutDisplay, EveryLookupAnswersNoneOrFalse) {
  ::unsetenv("DISPLAY");
  X11DesktopSystem system;
  EXPECT_EQ(system.running_application("com.google.Chrome"), std::nullopt);
  EXPECT_EQ(system.frontmost_app_name(), std::nullopt);
  EXPECT_EQ(system.frontmost_app_bundle_id(), std::nullopt);
  EXPECT_EQ(system.frontmost_app().name, std::nullopt);
  EXPECT_EQ(system.frontmost_app().bundle_id, std::nullopt);
  EXPECT_FALSE(system.activate_application("org.mozilla.firefox"));
  EXPECT_EQ(system.post_key_pair_system_wide(124, 0), KeyPost::kNoEvents);
  EXPECT_EQ(system.post_key_pair_to_pid(getpid(), 124, 0), KeyPost::kNoEvents);
  EXPECT_FALSE(system.is_process_trusted());
  EXPECT_FALSE(system.request_process_trust());
  EXPECT_EQ(system.input_block(), InputBlock::kNoDisplay);
  // A display that cannot be reached reads the same as none.
  ::setenv("DISPLAY", ":4321", 1);
  EXPECT_EQ(system.frontmost_app_name(), std::nullopt);
  EXPECT_FALSE(system.is_process_trusted());
  EXPECT_EQ(system.input_block(), InputBlock::kNoDisplay);
  ::unsetenv("DISPLAY");
}

// Connections outlive a call, so a server that stops, or comes back as another server on the same
// display, must be noticed: what a connection learnt of the old one (XTEST) must not carry over.
TEST(WithoutDisplay, AServerThatGoesAndComesBackIsAskedAfresh) {
  TempDir dir;
  const std::string number_file = dir.path() + "/display";
  auto start_server = [&](const std::string& display, bool xtest) {
    std::string command = "exec Xvfb " + display + " -nolisten tcp -screen 0 320x240x24";
    if (!xtest) command += " -extension XTEST";
    return std::make_unique<ChildProcess>(Lines{"sh", "-c", command + " 3>" + number_file}, dir.path() + "/log");
  };
  auto server = start_server("-displayfd 3", true);
  ASSERT_TRUE(wait_until([&] { return !shell_output("cat " + number_file).empty(); }, 10s));
  const std::string display = ":" + shell_output("cat " + number_file);
  ::setenv("DISPLAY", display.c_str(), 1);
  X11DesktopSystem system;
  EXPECT_EQ(system.input_block(), std::nullopt);

  struct Phase {
    bool running;
    bool xtest;
    std::optional<InputBlock> expected;
  };
  for (const Phase& phase : {Phase{false, false, InputBlock::kNoDisplay}, Phase{true, false, InputBlock::kNoXTest},
                             Phase{true, true, std::nullopt}}) {
    server->stop();
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    ASSERT_TRUE(wait_until([&] { return ::access(socket.c_str(), F_OK) != 0; }, 10s));
    if (phase.running) {
      server = start_server(display, phase.xtest);
      ASSERT_TRUE(wait_until([&] { return ::access(socket.c_str(), F_OK) == 0; }, 10s));
      // The socket appears before the server accepts; a first refused call would read as no display.
      ASSERT_TRUE(wait_until([&] { return system.input_block() != InputBlock::kNoDisplay; }, 10s));
    }
    EXPECT_EQ(system.input_block(), phase.expected) << "server running " << phase.running << ", XTEST " << phase.xtest;
    EXPECT_EQ(system.is_process_trusted(), phase.expected == std::nullopt);
  }
  server.reset();
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace cuevane::dispatch::x11
