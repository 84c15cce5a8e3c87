// The engine on a desktop without a script runner (Linux): its targets, browsers driven by keys,
// the Linux words for blocked input and failed keys.
#include <gtest/gtest.h>

#include "dispatch/input_permission.h"
#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

using testing::DispatchWorld;
using testing::outcome;
using Log = std::vector<std::string>;

// Keeps the order of the listing, so comparing the result pins the order of the targets as well as
// which ones are offered. The records are const, and there nlohmann's operator[] requires the key
// to exist.
std::vector<std::string> ids_of(const nlohmann::json& listing) {
  std::vector<std::string> ids;
  for (const auto& record : listing) ids.push_back(record["id"]);
  return ids;
}

TEST(LinuxTargets, ListingOffersOnlyWhatLinuxCanDrive) {
  DispatchWorld world(Platform::kLinux);
  world.run_chrome();
  world.run_impress();
  world.system.set_frontmost(std::string(kImpressBundleId));
  const nlohmann::json listing = world.engine.list_presentation_targets();
  EXPECT_EQ(ids_of(listing),
            (std::vector<std::string>{"focused_window", "chrome", "firefox", "impress", "evince", "okular"}));
  // Compares the whole record, so an added or dropped field fails here. nlohmann's default object
  // type sorts its keys, which is why the expected text runs from bundleId to type.
  EXPECT_EQ(
      listing[3].dump(),
      R"({"bundleId":"org.libreoffice.LibreOffice.impress","displayName":"LibreOffice Impress","frontmost":true,"id":"impress","running":true,"type":"native-presentation-app"})");
  EXPECT_EQ(listing[1]["running"], true);
  EXPECT_EQ(listing[1]["frontmost"], false);
  for (std::size_t i : {2u, 4u, 5u}) EXPECT_EQ(listing[i]["running"], false) << i;
  EXPECT_EQ(listing[4]["bundleId"], "org.gnome.Evince");
  EXPECT_EQ(listing[5]["bundleId"], "org.kde.okular");
  // No System Events fallback, no script at all.
  EXPECT_TRUE(world.system.log().empty());
}

TEST(LinuxTargets, MacOnlyTargetsAreUnsupportedAndMacListingIsUnchanged) {
  DispatchWorld linux_world(Platform::kLinux);
  // A browser that Linux does support runs in front, so the refusal of "automatic" cannot be put
  // down to there being nothing to pick.
  linux_world.run_firefox();
  linux_world.system.set_frontmost(std::string(kFirefoxBundleId));
  for (const char* id : {"keynote", "powerpoint", "safari", "automatic"}) {
    EXPECT_EQ(outcome(linux_world.dispatch("NEXT_SLIDE", id)),
              std::string("error: Unsupported presentation target: ") + id);
    EXPECT_EQ(outcome(linux_world.dispatch("START_PRESENTATION", id)),
              std::string("error: Unsupported presentation target: ") + id);
  }
  // An unsupported id is refused before the desktop is touched: no window query, activation or key
  // may appear.
  EXPECT_TRUE(linux_world.system.log().empty());

  DispatchWorld mac_world;
  EXPECT_EQ(ids_of(mac_world.engine.list_presentation_targets()),
            (std::vector<std::string>{"focused_window", "powerpoint", "keynote", "chrome", "safari", "firefox"}));
  EXPECT_EQ(outcome(mac_world.dispatch("NEXT_SLIDE", "impress")), "error: Unsupported presentation target: impress");
}

// Chrome and Chromium have no script runner to read tabs with: activated and typed into, as
// Firefox is, and the answer says no more than that.
TEST(LinuxBrowsers, ChromeIsDrivenByKeysWithoutAnyScript) {
  DispatchWorld world(Platform::kLinux);
  world.run_chrome();
  world.system.set_frontmost(testing::kCuevaneBundleId);
  const std::pair<const char*, const char*> rows[] = {
      {"NEXT_SLIDE", "124"}, {"PREVIOUS_SLIDE", "123"}, {"END_PRESENTATION", "53"}, {"TOGGLE_BLACK_SCREEN", "11"}};
  for (const auto& [command, code] : rows) {
    // The expected log includes an activation, so Chrome must not be left in front by the row
    // before. Clearing the log keeps that row's entries out of the comparison.
    world.system.set_frontmost(testing::kCuevaneBundleId);
    world.system.clear_log();
    EXPECT_EQ(outcome(world.dispatch(command, "chrome", true)),
              "ok: Native key event posted to the frontmost app: Google Chrome.")
        << command;
    // This world was given no windows, so the engine activates the app by bundle id instead of a
    // window by number. The key then goes to Chrome's process, 103.
    EXPECT_EQ(world.system.log(),
              (Log{"windows? com.google.Chrome", "activate com.google.Chrome", std::string("key pid 103 ") + code}))
        << command;
  }
}

// The defaults describe a background window. The two flags are easy to swap: window(8, title,
// false, true) is active but not full screen, window(7, title, true) is full screen but not
// active.
AppWindowInfo window(std::uint64_t id, std::string title, bool fullscreen = false, bool active = false) {
  return AppWindowInfo{id, std::move(title), fullscreen, active};
}

// Without tabs to read, START tells the deck's provider from the window title and sends only that
// provider's start key, naming the browser that runs; a deck it cannot tell gets no key at all.
TEST(LinuxBrowsers, StartTellsTheDeckFromTheWindowTitle) {
  const std::string timer = " Presentation timer started on the watch.";
  // One start attempt. An empty windows list stands for a desktop that reports none; after_windows
  // omits the first window query, which the loop puts in front of it.
  struct Row {
    const char* target;
    std::vector<AppWindowInfo> windows;
    Log after_windows;  // what follows the window listing
    std::string answer;
  };
  // The first two rows expect key 96 with mask 0x60000, worded as Ctrl+Shift+F5, and then a wait
  // of 900. Window 7 must be activated first, while window 8 is active already and logs no
  // activation; both query the windows again before the key. Full screen outranks the title: the
  // fifth row names Google Slides too, but counts as presenting already and gets no key. "Deck
  // slide 1" shows that the word slide alone does not identify a provider.
  const Row rows[] = {
      {"chrome",
       {window(7, "Q3 plan - Google Slides - Chromium")},
       {"activate window 7", "windows? com.google.Chrome", "key pid 103 96 mask 0x60000", "sleep 900"},
       "ok: Google Slides start shortcut sent to Chromium: Ctrl+Shift+F5." + timer},
      {"firefox",
       {window(8, "Q3 plan - Google Slides \u2014 Mozilla Firefox", false, true)},
       {"windows? org.mozilla.firefox", "key pid 105 96 mask 0x60000", "sleep 900"},
       "ok: Google Slides start shortcut sent to Firefox ESR: Ctrl+Shift+F5." + timer},
      {"chrome",
       {window(7, "Roadmap - Canva - Chromium")},
       {"activate window 7"},
       "ok: Canva tab activated in Chromium. Start its slideshow using the website controls; presentation timer "
       "started on the watch."},
      {"chrome",
       {window(7, "Deck slide 1 - Chromium")},
       {"activate window 7"},
       "ok: Chromium window activated. Cuevane cannot tell which web presentation it shows, so it sent no start key; "
       "start its slideshow using the website controls." +
           timer},
      {"chrome",
       {window(7, "Q3 plan - Google Slides", true)},
       {"activate window 7"},
       "ok: Existing browser presentation activated in Chromium." + timer},
      // A desktop that lists no windows tells nothing of the deck either.
      {"chrome",
       {},
       {"activate com.google.Chrome"},
       "ok: Chromium window activated. Cuevane cannot tell which web presentation it shows, so it sent no start key; "
       "start its slideshow using the website controls." +
           timer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    DispatchWorld world(Platform::kLinux);
    // The running apps carry names other than the targets' usual ones, so the answers prove that
    // the name comes from the running app. The bundle ids are unchanged, and the target is found
    // by them.
    world.system.add_app({std::string(kChromeBundleId), testing::kChromePid, "Chromium"});
    world.system.add_app({std::string(kFirefoxBundleId), testing::kFirefoxPid, "Firefox ESR"});
    const std::string bundle = std::string(row.target) == "chrome" ? "com.google.Chrome" : "org.mozilla.firefox";
    if (!row.windows.empty()) world.system.set_app_windows(bundle, row.windows);
    EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", row.target)), row.answer);
    Log expected{"windows? " + bundle};
    expected.insert(expected.end(), row.after_windows.begin(), row.after_windows.end());
    EXPECT_EQ(world.system.log(), expected);
  }
  // No app runs in this world, so there is no running name to quote and the error uses the
  // target's own, Google Chrome.
  DispatchWorld world(Platform::kLinux);
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "chrome")),
            "error: PRESENTATION_TARGET_NOT_RUNNING: Google Chrome is not running.");
}

// Several windows of one browser: the keys go to the one that holds the deck (full screen first,
// then a title naming a deck provider, then the one active last), and the answer says which.
TEST(LinuxBrowsers, TheWindowThatHoldsTheDeckGetsTheKeys) {
  // chosen is the window id expected in the activation entry, note the text added to the usual
  // answer. With a single window there is no choice to explain and the note is empty.
  struct Row {
    const char* name;
    std::vector<AppWindowInfo> windows;
    std::uint64_t chosen;
    std::string note;
  };
  // In the second row all the rules compete: window 1 names Google Slides, window 3 is active, and
  // window 2 wins by being full screen. In the third row neither window is marked active, and the
  // later one in the list, 2, is reported as active last, so the order of the list matters.
  const Row rows[] = {
      {"a deck behind a new tab",
       {window(1, "Q3 plan - Google Slides - Chromium"), window(2, "New Tab - Chromium", false, true)},
       1,
       " Of 2 Chromium windows, Cuevane chose \"Q3 plan - Google Slides - Chromium\": its title names Google "
       "Slides."},
      {"a deck presenting",
       {window(1, "Q3 plan - Google Slides - Chromium"), window(2, "Pitch", true), window(3, "New Tab", false, true)},
       2,
       " Of 3 Chromium windows, Cuevane chose \"Pitch\": it is full screen."},
      {"no deck told",
       {window(1, "Notes - Chromium"), window(2, "Mail - Chromium")},
       2,
       " Of 2 Chromium windows, Cuevane chose \"Mail - Chromium\": it was active last."},
      {"one window", {window(1, "Notes - Chromium")}, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DispatchWorld world(Platform::kLinux);
    world.system.add_app({std::string(kChromeBundleId), testing::kChromePid, "Chromium"});
    world.system.set_app_windows("com.google.Chrome", row.windows);
    EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "chrome")),
              "ok: Native key event posted to the frontmost app: Chromium." + row.note);
    // The key is addressed to process 103 and names no window, so the activation before it decides
    // which window receives it. Swapping these two steps would send the key to the wrong one.
    EXPECT_EQ(world.system.log(),
              (Log{"windows? com.google.Chrome", "activate window " + std::to_string(row.chosen), "key pid 103 124"}));
  }
  // The chosen window already has the keyboard: nothing to bring forward.
  DispatchWorld world(Platform::kLinux);
  world.system.add_app({std::string(kChromeBundleId), testing::kChromePid, "Chromium"});
  world.system.set_frontmost("com.google.Chrome");
  world.system.set_app_windows("com.google.Chrome", {window(1, "Notes"), window(2, "Q3 - Google Slides", false, true)});
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "chrome")),
            "ok: Native key event posted to the frontmost app: Chromium. Of 2 Chromium windows, Cuevane chose \"Q3 - "
            "Google Slides\": its title names Google Slides.");
  EXPECT_EQ(world.system.log(), (Log{"windows? com.google.Chrome", "key pid 103 123"}));
  // From here on an activation leaves the front as it was. The next line moves the active flag to
  // window 1, so the deck in window 2 needs activating. That Chrome is already the frontmost app
  // is not enough: the command must fail without typing into the other window.
  world.system.set_activation(true, /*brings_to_front=*/false);
  world.system.set_app_windows("com.google.Chrome", {window(1, "Notes", false, true), window(2, "Q3 - Google Slides")});
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "chrome")),
            "error: PRESENTATION_TARGET_ACTIVATION_FAILED: Google Chrome did not become frontmost.");
}

// One reason for blocked keys, with the words expected for it. An empty block stands for a desktop
// that gives no reason and goes with a null cause. detail_start holds just the opening of the
// text.
struct BlockCase {
  std::optional<InputBlock> block;
  const char* cause;  // JSON cause, or null
  const char* title;
  const char* detail_start;
  bool can_request;  // the window offers to ask: only where the desktop asks the user
};

TEST(LinuxInputPermission, EachCauseIsNamedAlikeInTheErrorAndTheDescription) {
  const BlockCase cases[] = {
      {InputBlock::kNoDisplay, "no_display", "No display to control", "Cuevane cannot reach an X display", false},
      {InputBlock::kNoXTest, "no_xtest", "Key input is switched off", "The X display has no XTEST extension", false},
      {InputBlock::kWayland, "wayland", "Wayland session", "This is a Wayland session", false},
      {InputBlock::kNoWaylandKeyboard, "no_wayland_keyboard", "No way to send keys",
       "This Wayland desktop offers neither the remote desktop portal nor a virtual keyboard", false},
      {InputBlock::kConsentNeeded, "consent_needed", "Allow slide control",
       "This Wayland desktop lets Cuevane send slide keys only with your permission. Click Allow", true},
      {InputBlock::kConsentRefused, "consent_refused", "Slide control not allowed",
       "The desktop's remote control request was declined", true},
      {InputBlock::kSessionClosed, "session_closed", "Slide control stopped",
       "The desktop ended Cuevane's remote control", true},
      {std::nullopt, nullptr, "Slide control unavailable", "Cuevane cannot send keys on this desktop", false},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.title);
    DispatchWorld world(Platform::kLinux);
    world.run_firefox();
    world.system.set_trusted(false);
    world.system.set_input_block(c.block);
    const nlohmann::json description = world.engine.describe_input_permission();
    EXPECT_EQ(description["platform"], "linux");
    EXPECT_EQ(description["trusted"], false);
    // The null pointer is mapped to a JSON null by hand, since a JSON string cannot be built from
    // a null char pointer.
    EXPECT_EQ(description["cause"], c.cause ? nlohmann::json(c.cause) : nlohmann::json(nullptr));
    EXPECT_EQ(description["title"], c.title);
    EXPECT_EQ(description["canOpenSettings"], false);
    EXPECT_EQ(description["canRequest"], c.can_request);
    const std::string detail = description["detail"];
    // rfind with position 0 is a prefix test: it can match only at index 0 and gives npos
    // otherwise.
    EXPECT_EQ(detail.rfind(c.detail_start, 0), 0u) << detail;
    // The refusal names the same cause, keeps its code, and never speaks of macOS settings.
    for (const char* command : {"NEXT_SLIDE", "START_PRESENTATION", "ping"}) {
      // Even ping is refused. The error must repeat the complete detail text, so the error and the
      // description cannot drift apart.
      EXPECT_EQ(outcome(world.dispatch(command, "firefox")),
                "error: PRESENTATION_INPUT_PERMISSION_REQUIRED: " + detail);
    }
    EXPECT_EQ(detail.find("Accessibility"), std::string::npos);
    EXPECT_EQ(detail.find("macOS"), std::string::npos);
    // Only where the window offers to ask does the text speak of its button.
    EXPECT_EQ(detail.find("Click Allow") != std::string::npos, c.can_request) << detail;
    EXPECT_TRUE(world.system.log().empty());
  }
}

TEST(LinuxInputPermission, TrustedDescriptionIsEmptyAndMacKeepsItsSettings) {
  DispatchWorld world(Platform::kLinux);
  EXPECT_EQ(world.engine.describe_input_permission().dump(),
            R"({"canOpenSettings":false,"canRequest":false,"cause":null,"detail":"","platform":"linux","title":"",)"
            R"("trusted":true})");
  DispatchWorld mac;
  // No input block is set here and macOS still reports a cause, not_granted, where Linux without a
  // block reports null.
  mac.system.set_trusted(false);
  const nlohmann::json description = mac.engine.describe_input_permission();
  EXPECT_EQ(description["platform"], "macos");
  EXPECT_EQ(description["cause"], "not_granted");
  EXPECT_EQ(description["canOpenSettings"], true);
  EXPECT_EQ(outcome(mac.dispatch("NEXT_SLIDE")),
            "error: PRESENTATION_INPUT_PERMISSION_REQUIRED: Accessibility permission is not granted to Cuevane. "
            "Re-enable Cuevane in Accessibility Settings, then quit and reopen it.");
}

TEST(LinuxInputPermission, LostWhileRunningIsWordedByItsCauseAfterTheKey) {
  DispatchWorld world(Platform::kLinux);
  world.run_firefox();
  // The first check lets the command through; the second finds the permission gone. The log below
  // therefore does contain the key, yet the command is reported as an error.
  world.system.set_trust_answers({true, false});
  world.system.set_input_block(InputBlock::kWayland);
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "firefox")),
            "error: PRESENTATION_INPUT_PERMISSION_REQUIRED: " +
                std::string(input_permission_words(Platform::kLinux, InputBlock::kWayland).detail));
  EXPECT_EQ(world.system.log(),
            (Log{"windows? org.mozilla.firefox", "activate org.mozilla.firefox", "key pid 105 124"}));
}

// A desktop that ends the session between the engine's check and the key: the command fails with
// that cause (and the user's way back), not with a puzzle about keyboard events.
TEST(LinuxInputPermission, ASessionEndedJustBeforeTheKeyIsWordedByItsCause) {
  DispatchWorld world(Platform::kLinux);
  world.run_firefox();
  // Permission holds for two checks and is gone at the third, while key posts fail from the first
  // one. The later check is what turns the failure into a permission error: with permission still
  // held, the same failed post reads "Cuevane could not create keyboard events", as the last test
  // in this file expects.
  world.system.set_trust_answers({true, true, false});
  world.system.set_input_block(InputBlock::kSessionClosed);
  world.system.fail_key_posts_from(1);
  for (const char* target : {"firefox", "focused_window"}) {
    EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", target)),
              "error: PRESENTATION_INPUT_PERMISSION_REQUIRED: " +
                  std::string(input_permission_words(Platform::kLinux, InputBlock::kSessionClosed).detail))
        << target;
  }
}

// A desktop that cannot say which app is in front (Wayland without a window list): the host's word
// that its own window has the focus keeps the keys out of Cuevane; the desktop's answer, where it
// gives one, is the fresher news.
TEST(FocusedWindow, WhereTheDesktopNamesNoAppInFrontTheHostsOwnWindowIsRefused) {
  const std::string refused =
      "error: Cuevane is the frontmost app. Click your presentation window, then press the watch button again.";
  const std::string posted = "ok: Native key event posted to the frontmost app.";
  struct Case {
    const char* what;
    std::optional<std::string> front;  // the app the desktop names in front
    bool own_window_active;
    std::string outcome;
    Log keys;
  };
  // In the first row the empty log matters as much as the refusal: no key went out. The third row
  // sets the host's flag too, yet the desktop naming Evince overrides it and the key is posted.
  const Case cases[] = {
      {"the host's window has the focus", std::nullopt, true, refused, {}},
      {"another window has it", std::nullopt, false, posted, {"key system-wide 124"}},
      {"the desktop names the app in front",
       "Evince",
       true,
       "ok: Native key event posted to the frontmost app: Evince.",
       {"key system-wide 124"}},
  };
  for (const Case& c : cases) {
    DispatchWorld world(Platform::kLinux);
    world.system.set_frontmost_name_only(c.front, std::nullopt);
    world.engine.set_own_window_active(c.own_window_active);
    EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE")), c.outcome) << c.what;
    EXPECT_EQ(world.system.log(), c.keys) << c.what;
  }
}

// Keys that could not land are failures that say why, never a success.
TEST(KeysThatCannotLand, NoFocusedWindowActivationTimeoutAndNoEvents) {
  for (Platform platform : {Platform::kLinux, Platform::kMacOS}) {
    DispatchWorld world(platform);
    // No app is named in front and the host has not claimed the focus, so the refusal for
    // Cuevane's own window does not apply and the missing focus is what gets reported.
    world.system.set_frontmost_name_only(std::nullopt, std::nullopt);
    world.system.set_no_focused_window(true);
    EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE")),
              "error: No window has the keyboard focus. Click your presentation window, then press the watch button "
              "again.");
  }
  DispatchWorld world(Platform::kLinux);
  world.run_firefox();
  world.system.set_key_posts_not_activated(true);
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "firefox")),
            "error: PRESENTATION_TARGET_ACTIVATION_FAILED: Firefox did not become frontmost.");
  // Cleared first, so that the next error comes from the failing post alone. Permission is still
  // held here, hence the plain wording without a cause.
  world.system.set_key_posts_not_activated(false);
  world.system.fail_key_posts_from(1);
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "firefox")), "error: Cuevane could not create keyboard events.");
}

}  // namespace
}  // namespace cuevane::dispatch
