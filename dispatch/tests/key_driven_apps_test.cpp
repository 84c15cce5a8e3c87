// LibreOffice Impress, Evince and Okular: the presentation programs driven by their own keys.
#include "dispatch/key_driven_apps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

using testing::DispatchWorld;
using testing::outcome;
using Log = std::vector<std::string>;

const std::string kImpress(kImpressBundleId);
const std::string kShow = "fullscreen? " + kImpress;

// Impress running with its slide show open, behind the host's window.
DispatchWorld& impress_showing(DispatchWorld& world) {
  world.run_impress();
  world.system.set_fullscreen_window(kImpress, true);
  return world;
}

Log still_showing_checks() {
  Log checks;
  for (int i = 0; i < 6; ++i) {
    checks.push_back("sleep 50");
    checks.push_back(kShow);
  }
  return checks;
}

Log concat(Log a, const Log& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A backend that cannot see into the show: plain keys, the page's belief about the black screen,
// and a short look for the closing show after a step forward.
TEST(Impress, UnwatchedShowCommandsActivateTheShowAndTypeItsKeys) {
  struct Row {
    const char* command;
    std::optional<bool> black;
    Log keys;
    const char* label;
  };
  const Row rows[] = {
      {"NEXT_SLIDE", std::nullopt, {"blank? " + kImpress, "key pid 106 124"}, "NEXT SLIDE"},
      {"PREVIOUS_SLIDE", true, {"blank? " + kImpress, "key pid 106 123"}, "PREVIOUS SLIDE"},
      // The page believes the screen is black: B brings the slide back first (a bare arrow would
      // only lift the black screen in Impress, without moving).
      {"PREVIOUS_SLIDE",
       false,
       {"blank? " + kImpress, "key pid 106 11", "sleep 120", "key pid 106 123"},
       "PREVIOUS SLIDE"},
      {"END_PRESENTATION", std::nullopt, {"key pid 106 53"}, "END PRESENTATION"},
      {"TOGGLE_BLACK_SCREEN", true, {"key pid 106 11"}, "TOGGLE BLACK SCREEN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    DispatchWorld world(Platform::kLinux);
    impress_showing(world);
    EXPECT_EQ(outcome(world.dispatch(row.command, "impress", row.black)),
              std::string("ok: LibreOffice Impress slideshow command sent: ") + row.label + ".");
    Log expected = concat({kShow, "activate " + kImpress}, row.keys);
    if (std::string(row.command) == "NEXT_SLIDE") expected = concat(expected, still_showing_checks());
    EXPECT_EQ(world.system.log(), expected);
  }
}

TEST(Impress, UnwatchedStepPastTheEndScreenClosesTheShowAndReportsItEnded) {
  DispatchWorld world(Platform::kLinux);
  world.run_impress();
  world.system.set_fullscreen_answers(kImpress, {true, true, false});
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "impress")),
            "error: PRESENTATION_TARGET_SLIDESHOW_ENDED: LibreOffice Impress slide show ended.");
  EXPECT_EQ(world.system.log(), (Log{kShow, "activate " + kImpress, "blank? " + kImpress, "key pid 106 124", "sleep 50",
                                     kShow, "sleep 50", kShow}));
}

ShowKeyResult redrawn() {
  ShowKeyResult result;
  result.redrawn = true;
  return result;
}
ShowKeyResult closed() {
  ShowKeyResult result;
  result.closed = true;
  return result;
}
ShowKeyResult ignored() {
  ShowKeyResult result;
  result.ignored = true;
  return result;
}

// Where the desktop shows how the show took a move, the answer follows it at once: no fixed wait.
// Black is read off the show, whatever the page believes; Impress's keys only lift a black screen,
// Evince's lift it and move.
TEST(KeyDrivenShows, MovesAreAnsweredByWhatTheShowDid) {
  struct Row {
    const char* name;
    const char* target;
    const char* command;
    std::optional<bool> page_black;  // the page's belief, as it sends it
    std::optional<bool> show_blank;  // what the show looks like
    std::vector<ShowKeyResult> reactions;
    Log keys;
    bool ends;  // answered as the end of the show
  };
  const Row rows[] = {
      {"Impress steps", "impress", "NEXT_SLIDE", std::nullopt, false, {redrawn()}, {"show key pid 106 124"}, false},
      // Blacked by hand, unknown to the page: B lifts the black, then Right moves.
      {"Impress black by hand",
       "impress",
       "NEXT_SLIDE",
       std::nullopt,
       true,
       {redrawn()},
       {"show key pid 106 11", "show key pid 106 124"},
       false},
      // Un-blacked by hand while the page still believes black: no B, which would black it again.
      {"Impress stale belief", "impress", "PREVIOUS_SLIDE", false, false, {redrawn()}, {"show key pid 106 123"}, false},
      {"Impress past the end",
       "impress",
       "NEXT_SLIDE",
       std::nullopt,
       false,
       {closed()},
       {"show key pid 106 124"},
       true},
      // Nothing seen in time: the key went out, and nothing says the show ended.
      {"Impress says nothing",
       "impress",
       "NEXT_SLIDE",
       std::nullopt,
       false,
       {ShowKeyResult{}},
       {"show key pid 106 124"},
       false},
      {"Evince steps",
       "evince",
       "NEXT_SLIDE",
       std::nullopt,
       std::nullopt,
       {redrawn()},
       {"show key pid 107 124"},
       false},
      {"Evince end screen",
       "evince",
       "NEXT_SLIDE",
       std::nullopt,
       std::nullopt,
       {ignored()},
       {"show key pid 107 124"},
       true},
      // Back from the end screen is a move like any other.
      {"Evince back",
       "evince",
       "PREVIOUS_SLIDE",
       std::nullopt,
       std::nullopt,
       {ignored()},
       {"show key pid 107 123"},
       false},
      // Evince's arrows lift the black and move: never B first, whatever the page believes.
      {"Evince black", "evince", "NEXT_SLIDE", false, std::nullopt, {redrawn()}, {"show key pid 107 124"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DispatchWorld world(Platform::kLinux);
    const bool impress = std::string(row.target) == "impress";
    const std::string bundle = impress ? kImpress : std::string(kEvinceBundleId);
    impress ? world.run_impress() : world.run_evince();
    world.system.set_fullscreen_window(bundle, true);
    world.system.set_show_blank(bundle, row.show_blank);
    world.system.set_show_reactions(row.reactions);
    std::string label = row.command;
    std::replace(label.begin(), label.end(), '_', ' ');
    const std::string name = impress ? "LibreOffice Impress" : "Evince";
    const std::string expected = row.ends ? "error: PRESENTATION_TARGET_SLIDESHOW_ENDED: " + name + " slide show ended."
                                          : "ok: " + name + " slideshow command sent: " + label + ".";
    EXPECT_EQ(outcome(world.dispatch(row.command, row.target, row.page_black)), expected);
    Log head{"fullscreen? " + bundle, "activate " + bundle};
    if (impress) head.push_back("blank? " + bundle);
    EXPECT_EQ(world.system.log(), concat(head, row.keys));
  }
}

// A show that is not there is never stepped into, and a step forward without a show is no sign
// that one ended: it may never have started.
TEST(Impress, WithoutAShowNothingIsTypedIntoTheEditor) {
  const std::pair<const char*, const char*> rows[] = {
      {"NEXT_SLIDE",
       "error: PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the LibreOffice Impress slide show, then try again."},
      {"PREVIOUS_SLIDE",
       "error: PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the LibreOffice Impress slide show, then try again."},
      {"TOGGLE_BLACK_SCREEN",
       "error: PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the LibreOffice Impress slide show, then try again."},
      {"END_PRESENTATION", "ok: No LibreOffice Impress slide show is running; nothing to end."},
  };
  for (const auto& [command, answer] : rows) {
    DispatchWorld world(Platform::kLinux);
    world.run_impress();
    EXPECT_EQ(outcome(world.dispatch(command, "impress")), answer);
    EXPECT_EQ(world.system.log(), (Log{kShow})) << command;
  }
}

TEST(Impress, NotRunningAndActivationFailuresAreWordedAsForTheNativeApps) {
  DispatchWorld world(Platform::kLinux);
  for (const char* command : {"NEXT_SLIDE", "START_PRESENTATION"}) {
    EXPECT_EQ(outcome(world.dispatch(command, "impress")),
              "error: PRESENTATION_TARGET_NOT_RUNNING: LibreOffice Impress is not running.");
  }
  EXPECT_TRUE(world.system.log().empty());
  impress_showing(world);
  world.system.set_activation(false);
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "impress")),
            "error: PRESENTATION_TARGET_ACTIVATION_FAILED: Could not activate LibreOffice Impress.");
  world.system.set_activation(true, /*brings_to_front=*/false);
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "impress")),
            "error: PRESENTATION_TARGET_ACTIVATION_FAILED: LibreOffice Impress did not become frontmost.");
  world.system.set_activation(true);
  world.system.set_key_posts_not_activated(true);
  EXPECT_EQ(outcome(world.dispatch("END_PRESENTATION", "impress")),
            "error: PRESENTATION_TARGET_ACTIVATION_FAILED: LibreOffice Impress did not become frontmost.");
}

TEST(KeyDrivenStart, TheProgramsOwnStartKeyOrTheRunningShow) {
  struct Row {
    const char* target;
    const char* name;
    void (DispatchWorld::*run)();
    std::string bundle;
    const char* key;
    const char* answer;
  };
  const Row rows[] = {
      {"impress", "LibreOffice Impress", &DispatchWorld::run_impress, std::string(kImpressBundleId), "key pid 106 96",
       "ok: LibreOffice Impress slideshow start requested with F5. Presentation timer started on the watch."},
      {"evince", "Evince", &DispatchWorld::run_evince, std::string(kEvinceBundleId), "key pid 107 96",
       "ok: Evince slideshow start requested with F5. Presentation timer started on the watch."},
      {"okular", "Okular", &DispatchWorld::run_okular, std::string(kOkularBundleId), "key pid 108 35 mask 0x60000",
       "ok: Okular slideshow start requested with Ctrl+Shift+P. Presentation timer started on the watch."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    DispatchWorld world(Platform::kLinux);
    (world.*row.run)();
    EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", row.target)), row.answer);
    EXPECT_EQ(world.system.log(), (Log{"fullscreen? " + row.bundle, "activate " + row.bundle, row.key}));

    // A show already on screen is brought forward; starting it again would restart it.
    world.system.set_fullscreen_window(row.bundle, true);
    world.system.clear_log();
    EXPECT_EQ(
        outcome(world.dispatch("START_PRESENTATION", row.target)),
        std::string("ok: Existing ") + row.name + " slide show activated. Presentation timer started on the watch.");
    EXPECT_EQ(world.system.log(), (Log{"fullscreen? " + row.bundle, "activate " + row.bundle}));
  }
}

TEST(PdfViewers, UnwatchedPresentationModeKeysWithoutEndDetection) {
  DispatchWorld world(Platform::kLinux);
  world.run_evince();
  world.system.set_fullscreen_window(std::string(kEvinceBundleId), true);
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "evince")), "ok: Evince slideshow command sent: NEXT SLIDE.");
  // Evince stays in presentation mode past the last page: unwatched, its end screen cannot be told.
  EXPECT_EQ(world.system.log(), (Log{"fullscreen? org.gnome.Evince", "activate org.gnome.Evince", "key pid 107 124"}));

  world.system.set_fullscreen_window(std::string(kEvinceBundleId), false);
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "evince")),
            "error: PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the Evince slide show, then try again.");

  world.run_okular();
  world.system.set_fullscreen_window(std::string(kOkularBundleId), true);
  world.system.clear_log();
  EXPECT_EQ(outcome(world.dispatch("TOGGLE_BLACK_SCREEN", "okular", true)),
            "ok: Okular slideshow command sent: TOGGLE BLACK SCREEN.");
  EXPECT_EQ(world.system.log(), (Log{"fullscreen? org.kde.okular", "activate org.kde.okular", "key pid 108 11"}));
}

}  // namespace
}  // namespace cuevane::dispatch
