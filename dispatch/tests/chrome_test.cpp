/*
 * Follows the choice of a Chrome presentation tab. One script lists the tabs, the parser keeps
 * those on known presentation sites, a second script reads the active address to settle ties, and
 * a third brings the chosen tab forward. The log pins that order and shows where the sequence
 * stops when nothing is chosen or a script fails.
 */
#include "dispatch/chrome.h"

#include <gtest/gtest.h>

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

using testing::DispatchWorld;
using testing::ran;

using testing::kDeck;

// Each row is window, tab and address, separated by tabs. An index may have a plus sign but no
// leading space, while the address is trimmed. Of the eight rows five are dropped: an unknown
// site, " 1" as a window, "x" as a tab, a missing address and a stray \xFF byte.
TEST(ParseChromePresentationTabs, KeepsRecognisedWellFormedLines) {
  const std::string listing =
      "1\t1\thttps://example.com/\n"
      "1\t2\t" +
      kDeck +
      "/present?slide=id.g1\r\n"
      " 1\t3\t" +
      kDeck +
      "/edit\n"
      "+2\t1\t  https://www.canva.com/design/x/edit  \n"
      "2\tx\t" +
      kDeck +
      "/edit\n"
      "2\t2\n"
      "\xFF\t1\t" +
      kDeck +
      "/edit\n"
      "3\t4\t" +
      kDeck + "/edit\twith a tab";
  std::vector<ChromeTabEntry> tabs = parse_chrome_presentation_tabs(listing);
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_TRUE(tabs[0].presenting);
  EXPECT_EQ(tabs[0].window_index, 1u);
  EXPECT_EQ(tabs[0].tab_index, 2u);
  EXPECT_EQ(tabs[0].url, kDeck + "/present?slide=id.g1");
  EXPECT_EQ(tabs[1].provider.id, "canva");
  EXPECT_EQ(tabs[1].window_index, 2u);
  EXPECT_EQ(tabs[1].url, "https://www.canva.com/design/x/edit");
  EXPECT_FALSE(tabs[1].presenting);
  // Only the first two tab characters separate fields; a later one stays part of the address.
  EXPECT_EQ(tabs[2].url, kDeck + "/edit\twith a tab");
  EXPECT_EQ(tabs[2].tab_index, 4u);
}

// The focused field holds "window tab", the same text that ends the name of the focus script.
struct FocusCase {
  std::string name;
  std::string listing;
  std::string active_url;
  std::string focused;  // "" when no tab is chosen
};

// Presenting tabs outrank editing ones, and a single candidate wins outright. Among several, only
// the active one is taken: with two presenting tabs, an active address equal to the second selects
// "2 3", and any other address selects nothing.
TEST(ChromeFocusBrowserPresentationTab, ChoosesOneTabOrNone) {
  const std::string present_a = kDeck + "a/present", present_b = kDeck + "b/present", edit_c = kDeck + "c/edit";
  const std::vector<FocusCase> cases{
      {"two presenting, neither active", "1\t1\t" + present_a + "\n1\t2\t" + present_b + "\n", "https://example.com/",
       ""},
      {"two presenting, one active", "1\t1\t" + present_a + "\n2\t3\t" + present_b + "\n", present_b, "2 3"},
      {"one presenting among editors", "1\t1\t" + edit_c + "\n1\t2\t" + present_a + "\n", "UNKNOWN", "1 2"},
      {"a single edit tab", "3\t1\t" + edit_c + "\n", "", "3 1"},
      {"two edit tabs", "1\t1\t" + edit_c + "\n1\t2\t" + edit_c + "#2\n", "https://example.com/", ""},
      {"no provider tab", "1\t1\thttps://example.com/\n", "https://example.com/", ""},
  };
  for (const FocusCase& c : cases) {
    DispatchWorld world;
    world.system.answer("chrome-listing", {ran(c.listing)});
    world.system.answer("chrome-active-url", {ran(c.active_url + "\n")});
    // With no tab expected, this answers a name that belongs to no script; an unwanted focus would
    // still appear in the log and fail the comparison.
    world.system.answer("chrome-focus " + c.focused, {ran("")});
    auto chosen = chrome_focus_browser_presentation_tab(world.system);
    // The active address is read in every case, even where a single candidate leaves no tie to
    // settle.
    std::vector<std::string> expected{"script chrome-listing", "script chrome-active-url"};
    if (!c.focused.empty()) {
      expected.push_back("script chrome-focus " + c.focused);
      expected.push_back("sleep 120");
    }
    EXPECT_EQ(chosen.has_value(), !c.focused.empty()) << c.name;
    EXPECT_EQ(world.system.log(), expected) << c.name;
  }
}

TEST(ChromeFocusBrowserPresentationTab, FailedListingOrFocusChoosesNothing) {
  DispatchWorld world;  // the listing is unanswered: it fails to start
  EXPECT_FALSE(chrome_focus_browser_presentation_tab(world.system));
  EXPECT_EQ(world.system.log(), (std::vector<std::string>{"script chrome-listing"}));

  world.system.clear_log();
  // The active address has no answer here, yet the focus script still follows: a lone presenting
  // tab does not need it. The focus then fails, so no pause is logged and no tab is returned.
  world.system.answer("chrome-listing", {ran("1\t1\t" + kDeck + "/present\n")});
  world.system.answer("chrome-focus 1 1", {ran("", 1, "execution error")});
  EXPECT_FALSE(chrome_focus_browser_presentation_tab(world.system));
  EXPECT_EQ(world.system.log(),
            (std::vector<std::string>{"script chrome-listing", "script chrome-active-url", "script chrome-focus 1 1"}));
}

TEST(ChromeScripts, FocusScriptCarriesTheIndices) {
  // The tab is selected before the window moves to index 1, because that move renumbers the
  // windows.
  EXPECT_EQ(testing::join_lines(chrome_tab_focus_script(2, 17)),
            "tell application \"Google Chrome\"\nset targetWindow to window 2\nset active tab index of targetWindow "
            "to 17\nset index of targetWindow to 1\nactivate\nend tell");
  EXPECT_TRUE(chrome_command_uses_targeted_events("NEXT_SLIDE"));
  EXPECT_TRUE(chrome_command_uses_targeted_events("TOGGLE_BLACK_SCREEN"));
  EXPECT_FALSE(chrome_command_uses_targeted_events("END_PRESENTATION"));
  EXPECT_FALSE(chrome_command_uses_targeted_events("START_PRESENTATION"));
}

}  // namespace
}  // namespace cuevane::dispatch
