// cuevane-dispatch end to end: the real engine and X11 backend on a private display, typing into
// the key recorder (exact keys) and into a real Firefox ESR showing a local deck.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "gui_fixture.h"

namespace cuevane::dispatch::x11 {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

constexpr const char* kNoXTest =
    "PRESENTATION_INPUT_PERMISSION_REQUIRED: The X display has no XTEST extension, so Cuevane cannot send slide "
    "keys. Turn XTEST on for this X server (it is on by default; remote and virtual displays may leave it off), then "
    "quit and reopen Cuevane.\n";
constexpr const char* kNoDisplay =
    "PRESENTATION_INPUT_PERMISSION_REQUIRED: Cuevane cannot reach an X display, so it cannot send slide keys. Open "
    "Cuevane from your desktop session (the DISPLAY variable must name the screen you present on), then try again.\n";

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool with plain-word arguments (no shell quoting needed) and collects its streams.
ToolRun run_tool(const std::vector<std::string>& args) {
  TempDir dir;
  std::string command = CUEVANE_DISPATCH_TOOL;
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " >" + dir.path() + "/out 2>" + dir.path() + "/err </dev/null";
  const int status = std::system(command.c_str());
  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(dir.path() + "/out");
  run.err = read_file(dir.path() + "/err");
  return run;
}

nlohmann::json target_record(const ToolRun& list, const std::string& id) {
  nlohmann::json targets = nlohmann::json::parse(list.out, nullptr, false);
  if (!targets.is_array()) return {};
  for (const auto& target : targets) {
    if (target.value("id", "") == id) return target;
  }
  return {};
}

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
  EXPECT_EQ(run.err, "Cuevane is the frontmost app. Click your presentation window, then press the watch button again.\n");
  EXPECT_EQ(host.wait_for_keys(1, 500ms), Lines{});
}

TEST(ToolWithWindowManager, FirefoxBehindAnotherWindowIsActivatedAndGetsItsKeys) {
  Recorder firefox("firefox-esr", "Navigator", "Deck - Mozilla Firefox");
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
            "Google Slides start shortcut sent to Firefox: Ctrl+Shift+F5. Presentation timer started on the watch.\n");
  // Google Slides' Linux shortcut, modifiers around the key.
  EXPECT_EQ(firefox.wait_for_keys(8), (Lines{"press Right", "release Right", "press Control_L", "press Shift_L+control",
                                             "press F5+control+shift", "release F5+control+shift",
                                             "release Shift_L+control+shift", "release Control_L+control"}));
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
  EXPECT_EQ(target_record(list, "focused_window"),
            (nlohmann::json{{"id", "focused_window"}, {"displayName", "Focused window"}, {"type", "focused-window"},
                            {"bundleId", nullptr}, {"running", true}, {"frontmost", true}}));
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
    EXPECT_NE(run.err.find("usage: cuevane-dispatch COMMAND"), std::string::npos) << run.err;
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

class FirefoxEsr {
 public:
  explicit FirefoxEsr(const std::string& deck) : process_(arguments(deck), profile_.path() + "/firefox.log") {}
  pid_t pid() const { return process_.pid(); }

 private:
  std::vector<std::string> arguments(const std::string& deck) {
    // A quiet first run: no welcome, default-browser or privacy tabs taking the focus from the deck.
    std::ofstream(profile_.path() + "/user.js") << R"(
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.policy.firstRunURL", "");
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("extensions.autoDisableScopes", 15);
user_pref("browser.translations.automaticallyPopup", false);
)";
    return {"firefox-esr", "--no-remote", "--new-instance", "--profile", profile_.path(), "file://" + deck};
  }

  TempDir profile_;
  ChildProcess process_;
};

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

  ToolRun start = run_tool({"START_PRESENTATION", "--target", "firefox"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_TRUE(firefox_title_shows(firefox.pid(), "Presenting deck slide 2"));
  EXPECT_EQ(other.keys(), Lines{});
}

}  // namespace
}  // namespace cuevane::dispatch::x11
