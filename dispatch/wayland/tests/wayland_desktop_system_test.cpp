// The Wayland backend's logic against small doubles: a keyboard channel that records the keys it
// is given, and a compositor whose window list and focus the test sets.
#include "dispatch/wayland/wayland_desktop_system.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <mutex>

#include "dispatch/catalogue.h"
#include "dispatch/engine.h"
#include "dispatch/wayland/keyboard_channels.h"
#include "protocol/error_codes.h"

namespace cuevane::dispatch::wayland {
namespace {

using Log = std::vector<std::string>;
using namespace std::chrono_literals;

// One log for both doubles, so the order of focus changes and keys shows.
struct Journal {
  // Guards the append in add(). The tests read and clear the lines without it, so they do that
  // between calls, once the call under test has returned.
  std::mutex mutex;
  Log lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

// Accepts every key with kPosted, even while block_ is set. A test that expects a refusal
// therefore shows that the caller asked block() first, not that the double turned the key down.
class FakeKeyboard final : public KeyboardChannel {
 public:
  explicit FakeKeyboard(Journal& journal) : journal_(journal) {}
  KeyPost send_keysym(Keysym keysym, std::uint64_t modifiers) override {
    // The modifier mask is written in decimal and left out when it is zero, so 0x120000 ends the
    // line with " mods 1179648" and a plain key has no suffix.
    journal_.add("key " + std::to_string(keysym) + (modifiers ? " mods " + std::to_string(modifiers) : ""));
    return KeyPost::kPosted;
  }
  std::optional<InputBlock> block() override { return block_; }
  // Leaves block_ as it was: a request is recorded but does not grant anything by itself.
  void request() override { journal_.add("request"); }
  // Public so that a test can change it through a raw pointer after the system has taken ownership
  // of the channel.
  std::optional<InputBlock> block_;

 private:
  // A reference, so the journal has to outlive the keyboard and whatever system owns it.
  Journal& journal_;
};

// One row of the compositor's table, filled by position, so the order of the fields matters. A
// lower focus_rank means the window had the focus more recently; 0 is the terminal in front.
struct Window {
  std::int64_t id;
  std::int32_t pid;
  std::string app_id;
  std::string process_name;
  bool fullscreen = false;
  int focus_rank = 0;
};

class FakeCompositor final : public CompositorWindows {
 public:
  FakeCompositor(Journal& journal, std::vector<Window> windows) : journal_(journal), windows_(std::move(windows)) {}
  // Builds the list afresh from the fields on each call, so a test that changes focused_ sees it
  // in the next answer.
  std::optional<std::vector<CompositorWindow>> windows() override {
    // No answer is kept apart from an empty list, which would mean a compositor that answers but
    // has no windows.
    if (!answers_) return std::nullopt;
    std::vector<CompositorWindow> list;
    for (const Window& w : windows_) {
      CompositorWindow window;
      window.id = w.id;
      window.pid = w.pid;
      window.facts.wm_class = w.app_id;
      window.facts.process_name = w.process_name;
      window.facts.fullscreen = w.fullscreen;
      // An empty focused_ equals no id, so resetting it leaves each window in the list unfocused.
      window.focused = focused_ == w.id;
      window.focus_rank = w.focus_rank;
      list.push_back(window);
    }
    return list;
  }
  // Logs the request and returns true for any id, even when the focus then stays put. The caller
  // can learn the real outcome from the next windows() call alone.
  bool focus(std::int64_t id) override {
    journal_.add("focus " + std::to_string(id));
    // The ranks stay as the table gave them: after focus(6) window 6 is focused but still has rank
    // 3.
    if (focus_follows_) focused_ = id;
    return true;
  }
  std::optional<std::int64_t> focused_;
  bool focus_follows_ = true;  // false: the compositor accepts the command but the focus stays
  bool answers_ = true;

 private:
  Journal& journal_;
  std::vector<Window> windows_;
};

constexpr std::int32_t kFirefoxPid = 200;
constexpr std::int32_t kEvincePid = 300;
constexpr std::int32_t kTerminalPid = 400;

// Sway with a terminal in front of Firefox and Evince (whose slide show window is full screen).
struct SwayWorld {
  SwayWorld() {
    // Each row reads id, pid, app id, process name, full screen, focus rank. Evince has two
    // windows under one pid, so choosing by pid alone is not enough.
    auto fake = std::make_unique<FakeCompositor>(
        journal, std::vector<Window>{{3, kFirefoxPid, "firefox-esr", "firefox-esr", false, 2},
                                     {5, kEvincePid, "evince", "evince", false, 1},
                                     {6, kEvincePid, "evince", "evince", true, 3},
                                     {7, kTerminalPid, "foot", "foot", false, 0}});
    fake->focused_ = 7;
    // Taken before the move below empties `fake`. The system owns the compositor, so this pointer
    // is good for as long as the system lives.
    compositor = fake.get();
    system = std::make_unique<WaylandDesktopSystem>(std::make_unique<FakeKeyboard>(journal), std::move(fake), 50ms);
  }
  // Declared first so that it is destroyed last: both doubles inside the system hold a reference
  // to it. Its mutex also makes SwayWorld impossible to copy or move, which keeps that reference
  // valid.
  Journal journal;
  FakeCompositor* compositor = nullptr;
  std::unique_ptr<WaylandDesktopSystem> system;
};

TEST(WaylandBackend, KeysForABackgroundProcessFocusItsWindowFirstAndGiveTheFocusBack) {
  SwayWorld world;
  EXPECT_EQ(world.system->post_key_pair_to_pid(kFirefoxPid, 124, 0), KeyPost::kPosted);
  // Command+Shift stays the engine's mask: the channel holds Control and Shift for it.
  EXPECT_EQ(world.system->post_key_pair_to_pid(kFirefoxPid, 96, 0x120000), KeyPost::kPosted);
  // Each post leaves three entries: focus Firefox (3), the key, focus the terminal (7) again. The
  // second post has to start over with "focus 3" because the first gave the focus back. The extra
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(world.journal.lines, (Log{"focus 3", "key " + std::to_string(XKB_KEY_Right), "focus 7", "focus 3",
                                      "key " + std::to_string(XKB_KEY_F5) + " mods 1179648", "focus 7"}));

  // The app already in front is typed into at once.
  world.journal.lines.clear();
  // Set directly rather than through focus(), so the journal gets no entry for it.
  world.compositor->focused_ = 3;
  EXPECT_EQ(world.system->post_key_pair_to_pid(kFirefoxPid, 123, 0), KeyPost::kPosted);
  EXPECT_EQ(world.journal.lines, Log{"key " + std::to_string(XKB_KEY_Left)});
}

TEST(WaylandBackend, AWindowThatNeverTakesTheFocusGetsNoKeys) {
  SwayWorld world;
  world.compositor->focus_follows_ = false;
  // The double's focus() still returns true here, so kNotActivated has to come from looking at the
  // window list afterwards.
  EXPECT_EQ(world.system->post_key_pair_to_pid(kFirefoxPid, 124, 0), KeyPost::kNotActivated);
  // There is no "focus 7" either: the terminal kept the focus throughout.
  EXPECT_EQ(world.journal.lines, Log{"focus 3"});
}

TEST(WaylandBackend, NothingMovesForKeysItCannotTypeOrProcessesWithoutWindows) {
  SwayWorld world;
  // The pid has a window, so it is the key code that is refused, and before any focus change.
  EXPECT_EQ(world.system->post_key_pair_to_pid(kFirefoxPid, 0, 0), KeyPost::kNoEvents);  // "a": not ours
  EXPECT_EQ(world.system->post_key_pair_to_pid(999, 124, 0), KeyPost::kNoEvents);
  EXPECT_EQ(world.system->post_key_pair_system_wide(0, 0), KeyPost::kNoEvents);
  world.compositor->answers_ = false;
  EXPECT_EQ(world.system->post_key_pair_to_pid(kFirefoxPid, 124, 0), KeyPost::kNoEvents);
  // Checked once for all four calls above: neither a key nor a focus request came from any of
  // them.
  EXPECT_EQ(world.journal.lines, Log{});
}

TEST(WaylandBackend, TheSlideShowWindowIsTheOneBroughtForward) {
  SwayWorld world;
  // Evince's document window (5) had the focus more recently than its show (6): the show wins.
  EXPECT_TRUE(world.system->activate_application("org.gnome.Evince"));
  EXPECT_TRUE(world.system->app_shows_fullscreen_window("org.gnome.Evince"));
  EXPECT_FALSE(world.system->app_shows_fullscreen_window("org.mozilla.firefox"));
  // Activation left window 6 in front. Without this step Evince would already have the focus, and
  // the post would type at once with no focus change to check.
  world.compositor->focused_ = 7;
  EXPECT_EQ(world.system->post_key_pair_to_pid(kEvincePid, 124, 0), KeyPost::kPosted);
  // The first "focus 6" is from activate_application, which does not give the focus back; the
  // other three entries are the post's own round.
  EXPECT_EQ(world.journal.lines, (Log{"focus 6", "focus 6", "key " + std::to_string(XKB_KEY_Right), "focus 7"}));
  EXPECT_FALSE(world.system->activate_application("com.google.Chrome"));  // not running
}

TEST(WaylandBackend, AppsAreFoundAndNamedFromTheWindowList) {
  SwayWorld world;
  EXPECT_TRUE(world.system->sees_app_windows());
  std::optional<RunningApplication> firefox = world.system->running_application("org.mozilla.firefox");
  ASSERT_TRUE(firefox.has_value());
  EXPECT_EQ(firefox->pid, kFirefoxPid);
  EXPECT_EQ(firefox->name, "Firefox ESR");
  EXPECT_EQ(world.system->running_application("com.google.Chrome"), std::nullopt);

  // The terminal has no bundle id here, yet its name is still reported.
  const FrontmostApp terminal = world.system->frontmost_app();
  EXPECT_EQ(terminal.name, "foot");
  EXPECT_EQ(terminal.bundle_id, std::nullopt);
  // The plain document window, not the full screen one: the focused flag decides which app is
  // frontmost.
  world.compositor->focused_ = 5;
  EXPECT_EQ(world.system->frontmost_app_bundle_id(), "org.gnome.Evince");
  EXPECT_EQ(world.system->frontmost_app_name(), "Evince");
  world.compositor->focused_.reset();  // an empty workspace has the focus
  EXPECT_EQ(world.system->frontmost_app().name, std::nullopt);
}

TEST(WaylandBackend, SystemWideKeysNeedAFocusedWindowWhereTheListShowsOne) {
  SwayWorld world;
  EXPECT_EQ(world.system->post_key_pair_system_wide(53, 0), KeyPost::kPosted);
  world.compositor->focused_.reset();
  EXPECT_EQ(world.system->post_key_pair_system_wide(53, 0), KeyPost::kNoFocusedWindow);
  // One Escape for two calls: the refused one sent nothing to the channel.
  EXPECT_EQ(world.journal.lines, Log{"key " + std::to_string(XKB_KEY_Escape)});
}

TEST(WaylandBackend, WithoutAWindowListOnlyTheFocusedWindowCanBeDriven) {
  Journal journal;
  // A null compositor stands for a desktop with no window list at all, unlike answers_ = false,
  // where there is a compositor but it gives no list.
  WaylandDesktopSystem system(std::make_unique<FakeKeyboard>(journal), nullptr, 50ms);
  EXPECT_FALSE(system.sees_app_windows());
  EXPECT_EQ(system.running_application("org.mozilla.firefox"), std::nullopt);
  EXPECT_EQ(system.frontmost_app().name, std::nullopt);
  EXPECT_FALSE(system.activate_application("org.mozilla.firefox"));
  // With no list the process cannot be brought forward, so the key is refused rather than sent to
  // whichever window has the focus.
  EXPECT_EQ(system.post_key_pair_to_pid(kFirefoxPid, 124, 0), KeyPost::kNoEvents);
  // Nothing tells whether a window has the focus: the keys go to whichever has it.
  EXPECT_EQ(system.post_key_pair_system_wide(124, 0), KeyPost::kPosted);
  EXPECT_EQ(journal.lines, Log{"key " + std::to_string(XKB_KEY_Right)});
}

TEST(WaylandBackend, TrustIsTheChannelsAndNoChannelMeansNoWayToType) {
  Journal journal;
  auto keyboard = std::make_unique<FakeKeyboard>(journal);
  // Kept before the move so that the block can be changed while the system owns the channel.
  FakeKeyboard* channel = keyboard.get();
  WaylandDesktopSystem system(std::move(keyboard), nullptr, 50ms);
  EXPECT_TRUE(system.is_process_trusted());
  EXPECT_EQ(system.input_block(), std::nullopt);
  // The same system object changes its answer from here on, so the block has to be asked for on
  // each call and not remembered from construction.
  channel->block_ = InputBlock::kConsentNeeded;
  EXPECT_FALSE(system.is_process_trusted());
  EXPECT_EQ(system.input_block(), InputBlock::kConsentNeeded);
  // The request reaches the channel, but the block is still there afterwards, so the answer stays
  // false.
  EXPECT_FALSE(system.request_process_trust());
  EXPECT_EQ(journal.lines, Log{"request"});

  // With no channel each of these calls has to answer without dereferencing it; the block then has
  // a cause of its own.
  WaylandDesktopSystem without(nullptr, nullptr, 50ms);
  EXPECT_FALSE(without.is_process_trusted());
  EXPECT_EQ(without.input_block(), InputBlock::kNoWaylandKeyboard);
  EXPECT_FALSE(without.request_process_trust());
  EXPECT_EQ(without.post_key_pair_system_wide(124, 0), KeyPost::kNoEvents);
}

TEST(KeyboardChannels, TheFirstWayTheDesktopOffersIsTakenAndLaterOnesAreNeverMade) {
  Journal journal;
  Log made;
  const auto offered = [&](std::string name) -> KeyboardChannelFactory {
    // The name is copied because the factory outlives the call that made it; `made` and `journal`
    // belong to the test and can be held by reference.
    return [&made, &journal, name] {
      made.push_back(name);
      return std::make_unique<FakeKeyboard>(journal);
    };
  };
  const auto absent = [&](std::string name) -> KeyboardChannelFactory {
    return [&made, name] {
      made.push_back(name);
      // An empty pointer is how a factory says that the desktop lacks this way to type, which lets
      // the choice move on to the next one.
      return std::unique_ptr<KeyboardChannel>();
    };
  };
  const std::vector<KeyboardChannelFactory> portal_first{offered("portal"), offered("virtual keyboard")};
  EXPECT_NE(choose_keyboard_channel(portal_first), nullptr);
  // The second factory would have succeeded too, so its absence from the log shows that the choice
  // stops at the first channel it gets.
  EXPECT_EQ(made, Log{"portal"});

  made.clear();
  const std::vector<KeyboardChannelFactory> no_portal{absent("portal"), offered("virtual keyboard")};
  EXPECT_NE(choose_keyboard_channel(no_portal), nullptr);
  EXPECT_EQ(made, (Log{"portal", "virtual keyboard"}));

  made.clear();
  const std::vector<KeyboardChannelFactory> neither{absent("portal"), absent("virtual keyboard")};
  EXPECT_EQ(choose_keyboard_channel(neither), nullptr);
  EXPECT_EQ(made, (Log{"portal", "virtual keyboard"}));
}

// --- the engine on this backend ----------------------------------------------------------------

std::vector<std::string> listed_ids(const nlohmann::json& listing) {
  std::vector<std::string> ids;
  // A record without an id becomes an empty string, so it shows up as a mismatch in the comparison
  // instead of throwing.
  for (const nlohmann::json& record : listing) ids.push_back(record.value("id", ""));
  return ids;
}

TEST(WaylandEngine, WithoutAWindowListTheFocusedWindowIsAllThatIsOfferedAndDriven) {
  Journal journal;
  WaylandDesktopSystem system(std::make_unique<FakeKeyboard>(journal), nullptr, 50ms);
  DispatchEngine engine(system);
  const nlohmann::json listing = engine.list_presentation_targets();
  EXPECT_EQ(listed_ids(listing), std::vector<std::string>{"focused_window"});
  EXPECT_EQ(resolve_automatic_target(listing, "firefox").detail, kAppsNotListed);

  Result<std::string> next = engine.dispatch_slide_key_blocking("NEXT_SLIDE", std::nullopt, std::nullopt);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(*next, "Native key event posted to the frontmost app.");
  // A named program cannot be found or brought forward here: refused as a target this desktop
  // does not offer, never typed into the focused window instead.
  for (const char* command : {"NEXT_SLIDE", "START_PRESENTATION"}) {
    Result<std::string> named = engine.dispatch_slide_key_blocking(command, "evince", std::nullopt);
    ASSERT_FALSE(named.has_value()) << command;
    EXPECT_EQ(named.error().message, "Unsupported presentation target: evince");
  }
  // The one key is from the first dispatch; the two refused commands added nothing.
  EXPECT_EQ(journal.lines, Log{"key " + std::to_string(XKB_KEY_Right)});
}

TEST(WaylandEngine, WithSwaysWindowListNamedProgramsAreListedFoundAndFocused) {
  SwayWorld world;
  DispatchEngine engine(*world.system);
  const nlohmann::json listing = engine.list_presentation_targets();
  EXPECT_EQ(listed_ids(listing),
            (std::vector<std::string>{"focused_window", "chrome", "firefox", "impress", "evince", "okular"}));
  for (const nlohmann::json& record : listing) {
    const std::string id = record.value("id", "");
    // Firefox and Evince have windows in SwayWorld, and focused_window counts as running as well.
    // Chrome, Impress and Okular have to be listed with running false.
    EXPECT_EQ(record.value("running", false), id == "focused_window" || id == "firefox" || id == "evince") << id;
  }
  Result<std::string> next = engine.dispatch_slide_key_blocking("NEXT_SLIDE", "evince", std::nullopt);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(*next, "Evince slideshow command sent: NEXT SLIDE.");
  // Unlike a post to a background pid, no "focus 7" follows: a command to a named program leaves
  // its window in front.
  EXPECT_EQ(world.journal.lines, (Log{"focus 6", "key " + std::to_string(XKB_KEY_Right)}));

  Result<std::string> chrome = engine.dispatch_slide_key_blocking("NEXT_SLIDE", "chrome", std::nullopt);
  ASSERT_FALSE(chrome.has_value());
  EXPECT_EQ(chrome.error().code, protocol::kTargetNotRunning);
  EXPECT_EQ(chrome.error().message, "Google Chrome is not running.");

  // A window the compositor will not focus: the same answer as on X11, and no key.
  world.journal.lines.clear();
  // The Evince command left window 6 focused; this puts the terminal back in front before the
  // focus is frozen.
  world.compositor->focused_ = 7;
  world.compositor->focus_follows_ = false;
  Result<std::string> stuck = engine.dispatch_slide_key_blocking("NEXT_SLIDE", "firefox", std::nullopt);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().code, protocol::kTargetActivationFailed);
  // The message has the target's own name, Firefox, not the "Firefox ESR" that running_application
  // reports for the same window.
  EXPECT_EQ(stuck.error().message, "Firefox did not become frontmost.");
  EXPECT_EQ(world.journal.lines, Log{"focus 3"});
}

TEST(WaylandEngine, ABlockedChannelRefusesBeforeAnyKeyWithItsCause) {
  Journal journal;
  auto keyboard = std::make_unique<FakeKeyboard>(journal);
  keyboard->block_ = InputBlock::kSessionClosed;
  WaylandDesktopSystem system(std::move(keyboard), nullptr, 50ms);
  DispatchEngine engine(system);
  Result<std::string> next = engine.dispatch_slide_key_blocking("NEXT_SLIDE", std::nullopt, std::nullopt);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().code, protocol::kInputPermissionRequired);
  EXPECT_EQ(engine.describe_input_permission()["cause"], "session_closed");
  // The double would have accepted a key, so an empty journal shows that the engine refused before
  // it reached the channel.
  EXPECT_EQ(journal.lines, Log{});

  WaylandDesktopSystem without(nullptr, nullptr, 50ms);
  EXPECT_EQ(DispatchEngine(without).describe_input_permission()["cause"], "no_wayland_keyboard");
}

}  // namespace
}  // namespace cuevane::dispatch::wayland
