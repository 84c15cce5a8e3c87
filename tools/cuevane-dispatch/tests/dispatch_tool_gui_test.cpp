// cuevane-dispatch end to end: the real engine and X11 backend on a private display, typing into
// the key recorder (exact keys), into real browsers showing a local deck (Firefox ESR, Chromium)
// and into LibreOffice Impress and Evince showing decks of coloured slides (checked by the screen's
// pixels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "gui_fixture.h"
#include "tool_fixture.h"

namespace cuevane::dispatch::x11 {
namespace {

using namespace testing;
using namespace tools::testing;
using Lines = std::vector<std::string>;

constexpr const char* kNoXTest =
    "PRESENTATION_INPUT_PERMISSION_REQUIRED: The X display has no XTEST extension, so Cuevane cannot send slide "
    "keys. Turn XTEST on for this X server (it is on by default; remote and virtual displays may leave it off), then "
    "quit and reopen Cuevane.\n";
constexpr const char* kNoDisplay =
    "PRESENTATION_INPUT_PERMISSION_REQUIRED: Cuevane cannot reach an X display, so it cannot send slide keys. Open "
    "Cuevane from your desktop session (the DISPLAY variable must name the screen you present on), then try again.\n";

// --- key recorder standing in for the apps -------------------------------------------------------

TEST(ToolWithWindowManager, FocusedWindowCommandsReachTheFrontmostAppAsTheirKeys) {
  Recorder impress("Impress", "impress", "Talk.odp - Impress");
  bring_to_front(impress.window());
  const std::pair<const char*, Lines> rows[] = {
      {"NEXT_SLIDE", {"press Right", "release Right"}},
      {"PREVIOUS_SLIDE", {"press Left", "release Left"}},
      {"END_PRESENTATION", {"press Escape", "release Escape"}},
      {"TOGGLE_BLACK_SCREEN", {"press b", "release b"}},
  };
  Lines expected;
  for (const auto& [command, keys] : rows) {
    ToolRun run = run_tool({command, "--target", "focused_window"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Native key event posted to the frontmost app: Impress.\n");
    expected.insert(expected.end(), keys.begin(), keys.end());
    EXPECT_EQ(impress.wait_for_keys(expected.size()), expected) << command;
  }
  // Without a target the focused window is meant.
  ToolRun run = run_tool({"NEXT_SLIDE"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(impress.wait_for_keys(expected.size() + 2).back(), "release Right");
}

TEST(ToolWithWindowManager, HostWindowInFrontIsRefusedAndNothingIsTyped) {
  Recorder host("Cuevane-desktop-app", "cuevane-desktop-app", "Cuevane");
  bring_to_front(host.window());
  ToolRun run = run_tool({"NEXT_SLIDE", "--target", "focused_window"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Cuevane is the frontmost app. Click your presentation window, then press the watch button again.\n");
  EXPECT_EQ(host.wait_for_keys(1, 500ms), Lines{});
}

TEST(ToolWithWindowManager, FirefoxBehindAnotherWindowIsActivatedAndGetsItsKeys) {
  Recorder firefox("firefox-esr", "Navigator", "Deck - Google Slides \u2014 Mozilla Firefox");
  Recorder other("XTerm", "xterm", "shell");
  bring_to_front(other.window());

  ToolRun next = run_tool({"NEXT_SLIDE", "--target", "firefox"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "Native key event posted to the frontmost app: Firefox ESR.\n");
  EXPECT_EQ(active_window_pid(), firefox.pid());

  bring_to_front(other.window());
  ToolRun start = run_tool({"START_PRESENTATION", "--target", "firefox"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out,
            "Google Slides start shortcut sent to Firefox ESR: Ctrl+Shift+F5. Presentation timer started on the "
            "watch.\n");
  // The title names Google Slides: its Linux shortcut, modifiers around the key.
  EXPECT_EQ(firefox.wait_for_keys(8),
            (Lines{"press Right", "release Right", "press Control_L", "press Shift_L+control", "press F5+control+shift",
                   "release F5+control+shift", "release Shift_L+control+shift", "release Control_L+control"}));
  EXPECT_EQ(other.keys(), Lines{});
}

TEST(ToolWithWindowManager, TargetsThatAreNotRunningAreNamed) {
  Recorder other("XTerm", "xterm", "shell");
  bring_to_front(other.window());
  const std::pair<const char*, const char*> rows[] = {
      {"firefox", "PRESENTATION_TARGET_NOT_RUNNING: Firefox is not running.\n"},
      {"chrome", "PRESENTATION_TARGET_NOT_RUNNING: Google Chrome is not running.\n"},
  };
  for (const auto& [target, error] : rows) {
    ToolRun run = run_tool({"NEXT_SLIDE", "--target", target});
    EXPECT_EQ(run.exit_code, 1) << target;
    EXPECT_EQ(run.err, error);
  }
  ToolRun start = run_tool({"START_PRESENTATION", "--target", "firefox"});
  EXPECT_EQ(start.err, "PRESENTATION_TARGET_NOT_RUNNING: Firefox is not running.\n");
  EXPECT_EQ(other.wait_for_keys(1, 500ms), Lines{});
}

TEST(ToolWithWindowManager, ListShowsTheFocusedWindowAndTheRunningBrowser) {
  Recorder firefox("firefox-esr", "Navigator", "Deck - Mozilla Firefox");
  Recorder other("XTerm", "xterm", "shell");
  bring_to_front(other.window());
  ToolRun list = run_tool({"--list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  nlohmann::json targets = nlohmann::json::parse(list.out, nullptr, false);
  ASSERT_TRUE(targets.is_array()) << list.out;
  std::vector<std::string> ids;
  for (const auto& target : targets) ids.push_back(target.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"focused_window", "chrome", "firefox", "impress", "evince", "okular"}));
  EXPECT_EQ(target_record(list, "focused_window"), (nlohmann::json{{"id", "focused_window"},
                                                                   {"displayName", "Focused window"},
                                                                   {"type", "focused-window"},
                                                                   {"bundleId", nullptr},
                                                                   {"running", true},
                                                                   {"frontmost", true}}));
  EXPECT_EQ(target_record(list, "firefox")["running"], true);
  EXPECT_EQ(target_record(list, "firefox")["frontmost"], false);
  EXPECT_EQ(target_record(list, "chrome")["running"], false);

  bring_to_front(firefox.window());
  EXPECT_EQ(target_record(run_tool({"--list"}), "firefox")["frontmost"], true);
}

TEST(ToolWithWindowManager, MisuseIsAUsageErrorAndUnknownWordsGetTheEngineText) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"NEXT_SLIDE", "--black-screen", "maybe"}, {"NEXT_SLIDE", "--bogus"}}) {
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("Usage: cuevane-dispatch COMMAND"), std::string::npos) << run.err;
  }
  ToolRun unknown = run_tool({"next_slid"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Unsupported presentation command: next_slid\n");
  ToolRun target = run_tool({"next", "--target", "keynote"});
  EXPECT_EQ(target.exit_code, 1);
  EXPECT_EQ(target.err, "Unsupported presentation target: keynote\n");
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--list"), std::string::npos);
}

// --- without XTEST: the permission error, never a pretended success ------------------------------

TEST(ToolWithoutXTest, DispatchAnswersThePermissionErrorAndTypesNothing) {
  Recorder impress("Impress", "impress", "Talk.odp - Impress");
  bring_to_front(impress.window());
  ToolRun run = run_tool({"NEXT_SLIDE"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, kNoXTest);
  ToolRun ping = run_tool({"PING"});
  EXPECT_EQ(ping.exit_code, 0);
  EXPECT_EQ(ping.out, "PING acknowledged; no keyboard event sent.\n");
  EXPECT_EQ(impress.wait_for_keys(1, 500ms), Lines{});
}

// --- no display at all ----------------------------------------------------------------------------

TEST(ToolWithoutDisplay, AnswersWithoutCrashing) {
  ::unsetenv("DISPLAY");
  ToolRun run = run_tool({"NEXT_SLIDE", "--target", "firefox"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, kNoDisplay);
  ToolRun list = run_tool({"--list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(target_record(list, "focused_window")["running"], true);
  for (const char* id : {"chrome", "firefox", "impress", "evince", "okular"}) {
    EXPECT_EQ(target_record(list, id)["running"], false) << id;
    EXPECT_EQ(target_record(list, id)["frontmost"], false) << id;
  }
}

// --- a real browser ----------------------------------------------------------------------------------

bool firefox_title_shows(pid_t pid, const std::string& text, std::chrono::milliseconds bound = 15s) {
  return wait_until(
      [&] {
        auto window = window_of_pid(pid);
        return window && window_title(*window).find(text) != std::string::npos;
      },
      bound);
}

TEST(ToolRealBrowser, FirefoxSlidesMoveWhenItIsBehindAnotherWindow) {
  TempDir dir;
  FirefoxEsr firefox(write_deck(dir.path()));
  ASSERT_TRUE(firefox_title_shows(firefox.pid(), "Deck slide 1", 90s)) << "Firefox ESR did not show the deck";
  Recorder other("XTerm", "xterm", "shell");
  bring_to_front(other.window());

  ToolRun list = run_tool({"--list"});
  EXPECT_EQ(target_record(list, "firefox")["running"], true) << list.out;
  EXPECT_EQ(target_record(list, "focused_window")["frontmost"], true);

  ToolRun next = run_tool({"NEXT_SLIDE", "--target", "firefox"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "Native key event posted to the frontmost app: Firefox ESR.\n");
  EXPECT_TRUE(firefox_title_shows(firefox.pid(), "Deck slide 2"));

  bring_to_front(other.window());
  ToolRun previous = run_tool({"PREVIOUS_SLIDE", "--target", "firefox"});
  EXPECT_EQ(previous.exit_code, 0) << previous.err;
  EXPECT_TRUE(firefox_title_shows(firefox.pid(), "Deck slide 1"));

  // Firefox is in front now: the focused-window target types into it as well.
  ToolRun focused = run_tool({"NEXT_SLIDE"});
  EXPECT_EQ(focused.out, "Native key event posted to the frontmost app: Firefox ESR.\n");
  EXPECT_TRUE(firefox_title_shows(firefox.pid(), "Deck slide 2"));

  // Nothing in the window tells which web presentation this is: no guessed shortcut, and the
  // answer says so.
  ToolRun start = run_tool({"START_PRESENTATION", "--target", "firefox"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out,
            "Firefox ESR window activated. Cuevane cannot tell which web presentation it shows, so it sent no start "
            "key; start its slideshow using the website controls. Presentation timer started on the watch.\n");
  EXPECT_FALSE(firefox_title_shows(firefox.pid(), "Presenting", 1s));
  EXPECT_TRUE(firefox_title_shows(firefox.pid(), "Deck slide 2"));
  EXPECT_EQ(other.keys(), Lines{});
}

// --- Chromium by keys -------------------------------------------------------------------------------

// Whether Chromium's deck window reads `title`: the slide and, by " (black)", the black screen.
bool chromium_title_is(const std::string& title, std::chrono::milliseconds bound = 15s) {
  return wait_until(
      [&] {
        const std::string out = shell_output("xdotool search --onlyvisible --class chromium 2>/dev/null");
        std::istringstream windows(out);
        for (std::string window; std::getline(windows, window);) {
          if (window.empty() || window.find_first_not_of("0123456789") != std::string::npos) continue;
          const std::string shown = window_title(std::stoul(window));
          const bool black = shown.find("(black)") != std::string::npos;
          if (shown.find(title) != std::string::npos && black == (title.find("(black)") != std::string::npos)) {
            return true;
          }
        }
        return false;
      },
      bound);
}

// Chromium has no script runner on Linux: it is activated and typed into as Firefox is, whether it
// is named or chosen by "Automatic" (the only presentation app running, with a terminal in front).
// The deck's title names Google Slides, as a Google Slides deck's does.
TEST(ToolRealChromium, SlidesMoveBlackAndStartByNameAndByAutomatic) {
  TempDir dir;
  Chromium chromium(write_deck(dir.path(), " - Google Slides"));
  ASSERT_TRUE(chromium_title_is("Deck slide 1", 90s)) << "Chromium did not show the deck";
  Recorder other("XTerm", "xterm", "shell");

  ToolRun list = run_tool({"--list"});
  EXPECT_EQ(target_record(list, "chrome")["running"], true) << list.out;
  EXPECT_EQ(target_record(list, "chrome")["frontmost"], false) << list.out;

  struct Step {
    const char* command;
    const char* title;
  };
  const Step steps[] = {{"NEXT_SLIDE", "Deck slide 2"},
                        {"PREVIOUS_SLIDE", "Deck slide 1"},
                        {"TOGGLE_BLACK_SCREEN", "Deck slide 1 (black)"},
                        {"TOGGLE_BLACK_SCREEN", "Deck slide 1"},
                        {"next", "Deck slide 2"}};
  for (const char* target : {"chrome", "automatic"}) {
    const std::string automatic =
        std::string(target) == "automatic" ? "Automatic - Google Chrome: Only one supported app is running.\n" : "";
    for (const Step& step : steps) {
      bring_to_front(other.window());
      ToolRun run = run_tool({step.command, "--target", target});
      EXPECT_EQ(run.exit_code, 0) << target << " " << step.command << ": " << run.err;
      EXPECT_EQ(run.out, automatic + "Native key event posted to the frontmost app: Chromium.\n") << step.command;
      EXPECT_TRUE(chromium_title_is(step.title)) << target << " " << step.command;
    }
    // Back to the first slide for the next round.
    bring_to_front(other.window());
    ASSERT_EQ(run_tool({"PREVIOUS_SLIDE", "--target", target}).exit_code, 0);
    ASSERT_TRUE(chromium_title_is("Deck slide 1"));
  }
  bring_to_front(other.window());
  ToolRun start = run_tool({"START_PRESENTATION", "--target", "automatic"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out,
            "Automatic - Google Chrome: Only one supported app is running.\n"
            "Google Slides start shortcut sent to Chromium: Ctrl+Shift+F5. Presentation timer started on the watch.\n");
  EXPECT_TRUE(chromium_title_is("Presenting deck slide 1"));

  // A second window of the browser, active over the deck: the keys still go to the deck, and the
  // answer names the window that was chosen.
  chromium.open_window(write_notes(dir.path()));
  ASSERT_TRUE(wait_until([] { return window_title(active_window().value_or(0)) == "Notes"; }, 60s))
      << "Chromium did not open its second window";
  ToolRun next = run_tool({"NEXT_SLIDE", "--target", "chrome"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out,
            "Native key event posted to the frontmost app: Chromium. Of 2 Chromium windows, Cuevane chose "
            "\"Presenting deck slide 1 - Google Slides\": its title names Google Slides.\n");
  EXPECT_TRUE(chromium_title_is("Presenting deck slide 2"));
  EXPECT_FALSE(chromium_title_is("Notes: ", 500ms)) << "a key reached the other window";
  EXPECT_EQ(other.keys(), Lines{});
}

// --- presentation programs showing coloured slides -----------------------------------------------

// Whether a full-screen show covers the (1280x800) screen with `colour` within `bound`; else what
// it shows. The middle alone is not enough: the editor's or viewer's own picture of the slide sits
// there too, and a step typed before the show has drawn itself is lost. Near the top edge only the
// show draws (a program's own window has its menus and toolbars there).
::testing::AssertionResult screen_shows(const std::string& colour, std::chrono::milliseconds bound = 20s) {
  const auto seen = [] {
    return screen_colour(640, 400) + " in the middle, " + screen_colour(640, 60) + " at the top";
  };
  if (wait_until([&] { return seen() == colour + " in the middle, " + colour + " at the top"; }, bound)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the screen shows " << seen() << "; windows: "
                                       << shell_output(
                                              "xdotool search --onlyvisible --name . getwindowname %@ "
                                              "2>/dev/null");
}

struct ColourStep {
  const char* command;
  const char* colour;  // what the screen shows after it
};

// Each command typed by name from another window in front: answered as sent to the program, and
// the show moves to the colour of the step.
void expect_show_steps(const Recorder& other, const std::string& target, const std::string& program,
                       std::initializer_list<ColourStep> steps) {
  for (const ColourStep& step : steps) {
    bring_to_front(other.window());
    ToolRun run = run_tool({step.command, "--target", target});
    std::string label = step.command;
    std::replace(label.begin(), label.end(), '_', ' ');
    EXPECT_EQ(run.exit_code, 0) << step.command << ": " << run.err;
    EXPECT_EQ(run.out, program + " slideshow command sent: " + label + ".\n");
    EXPECT_TRUE(screen_shows(step.colour)) << step.command << " should show " << step.colour;
  }
}

// --- LibreOffice Impress ---------------------------------------------------------------------------

// LibreOffice Impress with the colour deck open in its editor, a private profile, one per suite.
class ImpressSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    office_ = new ChildProcess(
        {"soffice", "--norestore", "--nologo", "--nodefault", "--nolockcheck",
         "-env:UserInstallation=file://" + dir_->path() + "/profile", "--impress", write_colour_deck(dir_->path())},
        dir_->path() + "/soffice.log");
  }
  static void TearDownTestSuite() {
    delete office_;
    office_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(wait_until([] { return editor_window().has_value(); }, 180s)) << "LibreOffice Impress did not open";
    // Its window comes long before the document is ready for keys: wait for the editor to draw a
    // slide (the first at first, later the one the last show ended on).
    bring_to_front(*editor_window());
    ASSERT_TRUE(wait_until(
        [] {
          const std::string colour = screen_colour(640, 400);
          return colour == "red" || colour == "lime" || colour == "blue";
        },
        180s))
        << "LibreOffice Impress did not show the deck";
  }
  void TearDown() override {
    // Leave no show running for the next test.
    if (show_running()) (void)run_tool({"END_PRESENTATION", "--target", "impress"});
    wait_until([] { return !show_running(); }, 15s);
  }

  static std::optional<unsigned long> editor_window() {
    const std::string out =
        shell_output("xdotool search --onlyvisible --class libreoffice-impress 2>/dev/null | head -n 1");
    if (out.empty() || out.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoul(out);
  }
  static bool show_running() {
    return !shell_output("xdotool search --onlyvisible --name '^Presenting: ' 2>/dev/null").empty();
  }
  // The middle of the (1280x800) screen, where the full-screen show draws its slide.
  static TempDir* dir_;
  static ChildProcess* office_;
};
TempDir* ImpressSuite::dir_ = nullptr;
ChildProcess* ImpressSuite::office_ = nullptr;

TEST_F(ImpressSuite, ShowStartsMovesBlacksAndEndsByNameFromAnotherWindow) {
  Recorder other("XTerm", "xterm", "shell");
  bring_to_front(other.window());
  ToolRun list = run_tool({"--list"});
  EXPECT_EQ(target_record(list, "impress")["running"], true) << list.out;
  EXPECT_EQ(target_record(list, "impress")["frontmost"], false) << list.out;
  // Only the editor is open: no show has ended, none has started.
  ToolRun early = run_tool({"NEXT_SLIDE", "--target", "impress"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_EQ(early.err,
            "PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the LibreOffice Impress slide show, then try again.\n");

  ToolRun start = run_tool({"START_PRESENTATION", "--target", "impress"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out,
            "LibreOffice Impress slideshow start requested with F5. Presentation timer started on the watch.\n");
  ASSERT_TRUE(screen_shows("red")) << "the show did not start on the first slide";

  expect_show_steps(other, "LibreOffice Impress", "LibreOffice Impress",
                    {{"NEXT_SLIDE", "lime"},
                     {"NEXT_SLIDE", "blue"},
                     {"PREVIOUS_SLIDE", "lime"},
                     {"TOGGLE_BLACK_SCREEN", "black"},
                     {"TOGGLE_BLACK_SCREEN", "lime"}});

  bring_to_front(other.window());
  ToolRun end = run_tool({"END_PRESENTATION", "--target", "impress"});
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(end.out, "LibreOffice Impress slideshow command sent: END PRESENTATION.\n");
  EXPECT_TRUE(wait_until([] { return !show_running(); }, 20s)) << "the show window stayed";
  ToolRun again = run_tool({"END_PRESENTATION", "--target", "impress"});
  EXPECT_EQ(again.out, "No LibreOffice Impress slide show is running; nothing to end.\n");
  ToolRun next = run_tool({"NEXT_SLIDE", "--target", "impress"});
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_EQ(next.err,
            "PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the LibreOffice Impress slide show, then try again.\n");
  EXPECT_EQ(other.keys(), Lines{});
}

// Past the last slide Impress shows its end screen, then closes the show on the next step: that
// step is the one answered as the end, however long Impress takes to close the window.
TEST_F(ImpressSuite, SteppingPastTheEndIsReportedAsTheShowHavingEnded) {
  ASSERT_EQ(run_tool({"START_PRESENTATION", "--target", "impress"}).exit_code, 0);
  ASSERT_TRUE(screen_shows("red"));
  for (const char* colour : {"lime", "blue", "black"}) {  // black: the end screen
    ToolRun step = run_tool({"NEXT_SLIDE", "--target", "impress"});
    ASSERT_EQ(step.exit_code, 0) << step.err;
    ASSERT_TRUE(screen_shows(colour)) << colour;
  }
  ToolRun step = run_tool({"NEXT_SLIDE", "--target", "impress"});
  EXPECT_EQ(step.exit_code, 1);
  EXPECT_EQ(step.err, "PRESENTATION_TARGET_SLIDESHOW_ENDED: LibreOffice Impress slide show ended.\n");
  EXPECT_TRUE(wait_until([] { return !show_running(); }, 20s));
}

// Black toggled behind the page's back: by hand while the page believes the slide is showing, or
// lifted by hand while the page still believes it black. Each move shows the next slide.
TEST_F(ImpressSuite, MovesShowAnotherSlideWhateverThePageBelievesOfTheBlackScreen) {
  ASSERT_EQ(run_tool({"START_PRESENTATION", "--target", "impress"}).exit_code, 0);
  ASSERT_TRUE(screen_shows("red"));
  struct Step {
    const char* command;
    const char* page_belief;  // as the page sends it: "false" while it believes the screen black
    const char* colour;
  };
  const Step steps[] = {
      {"TOGGLE_BLACK_SCREEN", nullptr, "black"},  // the page does not know
      {"NEXT_SLIDE", nullptr, "lime"},           {"TOGGLE_BLACK_SCREEN", "true", "black"},
      {"TOGGLE_BLACK_SCREEN", nullptr, "lime"},  // lifted by hand; the page still believes black
      {"NEXT_SLIDE", "false", "blue"},           {"PREVIOUS_SLIDE", "false", "lime"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args{step.command, "--target", "impress"};
    if (step.page_belief) args.insert(args.end(), {"--black-screen", step.page_belief});
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.exit_code, 0) << step.command << ": " << run.err;
    EXPECT_TRUE(screen_shows(step.colour)) << step.command << " should show " << step.colour;
  }
}

// The show in front and Firefox running behind it: "Automatic" means the show, not the browser.
TEST_F(ImpressSuite, AutomaticDrivesTheShowInFrontNotTheBrowserBehind) {
  TempDir web;
  FirefoxEsr firefox(write_deck(web.path()));
  ASSERT_TRUE(firefox_title_shows(firefox.pid(), "Deck slide 1", 120s)) << "Firefox ESR did not show the deck";
  ASSERT_EQ(run_tool({"START_PRESENTATION", "--target", "impress"}).exit_code, 0);
  ASSERT_TRUE(screen_shows("red"));

  ToolRun list = run_tool({"--list"});
  EXPECT_EQ(target_record(list, "impress")["frontmost"], true) << list.out;
  EXPECT_EQ(target_record(list, "firefox")["running"], true) << list.out;
  EXPECT_EQ(target_record(list, "firefox")["frontmost"], false) << list.out;

  ToolRun next = run_tool({"NEXT_SLIDE", "--target", "automatic"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out,
            "Automatic - LibreOffice Impress: Using the active supported app.\n"
            "LibreOffice Impress slideshow command sent: NEXT SLIDE.\n");
  EXPECT_TRUE(screen_shows("lime"));
  EXPECT_TRUE(firefox_title_shows(firefox.pid(), "Deck slide 1", 1s)) << "the browser's deck must not move";
  EXPECT_TRUE(show_running());
}

// --- Evince's presentation mode --------------------------------------------------------------------

TEST(ToolRealEvince, PresentationModeStartsMovesBlacksAndEndsFromAnotherWindow) {
  TempDir dir;
  ChildProcess evince({"evince", write_colour_pdf(dir.path())}, dir.path() + "/evince.log");
  const auto viewer = [] {
    const std::string out = shell_output("xdotool search --onlyvisible --class evince 2>/dev/null | head -n 1");
    return out.empty() || out.find_first_not_of("0123456789") != std::string::npos ? 0ul : std::stoul(out);
  };
  ASSERT_TRUE(wait_until([&] { return viewer() != 0; }, 90s)) << "Evince did not open";
  const auto full_screen = [&] {
    return shell_output("xprop -id " + std::to_string(viewer()) + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") !=
           std::string::npos;
  };
  Recorder other("XTerm", "xterm", "shell");
  EXPECT_EQ(target_record(run_tool({"--list"}), "evince")["running"], true);

  ToolRun start = run_tool({"START_PRESENTATION", "--target", "evince"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "Evince slideshow start requested with F5. Presentation timer started on the watch.\n");
  ASSERT_TRUE(wait_until(full_screen, 20s)) << "Evince did not enter its presentation mode";
  ASSERT_TRUE(screen_shows("red"));

  expect_show_steps(other, "evince", "Evince",
                    {{"NEXT_SLIDE", "lime"},
                     {"TOGGLE_BLACK_SCREEN", "black"},
                     {"TOGGLE_BLACK_SCREEN", "lime"},
                     {"PREVIOUS_SLIDE", "red"},
                     {"NEXT_SLIDE", "lime"},
                     {"NEXT_SLIDE", "blue"},
                     {"NEXT_SLIDE", "black"}});  // black: the "End of presentation" screen
  // The end screen stays and takes no step forward: the end of the show, as Impress answers it.
  bring_to_front(other.window());
  ToolRun past = run_tool({"NEXT_SLIDE", "--target", "evince"});
  EXPECT_EQ(past.exit_code, 1);
  EXPECT_EQ(past.err, "PRESENTATION_TARGET_SLIDESHOW_ENDED: Evince slide show ended.\n");
  expect_show_steps(other, "evince", "Evince", {{"PREVIOUS_SLIDE", "blue"}});

  bring_to_front(other.window());
  ToolRun end = run_tool({"END_PRESENTATION", "--target", "evince"});
  EXPECT_EQ(end.out, "Evince slideshow command sent: END PRESENTATION.\n");
  EXPECT_TRUE(wait_until([&] { return !full_screen(); }, 20s)) << "Evince stayed in its presentation mode";
  ToolRun next = run_tool({"NEXT_SLIDE", "--target", "evince"});
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_EQ(next.err, "PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the Evince slide show, then try again.\n");
  EXPECT_EQ(other.keys(), Lines{});
}

}  // namespace
}  // namespace cuevane::dispatch::x11
