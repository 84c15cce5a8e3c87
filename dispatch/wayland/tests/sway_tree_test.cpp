/*
 * Feeds handwritten Sway answers to the sway_tree functions and compares the results, with no
 * compositor running. One tree is realistic and checks order, facts and focus ranks; another is
 * full of wrong types and checks that they are ignored without an exception. The last test covers
 * the focus command's text and how its reply is judged.
 */
#include "dispatch/wayland/sway_tree.h"

#include <gtest/gtest.h>

namespace cuevane::dispatch::wayland {
namespace {

// A get_tree answer cut down to the members the backend reads: a scratchpad output, workspace 1
// with Evince (focused), a split holding Firefox and a Chromium app window, and a floating XWayland
// window; workspace 2 with Impress's slide show full screen. Ids follow the order Sway made the
// nodes in; "focus" lists each node's children, the most recently focused first.
constexpr const char* kTree = R"({
  "id": 1, "type": "root", "name": "root", "focus": [3],
  "nodes": [
    {"id": 2147483647, "type": "output", "name": "__i3", "focus": [2147483646], "nodes": [
      {"id": 2147483646, "type": "workspace", "name": "__i3_scratch", "fullscreen_mode": 1, "focus": [],
       "nodes": [], "floating_nodes": []}], "floating_nodes": []},
    {"id": 3, "type": "output", "name": "HEADLESS-1", "focus": [4, 20], "nodes": [
      {"id": 4, "type": "workspace", "name": "1", "fullscreen_mode": 1, "focus": [5, 9, 12], "nodes": [
        {"id": 5, "type": "con", "name": "talk.pdf", "focused": true, "fullscreen_mode": 0, "pid": 101,
         "app_id": "evince", "shell": "xdg_shell", "focus": [], "nodes": [], "floating_nodes": []},
        {"id": 9, "type": "con", "name": null, "focus": [11, 6], "nodes": [
          {"id": 6, "type": "con", "name": "Deck slide 1 — Mozilla Firefox", "fullscreen_mode": 0, "pid": 102,
           "app_id": "firefox-esr", "shell": "xdg_shell", "focus": [], "nodes": [], "floating_nodes": []},
          {"id": 11, "type": "con", "name": "Deck slide 1", "fullscreen_mode": 0, "pid": 103,
           "app_id": "chrome-__tmp_deck.html-Default", "shell": "xdg_shell", "focus": [], "nodes": [],
           "floating_nodes": []}], "floating_nodes": []}],
       "floating_nodes": [
        {"id": 12, "type": "floating_con", "name": "xterm", "fullscreen_mode": 0, "pid": 104, "app_id": null,
         "shell": "xwayland", "window_properties": {"class": "XTerm", "instance": "xterm", "title": "xterm"},
         "focus": [], "nodes": [], "floating_nodes": []}]},
      {"id": 20, "type": "workspace", "name": "2", "fullscreen_mode": 1, "focus": [21], "nodes": [
        {"id": 21, "type": "con", "name": "Presenting: deck", "fullscreen_mode": 1, "pid": 105,
         "app_id": "libreoffice-impress", "shell": "xdg_shell", "focus": [], "nodes": [], "floating_nodes": []}],
       "floating_nodes": []}], "floating_nodes": []}],
  "floating_nodes": []
})";

// One expected window, with the members of CompositorWindow and its facts side by side. The
// process name is missing here because it must be empty in each row.
struct Expected {
  std::int64_t id;
  std::int32_t pid;
  std::string wm_class;
  std::string wm_instance;
  std::string title;
  bool focused;
  bool fullscreen;
  int focus_rank;
};

// Two orders meet here. The walk follows the focus lists and meets the views as 5, 11, 6, 12, 21,
// which get ranks 0 to 4. Sorting by id afterwards gives 5, 6, 11, 12, 21, so the ranks read 0, 2,
// 1, 3, 4. Output 2147483647 is not in the root's focus list and is visited after output 3, but it
// holds no views.
TEST(SwayTree, ViewsComeOutOldestFirstWithTheirFactsAndHowRecentlyTheyHadTheFocus) {
  const std::vector<CompositorWindow> windows = windows_of_sway_tree(nlohmann::json::parse(kTree));
  // Ranks follow the focus lists: workspace 1 before 2; in it Evince, then the split (Chromium
  // before Firefox), then the floating XTerm.
  const Expected expected[] = {
      {5, 101, "evince", "", "talk.pdf", true, false, 0},
      {6, 102, "firefox-esr", "", "Deck slide 1 — Mozilla Firefox", false, false, 2},
      {11, 103, "chrome-__tmp_deck.html-Default", "", "Deck slide 1", false, false, 1},
      {12, 104, "XTerm", "xterm", "xterm", false, false, 3},
      {21, 105, "libreoffice-impress", "", "Presenting: deck", false, true, 4},
  };
  // An assertion, not an expectation, since the loop indexes expected by the size of windows.
  ASSERT_EQ(windows.size(), std::size(expected));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(windows[i].id, expected[i].id);
    EXPECT_EQ(windows[i].pid, expected[i].pid);
    // Window 12 has a null app_id, so its class can only come from window_properties; the others
    // have no such member and keep their app_id.
    EXPECT_EQ(windows[i].facts.wm_class, expected[i].wm_class);
    EXPECT_EQ(windows[i].facts.wm_instance, expected[i].wm_instance);
    EXPECT_EQ(windows[i].facts.title, expected[i].title);
    // Reading the tree leaves this empty; SwayWindows::windows() fills it in where it is needed.
    EXPECT_EQ(windows[i].facts.process_name, "");
    EXPECT_EQ(windows[i].focused, expected[i].focused);
    // The workspaces carry fullscreen_mode 1 as well, but the flag comes from the view's own node,
    // so only window 21 has it.
    EXPECT_EQ(windows[i].facts.fullscreen, expected[i].fullscreen);
    EXPECT_EQ(windows[i].focus_rank, expected[i].focus_rank);
  }
}

TEST(SwayTree, MembersOfTheWrongTypeReadAsAbsentAndOtherAnswersGiveNoWindows) {
  // Wrong types must neither throw nor count: a pid that is text is no view.
  const nlohmann::json odd = nlohmann::json::parse(R"({"id": 1, "focus": "x", "nodes": [
      {"id": "7", "pid": 9, "app_id": 3, "name": ["x"], "focused": 1, "fullscreen_mode": "yes",
       "window_properties": "XTerm", "nodes": {}, "floating_nodes": [5]},
      {"id": 8, "pid": "10", "app_id": "evince"},
      {"id": 12, "pid": -4, "app_id": "evince", "focused": true}]})");
  // Of the three children, the one whose pid is text is dropped. The other two have integer pids
  // and count as views, even the negative one. The 5 in floating_nodes is no object and is
  // skipped, and the text in "focus" leaves the children in their listed order.
  const std::vector<CompositorWindow> windows = windows_of_sway_tree(odd);
  ASSERT_EQ(windows.size(), 2u);
  // The id "7" is text and reads as 0, which also sorts this window before 12.
  EXPECT_EQ(windows[0].id, 0);
  EXPECT_EQ(windows[0].pid, 9);
  // window_properties is text, not an object, so the class is still taken from app_id, and the
  // number 3 there reads as empty.
  EXPECT_EQ(windows[0].facts.wm_class, "");
  // A number 1 is not a JSON true.
  EXPECT_FALSE(windows[0].focused);
  EXPECT_FALSE(windows[0].facts.fullscreen);
  EXPECT_EQ(windows[1].pid, 0);  // no such process
  EXPECT_TRUE(windows[1].focused);
  // Three of these are not objects and are turned away before the walk; the object is walked, but
  // has no pid and no children.
  for (const char* answer : {"[]", "null", R"({"nodes": []})", R"("tree")"}) {
    EXPECT_TRUE(windows_of_sway_tree(nlohmann::json::parse(answer)).empty()) << answer;
  }
}

TEST(SwayTree, FocusCommandNamesTheWindowAndEveryCommandMustSucceed) {
  EXPECT_EQ(sway_focus_command(42), "[con_id=42] focus");
  // One failed outcome spoils the whole reply. An empty array confirms nothing, a bare object is
  // not the expected list, and "true" as text is not a boolean, so these count as failures too.
  const std::pair<const char*, bool> replies[] = {
      {R"([{"success": true}])", true},
      {R"([{"success": true}, {"success": true}])", true},
      {R"([{"success": false, "error": "No matching node"}])", false},
      {R"([{"success": true}, {"success": false}])", false},
      {R"([])", false},
      {R"({"success": true})", false},
      {R"([{"success": "true"}])", false},
  };
  for (const auto& [reply, succeeded] : replies) {
    EXPECT_EQ(sway_commands_succeeded(nlohmann::json::parse(reply)), succeeded) << reply;
  }
}

}  // namespace
}  // namespace cuevane::dispatch::wayland
