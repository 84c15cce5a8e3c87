// cuevane-dispatch end to end on a Wayland desktop: the real engine and the Wayland backend on a
// private headless Sway (tests/support/sway-session, no X server), typing into the Wayland key
// recorder (exact keys) and into real Wayland programs: Evince in presentation mode, LibreOffice
// Impress (GTK 3) and Firefox ESR with a local deck, each checked on the screen (grim) or by its
// window title. Each program is driven by name and by "Automatic" from another window in front,
// and through the focused window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "dispatch/input_permission.h"
#include "sway_fixture.h"
#include "tool_fixture.h"

namespace cuevane::dispatch::wayland {
namespace {

using namespace testing;
using namespace tools::testing;
using Lines = std::vector<std::string>;

// The engine's words for the cause, as the tool prints them.
const std::string kNoKeyboard =
    "PRESENTATION_INPUT_PERMISSION_REQUIRED: " +
    std::string(input_permission_words(Platform::kLinux, InputBlock::kNoWaylandKeyboard).detail) + "\n";

std::vector<std::string> listed_ids(const ToolRun& list) {
  std::vector<std::string> ids;
  const nlohmann::json targets = nlohmann::json::parse(list.out, nullptr, false);
  if (targets.is_array()) {
    for (const auto& target : targets) ids.push_back(target.value("id", ""));
  }
  return ids;
}

// Another program in front, on a workspace of its own: the presentation is out of sight until
// Cuevane brings it forward.
class OtherWindow {
 public:
  OtherWindow() : recorder_(on_second_workspace("foot"), "shell") {}
  void bring_to_front() const { ASSERT_TRUE(focus_view(recorder_.view())); }
  Lines keys() const { return recorder_.keys(); }

 private:
  // New windows open on the workspace in view.
  static std::string on_second_workspace(std::string app_id) {
    EXPECT_TRUE(sway_command("workspace 2"));
    return app_id;
  }

  WaylandRecorder recorder_;
};

// Whether a full-screen show covers the output with `colour`: the middle alone is not enough, as a
// program's own window shows the slide there too; near the top edge only the show draws.
::testing::AssertionResult show_covers(const std::string& colour, std::chrono::milliseconds bound = 20s) {
  const auto seen = [] {
    return screen_colour(640, 360) + " in the middle, " + screen_colour(640, 40) + " at the top";
  };
  if (wait_until([&] { return seen() == colour + " in the middle, " + colour + " at the top"; }, bound)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the screen shows " << seen();
}

struct Step {
  const char* command;
  const char* target;  // nullptr: the focused window
  const char* seen;    // the colour the show covers the screen with, or the browser's title
};

// How a program under test answers and shows a step.
struct Program {
  std::string listed_name;  // its name in the listing, which Automatic reports
  // The tool's answer for a command typed into it, by name (`in_focus` false) or into the focused window.
  std::function<std::string(const std::string& command, bool in_focus)> answer;
  // Whether it shows what the step should leave on the screen.
  std::function<::testing::AssertionResult(const char* seen)> shows;
};

// Each step by name or by Automatic with the other window in front (the presentation out of
// sight), or into the focused window: the tool's answer and what the program shows.
void expect_steps(const OtherWindow& other, const Program& program, std::initializer_list<Step> steps) {
  for (const Step& step : steps) {
    std::vector<std::string> args{step.command};
    std::string expected = program.answer(step.command, step.target == nullptr);
    if (step.target != nullptr) {
      other.bring_to_front();
      args.insert(args.end(), {"--target", step.target});
      if (std::string(step.target) == "automatic") {
        expected = "Automatic - " + program.listed_name + ": Only one supported app is running.\n" + expected;
      }
    }
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.exit_code, 0) << step.command << ": " << run.err;
    EXPECT_EQ(run.out, expected) << step.command;
    EXPECT_TRUE(program.shows(step.seen)) << step.command << " should leave " << step.seen;
  }
}

// The answers of a program driven by its own keys: the command when named, the plain key in focus.
std::function<std::string(const std::string&, bool)> key_driven_answers(const std::string& name) {
  return [name](const std::string& command, bool in_focus) {
    if (in_focus) return "Native key event posted to the frontmost app: " + name + ".\n";
    std::string label = command;
    std::replace(label.begin(), label.end(), '_', ' ');
    return name + " slideshow command sent: " + label + ".\n";
  };
}

// --- the key recorder standing in for the programs ------------------------------------------------

TEST(ToolOnSway, NamedProgramsAreListedFoundFocusedAndTypedIntoWithTheirShortcut) {
  WaylandRecorder firefox("firefox-esr", "Deck - Google Slides - Mozilla Firefox");
  WaylandRecorder other("foot", "shell");
  ToolRun list = run_tool({"--list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(listed_ids(list),
            (std::vector<std::string>{"focused_window", "chrome", "firefox", "impress", "evince", "okular"}));
  EXPECT_EQ(target_record(list, "firefox")["running"], true);
  EXPECT_EQ(target_record(list, "firefox")["frontmost"], false);
  EXPECT_EQ(target_record(list, "chrome")["running"], false);

  ToolRun start = run_tool({"START_PRESENTATION", "--target", "firefox"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out,
            "Google Slides start shortcut sent to Firefox ESR: Ctrl+Shift+F5. Presentation timer started on the "
            "watch.\n");
  EXPECT_EQ(firefox.wait_for_keys(6),
            (Lines{"press Control_L", "press Shift_L+control", "press F5+control+shift", "release F5+control+shift",
                   "release Shift_L+control+shift", "release Control_L+control"}));
  EXPECT_EQ(focused_view()->id, firefox.view());
  EXPECT_EQ(target_record(run_tool({"--list"}), "firefox")["frontmost"], true);

  ToolRun chrome = run_tool({"NEXT_SLIDE", "--target", "chrome"});
  EXPECT_EQ(chrome.exit_code, 1);
  EXPECT_EQ(chrome.err, "PRESENTATION_TARGET_NOT_RUNNING: Google Chrome is not running.\n");
  EXPECT_EQ(other.keys(), Lines{});
}

TEST(ToolOnSway, TheHostsOwnWindowInFrontIsRefusedAndNothingIsTyped) {
  WaylandRecorder host("org.cuevane.Cuevane", "Cuevane");
  ToolRun run = run_tool({"NEXT_SLIDE"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Cuevane is the frontmost app. Click your presentation window, then press the watch button again.\n");
  EXPECT_EQ(host.wait_for_keys(1, 500ms), Lines{});
}

// --- a desktop without a window list (GNOME): Sway without its IPC stands in ----------------------

TEST(ToolWithoutWindowList, OnlyTheFocusedWindowIsOfferedAndItGetsTheKeys) {
  WaylandRecorder evince("evince", "talk.pdf");
  // The tool runs without SWAYSOCK; the test still looks at the compositor through it.
  const auto run_tool = [](const std::vector<std::string>& args) {
    return tools::testing::run_tool(args, {"SWAYSOCK"});
  };
  ToolRun list = run_tool({"--list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(listed_ids(list), std::vector<std::string>{"focused_window"});

  ToolRun next = run_tool({"NEXT_SLIDE"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "Native key event posted to the frontmost app.\n");
  ToolRun automatic = run_tool({"PREVIOUS_SLIDE", "--target", "automatic"});
  EXPECT_EQ(automatic.exit_code, 0) << automatic.err;
  EXPECT_EQ(automatic.out,
            "Automatic - Focused window: Presentation apps are not listed because this desktop does not let Cuevane "
            "see or switch app windows; the keys go to the window you focus.\n"
            "Native key event posted to the frontmost app.\n");
  ToolRun named = run_tool({"NEXT_SLIDE", "--target", "evince"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err, "Unsupported presentation target: evince\n");
  EXPECT_EQ(evince.wait_for_keys(4), (Lines{"press Right", "release Right", "press Left", "release Left"}));
}

// --- a seat that has no keyboard: each run of the tool makes a new one --------------------------

TEST(ToolSeatWithoutKeyboard, TheFirstKeyOfEveryRunArrives) {
  WaylandRecorder recorder("libreoffice-impress", "Talk.odp - Impress");
  for (const char* command : {"NEXT_SLIDE", "PREVIOUS_SLIDE"}) {
    ToolRun run = run_tool({command});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Native key event posted to the frontmost app: LibreOffice Impress.\n");
  }
  EXPECT_EQ(recorder.wait_for_keys(4), (Lines{"press Right", "release Right", "press Left", "release Left"}));
}

// --- no compositor to reach ---------------------------------------------------------------------

TEST(ToolWithoutCompositor, KeysAreRefusedWithTheCauseAndPingStillAnswers) {
  ::setenv("WAYLAND_DISPLAY", "wayland-cuevane-none", 1);
  ::unsetenv("SWAYSOCK");
  ToolRun run = run_tool({"NEXT_SLIDE"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, kNoKeyboard);
  EXPECT_EQ(run_tool({"PING"}).out, "PING acknowledged; no keyboard event sent.\n");
  EXPECT_EQ(listed_ids(run_tool({"--list"})), std::vector<std::string>{"focused_window"});
}

// --- Evince's presentation mode --------------------------------------------------------------------

TEST(ToolRealEvinceOnSway, PresentationModeStartsMovesBlacksAndEndsByNameAutomaticallyAndInFocus) {
  TempDir dir;
  ChildProcess evince({"evince", write_colour_pdf(dir.path())}, dir.path() + "/evince.log");
  ASSERT_TRUE(wait_until([&] { return view_of_pid(evince.pid()).has_value(); }, 90s)) << "Evince did not open";
  const OtherWindow other;
  EXPECT_EQ(target_record(run_tool({"--list"}), "evince")["running"], true);

  other.bring_to_front();
  ToolRun start = run_tool({"START_PRESENTATION", "--target", "evince"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "Evince slideshow start requested with F5. Presentation timer started on the watch.\n");
  ASSERT_TRUE(show_covers("red")) << "Evince did not enter its presentation mode";

  const Program shown{"Evince", key_driven_answers("Evince"), [](const char* colour) { return show_covers(colour); }};
  expect_steps(other, shown,
               {{"NEXT_SLIDE", "evince", "lime"},
                {"TOGGLE_BLACK_SCREEN", "evince", "black"},
                {"TOGGLE_BLACK_SCREEN", "evince", "lime"},
                {"PREVIOUS_SLIDE", "automatic", "red"},
                {"NEXT_SLIDE", "automatic", "lime"},
                {"NEXT_SLIDE", nullptr, "blue"}});  // the show has the focus now

  other.bring_to_front();
  ToolRun end = run_tool({"END_PRESENTATION", "--target", "evince"});
  EXPECT_EQ(end.out, "Evince slideshow command sent: END PRESENTATION.\n");
  EXPECT_TRUE(wait_until([&] { return !view_of_pid(evince.pid())->fullscreen; }, 20s)) << "the show stayed";
  ToolRun next = run_tool({"NEXT_SLIDE", "--target", "evince"});
  EXPECT_EQ(next.err, "PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the Evince slide show, then try again.\n");
  EXPECT_EQ(other.keys(), Lines{});
}

// --- LibreOffice Impress (GTK 3 on Wayland) -------------------------------------------------------

TEST(ToolRealImpressOnSway, ShowStartsMovesBlacksAndEndsByNameAutomaticallyAndInFocus) {
  TempDir dir;
  ::setenv("SAL_USE_VCLPLUGIN", "gtk3", 1);
  ChildProcess office(
      {"soffice", "--norestore", "--nologo", "--nodefault", "--nolockcheck",
       "-env:UserInstallation=file://" + dir.path() + "/profile", "--impress", write_colour_deck(dir.path())},
      dir.path() + "/soffice.log");
  const auto editor = [] {
    for (const SwayView& view : sway_views()) {
      if (view.app_id == "libreoffice-impress" && !view.fullscreen) return std::optional<SwayView>(view);
    }
    return std::optional<SwayView>();
  };
  ASSERT_TRUE(wait_until([&] { return editor().has_value(); }, 180s)) << "LibreOffice Impress did not open";
  // Its window comes long before the document takes keys: wait for the editor to draw the slide.
  ASSERT_TRUE(wait_until([] { return screen_colour(640, 360) == "red"; }, 180s)) << "Impress did not show the deck";
  const OtherWindow other;
  EXPECT_EQ(target_record(run_tool({"--list"}), "impress")["running"], true);

  other.bring_to_front();
  ToolRun start = run_tool({"START_PRESENTATION", "--target", "impress"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out,
            "LibreOffice Impress slideshow start requested with F5. Presentation timer started on the watch.\n");
  ASSERT_TRUE(show_covers("red")) << "the show did not start on the first slide";

  const Program shown{"LibreOffice Impress", key_driven_answers("LibreOffice Impress"),
                      [](const char* colour) { return show_covers(colour); }};
  expect_steps(other, shown,
               {{"NEXT_SLIDE", "impress", "lime"},
                {"NEXT_SLIDE", "impress", "blue"},
                {"PREVIOUS_SLIDE", "automatic", "lime"},
                {"TOGGLE_BLACK_SCREEN", "automatic", "black"},
                {"TOGGLE_BLACK_SCREEN", "impress", "lime"},
                {"PREVIOUS_SLIDE", nullptr, "red"}});

  other.bring_to_front();
  ToolRun end = run_tool({"END_PRESENTATION", "--target", "impress"});
  EXPECT_EQ(end.out, "LibreOffice Impress slideshow command sent: END PRESENTATION.\n");
  EXPECT_TRUE(wait_until(
      [] {
        const std::vector<SwayView> views = sway_views();
        return std::none_of(views.begin(), views.end(), [](const SwayView& v) { return v.fullscreen; });
      },
      20s))
      << "the show window stayed";
  ToolRun again = run_tool({"END_PRESENTATION", "--target", "impress"});
  EXPECT_EQ(again.out, "No LibreOffice Impress slide show is running; nothing to end.\n");
  EXPECT_EQ(other.keys(), Lines{});
}

// --- Firefox with a local deck ----------------------------------------------------------------------

// Whether Firefox's window reads `text`: the slide and, by " (black)", the black screen.
bool firefox_title_shows(pid_t pid, const std::string& text, std::chrono::milliseconds bound = 15s) {
  const bool black = text.find("(black)") != std::string::npos;
  return wait_until(
      [&] {
        auto view = view_of_pid(pid);
        return view && view->title.find(text) != std::string::npos &&
               (view->title.find("(black)") != std::string::npos) == black;
      },
      bound);
}

TEST(ToolRealFirefoxOnSway, SlidesMoveAndStartByNameAutomaticallyAndInFocus) {
  ::setenv("MOZ_ENABLE_WAYLAND", "1", 1);
  TempDir dir;
  // Titled as a Google Slides deck is, so that START sends that provider's shortcut.
  FirefoxEsr firefox(x11::testing::write_deck(dir.path(), " - Google Slides"));
  ASSERT_TRUE(firefox_title_shows(firefox.pid(), "Deck slide 1", 120s)) << "Firefox ESR did not show the deck";
  const OtherWindow other;
  ToolRun list = run_tool({"--list"});
  EXPECT_EQ(target_record(list, "firefox")["running"], true) << list.out;
  EXPECT_EQ(target_record(list, "firefox")["frontmost"], false) << list.out;

  // Firefox has no slide show of its own: every command is its key, typed into the browser.
  const Program deck{"Firefox",
                     [](const std::string&, bool) {
                       return std::string("Native key event posted to the frontmost app: Firefox ESR.\n");
                     },
                     [&](const char* title) {
                       if (firefox_title_shows(firefox.pid(), title)) return ::testing::AssertionSuccess();
                       auto view = view_of_pid(firefox.pid());
                       return ::testing::AssertionFailure() << "the title reads " << (view ? view->title : "nothing");
                     }};
  expect_steps(other, deck,
               {{"NEXT_SLIDE", "firefox", "Deck slide 2"},
                {"PREVIOUS_SLIDE", "firefox", "Deck slide 1"},
                {"NEXT_SLIDE", "automatic", "Deck slide 2"},
                {"TOGGLE_BLACK_SCREEN", "automatic", "Deck slide 2 (black)"},
                {"TOGGLE_BLACK_SCREEN", nullptr, "Deck slide 2"},
                {"NEXT_SLIDE", nullptr, "Deck slide 3"}});

  other.bring_to_front();
  ToolRun start = run_tool({"START_PRESENTATION", "--target", "firefox"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_TRUE(firefox_title_shows(firefox.pid(), "Presenting deck slide 3"));
  EXPECT_EQ(other.keys(), Lines{});
}

}  // namespace
}  // namespace cuevane::dispatch::wayland
