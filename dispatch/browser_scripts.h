// Every AppleScript sent to Google Chrome and Safari, verbatim, one entry per "-e" line. Scripts that
// carry a value are built by the functions below, which escape what goes between quotes.
#pragma once

#include <cstddef>
#include <string_view>

#include "dispatch/script_text.h"

namespace cuevane::dispatch {

inline const Script kChromeActiveTabUrl{
    "tell application \"Google Chrome\"",
    "if (count windows) is 0 then return \"UNKNOWN\"",
    "return URL of active tab of front window",
    "end tell",
};

// One output line per tab: window index, tab, tab index, tab, URL, line feed.
inline const Script kChromeTabListing{
    "tell application \"Google Chrome\"",
    "set tabList to \"\"",
    "repeat with windowIndex from 1 to (count windows)",
    "set targetWindow to window windowIndex",
    "repeat with tabIndex from 1 to (count tabs of targetWindow)",
    "set tabURL to URL of tab tabIndex of targetWindow",
    "set tabList to tabList & windowIndex & (ASCII character 9) & tabIndex & (ASCII character 9) & tabURL & linefeed",
    "end repeat",
    "end repeat",
    "end tell",
    "return tabList",
};

Script chrome_tab_focus_script(std::size_t window_index, std::size_t tab_index);

inline const Script kSafariFrontDocumentUrl{"tell application \"Safari\" to get URL of front document"};

Script safari_navigate_script(std::string_view url);

// Output "true", "false", or empty when Safari has no process.
inline const Script kSafariFullScreenQuery{
    "tell application \"System Events\"",
    "if not (exists process \"Safari\") then return \"\"",
    "tell process \"Safari\" to get value of attribute \"AXFullScreen\" of front window",
    "end tell",
};

Script safari_full_screen_set_script(bool full_screen);

// Output "true" when "Always Show Toolbar in Full Screen" is ticked, "false" when not.
inline const Script kSafariToolbarQuery{
    "tell application \"System Events\"",
    "if not (exists process \"Safari\") then return \"\"",
    "tell process \"Safari\"",
    "set toolbarItem to menu item \"Always Show Toolbar in Full Screen\" of menu 1 of menu bar item \"View\" of menu "
    "bar 1",
    "set markValue to value of attribute \"AXMenuItemMarkChar\" of toolbarItem",
    "if markValue is missing value then return false",
    "return markValue is not \"\"",
    "end tell",
    "end tell",
};

// Clicking the menu item flips its tick.
inline const Script kSafariToolbarToggle{
    "tell application \"System Events\"",
    "if not (exists process \"Safari\") then return false",
    "tell process \"Safari\" to click menu item \"Always Show Toolbar in Full Screen\" of menu 1 of menu bar item "
    "\"View\" of menu bar 1",
    "end tell",
};

}  // namespace cuevane::dispatch
