#include "dispatch/browser_scripts.h"

#include <string>

namespace cuevane::dispatch {

Script chrome_tab_focus_script(std::size_t window_index, std::size_t tab_index) {
  return {
      "tell application \"Google Chrome\"",
      "set targetWindow to window " + std::to_string(window_index),
      "set active tab index of targetWindow to " + std::to_string(tab_index),
      "set index of targetWindow to 1",
      "activate",
      "end tell",
  };
}

Script safari_navigate_script(std::string_view url) {
  return {
      "tell application \"Safari\"",
      "set URL of front document to \"" + applescript_escape(url) + "\"",
      "activate",
      "end tell",
  };
}

Script safari_full_screen_set_script(bool full_screen) {
  return {
      "tell application \"System Events\"",
      "if not (exists process \"Safari\") then return false",
      std::string("tell process \"Safari\" to set value of attribute \"AXFullScreen\" of front window to ") +
          (full_screen ? "true" : "false"),
      "end tell",
  };
}

}  // namespace cuevane::dispatch
