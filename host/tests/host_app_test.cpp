/*
 * Drives a `HostApp` through the entry points a shell would call, with recording doubles for the
 * shell and the desktop actions, and checks what comes back. Page messages go in as JSON text;
 * answers come out as scripts in `shell.scripts`, or through the reply callback if one was passed.
 * Answers prepared on workers wait in the shell's queue until the test runs `run_ui_until`, so the
 * test thread is the UI thread and decides when they land. Fixture tests each get their own
 * folder, and so their own lock file. The last tests check the text builders alone.
 */
#include "host/host_app.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "host/tests/fake_shell.h"
#include "host/tests/test_support.h"

namespace cuevane::host {
namespace {

using nlohmann::json;
using testing::FakeDesktopActions;
using testing::FakeShell;
using testing::LiveProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Calls = std::vector<std::string>;

// The app is built on the shell and the actions, so it is declared last: members are destroyed in
// reverse order, and it goes while both of them, and the folder holding its lock, still exist.
struct HostFixture : ::testing::Test {
  TempDir dir;
  FakeShell shell;
  FakeDesktopActions actions;
  std::unique_ptr<HostApp> app;

  void make_app(SidecarOptions sidecar = {}) {
    // Nothing creates this path, so a start fails with a predictable error instead of running
    // whatever service happens to be installed. A test that brings its own `locate` keeps it.
    if (!sidecar.locate) sidecar.locate = [this] { return Result<std::filesystem::path>(dir / "no-such-hub"); };
    app = std::make_unique<HostApp>(shell, actions, HostAppOptions{dir.path(), std::move(sidecar)});
  }
  void SetUp() override { make_app(); }

  // Sends one call and returns the script that answered it (running the UI queue if needed).
  std::string call(const std::string& message) {
    // Counted before the message goes in, because some commands answer inside `on_page_message`;
    // the condition below then holds at once and no queued task runs. The newest script is
    // returned, so with several calls open it is this call's answer only if no other answer lands
    // first.
    size_t before = shell.scripts.size();
    app->on_page_message(message);
    shell.run_ui_until([&] { return shell.scripts.size() > before; });
    return shell.scripts.size() > before ? shell.scripts.back() : "(no answer)";
  }
};

TEST_F(HostFixture, SetUpTakesTheLockCreatesTheTrayAndShowsTheWindow) {
  ASSERT_TRUE(app->on_setup());
  EXPECT_EQ(read_file(dir / kLockFileName), std::to_string(::getpid()) + "\n");
  // The whole list is compared, so an extra call or another order fails as well as a missing one.
  EXPECT_EQ(shell.calls, (Calls{"create_tray", "show", "focus", "activate"}));
  ASSERT_TRUE(shell.tray);
  EXPECT_EQ(shell.tray->id, "cuevane");
  EXPECT_EQ(shell.tray->tooltip, "Cuevane");
  ASSERT_EQ(shell.tray->items.size(), 2u);
  EXPECT_EQ(shell.tray->items[0].id, "show");
  EXPECT_EQ(shell.tray->items[0].text, "Show Cuevane");
  EXPECT_EQ(shell.tray->items[1].id, "quit");
  EXPECT_EQ(shell.tray->items[1].text, "Quit");
  EXPECT_EQ(shell.tray->secondary_activate_id, "show");

  app.reset();  // the guard goes with the application state
  EXPECT_FALSE(std::filesystem::exists(dir / kLockFileName));
}

// The lock names a live process, so this copy has lost. Set-up still succeeds: being second is a
// normal end with status 0, not an error, and no tray may appear for it.
TEST_F(HostFixture, SecondCopyExitsWithZeroAndTouchesNothing) {
  LiveProcess first;
  std::string lock = std::to_string(first.pid()) + "\n";
  write_file(dir / kLockFileName, lock);
  ASSERT_TRUE(app->on_setup());
  EXPECT_EQ(shell.calls, (Calls{"activate", "exit:0"}));
  EXPECT_FALSE(shell.tray);
  // Destroying the copy that lost must leave the file alone. It belongs to the first copy, and
  // without it a third one could start beside the first.
  app.reset();
  EXPECT_EQ(read_file(dir / kLockFileName), lock);
}

TEST_F(HostFixture, SetUpFailures) {
  app.reset();
  make_app();
  shell.tray_result = Err{"no tray"};
  auto tray_failed = app->on_setup();
  ASSERT_FALSE(tray_failed);
  EXPECT_EQ(tray_failed.error().text(), "no tray");

  // The shell still refuses the tray here, yet the lock's error comes back, which shows that
  // set-up takes the lock before it creates the tray.
  app = std::make_unique<HostApp>(shell, actions, HostAppOptions{dir / "missing", {}});
  auto lock_failed = app->on_setup();
  ASSERT_FALSE(lock_failed);
  EXPECT_EQ(lock_failed.error().text(), "Failed to acquire Cuevane app lock: No such file or directory");
}

TEST_F(HostFixture, ExitPathsRequestExitZero) {
  ASSERT_TRUE(app->on_setup());
  shell.calls.clear();
  // An unknown menu id is ignored rather than taken for one of the two known items.
  app->on_tray_menu_item("something-else");
  EXPECT_EQ(shell.calls, Calls{});
  app->on_tray_menu_item("quit");
  EXPECT_EQ(shell.calls, Calls{"exit:0"});
  // The fake only records the exit request, so the same app can go on to the next way out.
  app->on_window_close_requested();
  EXPECT_EQ(shell.calls, (Calls{"exit:0", "exit:0"}));
  app->on_exit_requested();
  app->on_exit();
  // Still two: being told that an exit is under way must not ask for another one.
  EXPECT_EQ(shell.calls.size(), 2u);
}

// A minimised or buried window comes back from the tray's menu, and from the desktop's own
// activation (a second start, the launcher).
TEST_F(HostFixture, ShowCuevaneAndActivationBringTheWindowForward) {
  ASSERT_TRUE(app->on_setup());
  const Calls shown{"show", "focus", "activate"};
  shell.calls.clear();
  app->on_tray_menu_item("show");
  EXPECT_EQ(shell.calls, shown);
  shell.calls.clear();
  app->on_activated();
  EXPECT_EQ(shell.calls, shown);
  shell.calls.clear();
  // With no window there is nothing to show or focus, but the application is still activated.
  shell.window_exists = false;
  app->on_tray_menu_item("show");
  EXPECT_EQ(shell.calls, Calls{"activate"});
}

TEST_F(HostFixture, TrayStatusFromThePage) {
  struct Case {
    std::string args;
    std::string answer;
    Calls shell_calls;
  };
  // Rows that are rejected expect no shell call at all, so a bad argument must be caught before
  // the tray is touched. State names are matched with their case, which is why "Ready" fails, and
  // an empty tooltip falls back to "Cuevane".
  for (const Case& c : std::vector<Case>{
           {R"({"state":"connected","tooltip":"Cuevane: ready to present"})",
            "true, null",
            {"tray:connected:Cuevane: ready to present"}},
           {R"({"state":"ready","tooltip":"Waiting for the watch"})",
            "true, null",
            {"tray:ready:Waiting for the watch"}},
           {R"({"state":"attention","tooltip":""})", "true, null", {"tray:attention:Cuevane"}},
           {R"({"state":"Ready","tooltip":"x"})",
            R"(false, "Unknown tray state \"Ready\": expected ready, connected or attention.")",
            {}},
           {R"({"state":"busy","tooltip":"x"})",
            R"(false, "Unknown tray state \"busy\": expected ready, connected or attention.")",
            {}},
           {R"({"tooltip":"x"})",
            R"(false, "invalid args `state` for command `set_tray_status`: missing required key state")",
            {}},
           {R"({"state":"ready","tooltip":5})",
            R"(false, "invalid args `tooltip` for command `set_tray_status`: expected a string")",
            {}},
       }) {
    shell.calls.clear();
    // The row's text is spliced in as the `args` object and its answer follows the id, so the
    // first row expects `window.__cuevane.settle(1, true, null)`.
    EXPECT_EQ(call(R"({"id":1,"cmd":"set_tray_status","args":)" + c.args + "}"),
              "window.__cuevane.settle(1, " + c.answer + ")")
        << c.args;
    EXPECT_EQ(shell.calls, c.shell_calls) << c.args;
  }
  // The arguments are good this time; the failure comes from the shell, and its text must reach
  // the page unchanged.
  shell.tray_status_result = Err{"The tray item does not exist."};
  EXPECT_EQ(call(R"({"id":2,"cmd":"set_tray_status","args":{"state":"ready","tooltip":"x"}})"),
            R"(window.__cuevane.settle(2, false, "The tray item does not exist."))");
}

TEST_F(HostFixture, OnlyAReleasedLeftClickOnTheTrayShowsTheWindow) {
  struct Case {
    TrayIconEvent event;
    Calls expected;
  };
  using K = TrayIconEventKind;
  const Calls shown{"show", "focus", "activate"};
  // Each refused row differs from the accepted first one in a single field, so a failing row
  // points to the condition that was dropped. Reacting to the press as well would bring the window
  // forward twice for one click.
  for (const Case& c : std::vector<Case>{
           {{K::Click, MouseButton::Left, ButtonState::Released}, shown},
           {{K::Click, MouseButton::Left, ButtonState::Pressed}, {}},
           {{K::Click, MouseButton::Right, ButtonState::Released}, {}},
           {{K::Click, MouseButton::Middle, ButtonState::Released}, {}},
           {{K::DoubleClick, MouseButton::Left, ButtonState::Released}, {}},
           {{K::Enter, MouseButton::Left, ButtonState::Released}, {}},
           {{K::Move, MouseButton::Left, ButtonState::Released}, {}},
           {{K::Leave, MouseButton::Left, ButtonState::Released}, {}},
       }) {
    shell.calls.clear();
    app->on_tray_icon_event(c.event);
    EXPECT_EQ(shell.calls, c.expected);
  }
  shell.calls.clear();
  shell.window_exists = false;
  app->on_tray_icon_event({K::Click, MouseButton::Left, ButtonState::Released});
  EXPECT_EQ(shell.calls, Calls{"activate"});
}

TEST_F(HostFixture, CommandTableAnswers) {
  struct Case {
    std::string message;
    std::string answer;
  };
  // The rows also fix how loosely `args` is read: it may be left out (ids 2, 9 and 10), unknown
  // keys are ignored (id 3), and null counts as missing for a required key (id 6), but an array is
  // refused (id 12). Id 8 has good arguments and fails only because no service runs.
  for (
      const Case& c : std::vector<Case>{
          {R"({"id":1,"cmd":"list_presentation_targets","args":{}})",
           R"(window.__cuevane.settle(1, true, [{"id":"focused_window","running":true}]))"},
          {R"({"id":2,"cmd":"check_accessibility_permission"})", "window.__cuevane.settle(2, true, true)"},
          {R"({"id":3,"cmd":"request_accessibility_permission","args":{"unused":1}})",
           "window.__cuevane.settle(3, true, false)"},
          {R"({"id":4,"cmd":"open_accessibility_settings","args":{}})",
           R"(window.__cuevane.settle(4, false, "Failed to open Accessibility Settings."))"},
          {R"({"id":5,"cmd":"send_sidecar_input","args":{}})",
           R"(window.__cuevane.settle(5, false, "invalid args `input` for command `send_sidecar_input`: missing required key input"))"},
          {R"({"id":6,"cmd":"send_sidecar_input","args":{"input":null}})",
           R"(window.__cuevane.settle(6, false, "invalid args `input` for command `send_sidecar_input`: missing required key input"))"},
          {R"({"id":7,"cmd":"send_sidecar_input","args":{"input":7}})",
           R"(window.__cuevane.settle(7, false, "invalid args `input` for command `send_sidecar_input`: expected a string"))"},
          {R"({"id":8,"cmd":"send_sidecar_input","args":{"input":"{}"}})",
           R"(window.__cuevane.settle(8, false, "Desktop service is not running."))"},
          {R"({"id":9,"cmd":"shutdown_sidecar"})", "window.__cuevane.settle(9, true, null)"},
          {R"({"id":10,"cmd":"start_sidecar"})",
           "window.__cuevane.settle(10, false, \"Failed to start Cuevane desktop service at " +
               (dir / "no-such-hub").string() + ": No such file or directory\")"},
          {R"({"id":11,"cmd":"no_such_command","args":{}})",
           R"(window.__cuevane.settle(11, false, "Command no_such_command not found"))"},
          {R"({"id":12,"cmd":"start_sidecar","args":[1]})",
           R"(window.__cuevane.settle(12, false, "invalid args for command `start_sidecar`: expected an object"))"},
          {R"({"id":13,"cmd":"dispatch_slide_key","args":{}})",
           R"(window.__cuevane.settle(13, false, "invalid args `command` for command `dispatch_slide_key`: missing required key command"))"},
          {R"({"id":14,"cmd":"dispatch_slide_key","args":{"command":"NEXT_SLIDE","targetId":5}})",
           R"(window.__cuevane.settle(14, false, "invalid args `targetId` for command `dispatch_slide_key`: expected a string or null"))"},
          {R"({"id":15,"cmd":"dispatch_slide_key","args":{"command":"NEXT_SLIDE","blackScreenActive":"yes"}})",
           R"(window.__cuevane.settle(15, false, "invalid args `blackScreenActive` for command `dispatch_slide_key`: expected a boolean or null"))"},
          {R"({"id":16,"cmd":"describe_input_permission"})",
           R"(window.__cuevane.settle(16, true, {"platform":"linux","trusted":true}))"},
      }) {
    EXPECT_EQ(call(c.message), c.answer) << c.message;
  }
  // Ids 13 to 15 name a real command with bad arguments; they must be turned down before a worker
  // is given the job.
  EXPECT_TRUE(actions.dispatches().empty()) << "rejected calls must not reach the engine";
}

TEST_F(HostFixture, MessagesThatAreNotCallsGetNoAnswer) {
  // A call needs a numeric `id` and a string `cmd`, and these rows break one or the other or are
  // no object at all. The last two carry a usable id and still get no script.
  for (const char* message : {"not json", "[]", R"({"cmd":"shutdown_sidecar"})", R"({"id":"1","cmd":"x"})",
                              R"({"id":1})", R"({"id":1,"cmd":3})"}) {
    app->on_page_message(message);
  }
  EXPECT_TRUE(shell.scripts.empty());
}

TEST_F(HostFixture, DispatchArgumentsReachTheEngineWithNullAsAbsent) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"dispatch_slide_key","args":{"command":"PING"}})"),
            R"(window.__cuevane.settle(1, true, "Sent PING."))");
  EXPECT_EQ(
      call(
          R"({"id":2,"cmd":"dispatch_slide_key","args":{"command":"NEXT_SLIDE","targetId":null,"blackScreenActive":null}})"),
      R"(window.__cuevane.settle(2, true, "Sent NEXT_SLIDE."))");
  // The answer is not compared, but waiting for it matters: the dispatch has been recorded by the
  // time it arrives, so the three entries are complete and in order below.
  call(
      R"({"id":3,"cmd":"dispatch_slide_key","args":{"command":"TOGGLE_BLACK_SCREEN","targetId":"keynote","blackScreenActive":false}})");
  auto calls = actions.dispatches();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].command, "PING");
  EXPECT_EQ(calls[0].target_id, std::nullopt);
  EXPECT_EQ(calls[0].black_screen_active, std::nullopt);
  EXPECT_EQ(calls[1].target_id, std::nullopt);
  EXPECT_EQ(calls[1].black_screen_active, std::nullopt);
  EXPECT_EQ(calls[2].target_id, "keynote");
  // Comparing an optional with `false` holds only if it has a value, so this tells an explicit
  // false from an absent argument.
  EXPECT_EQ(calls[2].black_screen_active, false);
}

TEST_F(HostFixture, DispatchFailuresAreRejections) {
  // The error text starts with a code that the page receives as it stands, with no prefix added.
  actions.on_dispatch = [](const FakeDesktopActions::DispatchCall&) -> Result<std::string> {
    return Err{"PRESENTATION_TARGET_NOT_RUNNING: Keynote is not running."};
  };
  EXPECT_EQ(call(R"({"id":1,"cmd":"dispatch_slide_key","args":{"command":"NEXT_SLIDE"}})"),
            R"(window.__cuevane.settle(1, false, "PRESENTATION_TARGET_NOT_RUNNING: Keynote is not running."))");
  // Replaced only after the first call was answered, so no worker is still inside the old
  // function.
  actions.on_dispatch = [](const FakeDesktopActions::DispatchCall&) -> Result<std::string> {
    // An exception on a worker would end the process if it left the thread. It has to become a
    // rejection that carries its `what()` text.
    throw std::runtime_error("worker blew up");
  };
  EXPECT_EQ(call(R"({"id":2,"cmd":"dispatch_slide_key","args":{"command":"NEXT_SLIDE"}})"),
            R"(window.__cuevane.settle(2, false, "Cuevane dispatch task failed to run: worker blew up"))");
}

// A slow dispatch holds neither the UI thread nor a later dispatch.
TEST_F(HostFixture, DispatchesRunConcurrentlyOffTheUiThread) {
  // A shared future can be copied, which the `std::function` holding the lambda requires. If an
  // assertion below ends the test early, destroying the promise also makes the future ready, so
  // the blocked worker is let go instead of hanging the test.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  actions.on_dispatch = [released](const FakeDesktopActions::DispatchCall& c) -> Result<std::string> {
    if (c.command == "NEXT_SLIDE") released.wait();
    return "done " + c.command;
  };
  app->on_page_message(R"({"id":1,"cmd":"dispatch_slide_key","args":{"command":"NEXT_SLIDE"}})");
  app->on_page_message(R"({"id":2,"cmd":"dispatch_slide_key","args":{"command":"PREVIOUS_SLIDE"}})");
  // Both calls returned at once; the second answers while the first still waits.
  EXPECT_EQ(call(R"({"id":3,"cmd":"check_accessibility_permission"})"), "window.__cuevane.settle(3, true, true)");
  // The permission check took `scripts[0]`, since results from workers stay queued until the UI
  // loop runs. Call 2 therefore lands at index 1 although it was sent before call 3.
  ASSERT_TRUE(shell.run_ui_until([&] { return shell.scripts.size() == 2; }));
  EXPECT_EQ(shell.scripts[1], R"(window.__cuevane.settle(2, true, "done PREVIOUS_SLIDE"))");
  release.set_value();
  // Only now can call 1 finish, so its answer comes last although it was sent first.
  ASSERT_TRUE(shell.run_ui_until([&] { return shell.scripts.size() == 3; }));
  EXPECT_EQ(shell.scripts[2], R"(window.__cuevane.settle(1, true, "done NEXT_SLIDE"))");
}

// Listing the desktop's windows can take a while on a busy display: the permission check a watch
// command starts with must not queue behind it, and a listing that breaks is still answered.
TEST_F(HostFixture, WindowListingsRunOffTheUiThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The listing blocks until the test releases it. If it ran on the UI thread, `on_page_message`
  // below would never return.
  actions.on_list = [this, released] {
    released.wait();
    return actions.targets;
  };
  app->on_page_message(R"({"id":1,"cmd":"list_presentation_targets"})");
  EXPECT_EQ(call(R"({"id":2,"cmd":"check_accessibility_permission"})"), "window.__cuevane.settle(2, true, true)");
  release.set_value();
  ASSERT_TRUE(shell.run_ui_until([&] { return shell.scripts.size() == 2; }));
  EXPECT_EQ(shell.scripts[1], R"(window.__cuevane.settle(1, true, [{"id":"focused_window","running":true}]))");

  // The first listing has been answered, so no worker is using `on_list` while it is replaced.
  actions.on_list = []() -> nlohmann::json { throw std::runtime_error("display went away"); };
  EXPECT_EQ(call(R"({"id":3,"cmd":"list_presentation_targets"})"),
            R"(window.__cuevane.settle(3, false, "Cuevane could not look at the desktop: display went away"))");
}

// The calls answered from a worker: the reply is let go on the UI thread even when the UI thread
// has answered before the worker finished (a reply may hold the web view's objects).
TEST_F(HostFixture, RepliesFromWorkersAreReleasedOnTheUiThread) {
  // Makes the order certain that is otherwise a matter of luck: the worker's post returns only
  // after the UI thread has run and released the task. A copy of the reply that the worker kept
  // would then be the last one, and it would be released on the wrong thread.
  shell.posts_wait_for_ui();
  for (const char* message :
       {R"({"id":1,"cmd":"dispatch_slide_key","args":{"command":"NEXT_SLIDE"}})",
        R"({"id":2,"cmd":"list_presentation_targets"})", R"({"id":3,"cmd":"describe_input_permission"})"}) {
    std::promise<std::thread::id> released;
    std::future<std::thread::id> released_on = released.get_future();
    bool answered = false;
    {
      // A `shared_ptr` made with a deleter runs it even for a null pointer, so the guard reports
      // the thread on which its last copy is dropped.
      std::shared_ptr<void> guard(nullptr, [&](void*) { released.set_value(std::this_thread::get_id()); });
      // The reply holds a copy of the guard. The closing brace drops the test's own copy, so from
      // then on only the app's copies keep it alive.
      app->on_page_message(message, [guard, &answered](const std::string&) { answered = true; });
    }
    ASSERT_TRUE(shell.run_ui_until([&] { return answered; })) << message;
    // On the right path the promise is already set, because the loop releases a task before it
    // tests `answered` again. The wait is for a late release on a worker, so that the comparison
    // below can report it, and it keeps `released` alive until the deleter has used it.
    ASSERT_EQ(released_on.wait_for(std::chrono::seconds(10)), std::future_status::ready) << message;
    EXPECT_EQ(released_on.get(), std::this_thread::get_id()) << message;
  }
}

TEST_F(HostFixture, ConfirmDialogAnswersTheChoice) {
  app->on_page_message(R"({"id":1,"cmd":"dialog_confirm","args":{"message":"End the session?","title":"New code"}})");
  // A null title counts as absent, so the dialog gets the default title "Cuevane".
  app->on_page_message(R"({"id":2,"cmd":"dialog_confirm","args":{"message":"Sure?","title":null}})");
  ASSERT_EQ(shell.confirms.size(), 2u);
  EXPECT_EQ(shell.confirms[0].title, "New code");
  EXPECT_EQ(shell.confirms[0].message, "End the session?");
  EXPECT_EQ(shell.confirms[1].title, "Cuevane");
  EXPECT_TRUE(shell.scripts.empty()) << "no answer before the user chose";
  // Answered in the opposite order to the questions: each choice must settle the id it was asked
  // under, so call 2 comes out first.
  shell.confirms[1].done(false);
  shell.confirms[0].done(true);
  EXPECT_EQ(shell.scripts, (std::vector<std::string>{"window.__cuevane.settle(2, true, false)",
                                                     "window.__cuevane.settle(1, true, true)"}));
  EXPECT_EQ(
      call(R"({"id":3,"cmd":"dialog_confirm","args":{"title":"x"}})"),
      R"(window.__cuevane.settle(3, false, "invalid args `message` for command `dialog_confirm`: missing required key message"))");
}

// A shell whose channel carries replies: every call is answered once, through its own reply, with
// the same outcome the script would have carried, and nothing is run in the page.
TEST_F(HostFixture, CallsWithAReplyAreAnsweredThroughIt) {
  struct Case {
    std::string message;
    std::string reply;
  };
  // The last row has no id. Without a reply such a message is simply dropped, but a shell that
  // waits for a reply must get one, so it ends as a failure.
  const std::vector<Case> cases{
      {R"({"id":1,"cmd":"check_accessibility_permission"})", R"({"ok":true,"value":true})"},
      {R"({"id":2,"cmd":"shutdown_sidecar"})", R"({"ok":true,"value":null})"},
      {R"({"id":3,"cmd":"no_such_command"})", R"({"ok":false,"value":"Command no_such_command not found"})"},
      {R"({"id":4,"cmd":"start_sidecar","args":[1]})",
       R"({"ok":false,"value":"invalid args for command `start_sidecar`: expected an object"})"},
      // Answered from a pool worker, through the UI thread.
      {R"({"id":5,"cmd":"dispatch_slide_key","args":{"command":"NEXT_SLIDE"}})",
       R"({"ok":true,"value":"Sent NEXT_SLIDE."})"},
      {R"({"id":6,"cmd":"list_presentation_targets"})",
       R"({"ok":true,"value":[{"id":"focused_window","running":true}]})"},
      // Not a call at all: the waiting reply still ends, as a failure.
      {R"({"cmd":"shutdown_sidecar"})",
       R"({"ok":false,"value":"Cuevane ignored a page message that is not a command call."})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> replies;
    app->on_page_message(c.message, [&](const std::string& answer) { replies.push_back(answer); });
    // Commands that answer inside `on_page_message` satisfy this at once; ids 5 and 6 need the
    // loop to run the task their worker posted.
    shell.run_ui_until([&] { return !replies.empty(); });
    // The condition is never true, so this runs the queue for the full 20 ms and its false result
    // is expected. The comparison with a one-element list then also catches a repeated answer.
    shell.run_ui_until([] { return false; }, std::chrono::milliseconds(20));  // a second answer would come now
    EXPECT_EQ(replies, std::vector<std::string>{c.reply}) << c.message;
  }
  EXPECT_TRUE(shell.scripts.empty());

  std::vector<std::string> replies;
  app->on_page_message(R"({"id":7,"cmd":"dialog_confirm","args":{"message":"Sure?"}})",
                       [&](const std::string& answer) { replies.push_back(answer); });
  ASSERT_EQ(shell.confirms.size(), 1u);
  EXPECT_TRUE(replies.empty()) << "no answer before the user chose";
  // The choice goes straight into the reply, with no posted task in between, so it can be checked
  // without running the queue.
  shell.confirms[0].done(true);
  EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":true,"value":true})"});
  EXPECT_TRUE(shell.scripts.empty());
}

TEST(PageScripts, ReplyTextKeepsTextAndReplacesWhatIsNotUtf8) {
  // A reply is data and not source code, so U+2028 and the umlaut pass through as they are; only
  // what JSON itself requires, here the line feed, is escaped.
  EXPECT_EQ(reply_text(true, "a\u2028b</script>\u00fc\n"), "{\"ok\":true,\"value\":\"a\u2028b</script>\u00fc\\n\"}");
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes ef bf bd, so
  // the rest of the text still arrives and building the reply does not throw.
  EXPECT_EQ(reply_text(false, std::string("bad \xff byte")), "{\"ok\":false,\"value\":\"bad \xef\xbf\xbd byte\"}");
  EXPECT_EQ(reply_text(true, json::object({{"trusted", false}})), R"({"ok":true,"value":{"trusted":false}})");
}

TEST(PageScripts, ValuesAreSafeJavaScriptLiterals) {
  // The payload is itself JSON text and travels as a string, so its quotes are escaped and the
  // page receives text, not an object.
  EXPECT_EQ(emit_script("sidecar-output", "{\"type\":\"sidecar_ready\"}"),
            R"(window.__cuevane.emit("sidecar-output", "{\"type\":\"sidecar_ready\"}"))");
  // Line and paragraph separators and non-ASCII text travel as escapes.
  EXPECT_EQ(settle_script(7, true, "a\u2028b</script>ü"),
            R"(window.__cuevane.settle(7, true, "a\u2028b</script>\u00fc"))");
  // The id is written back as the JSON value it came as, so a fractional one is neither rounded
  // nor quoted, and a null value becomes the literal `null`.
  EXPECT_EQ(settle_script(json(1.5), false, nullptr), "window.__cuevane.settle(1.5, false, null)");
}

}  // namespace
}  // namespace cuevane::host
