// Every AppleScript sent to Keynote and PowerPoint, verbatim, one entry per "-e" line.
#pragma once

#include "dispatch/script_text.h"

namespace cuevane::dispatch {

// `front document` raises an AppleScript error when Keynote has no document open, so the run then
// fails instead of starting anything.
inline const Script kKeynoteStart{
    "tell application \"Keynote\"",
    "start (front document)",
    "end tell",
};

// The guard turns a missing show into a script error. word_keynote_outcome finds -128 or the
// sentence in the error text and answers kSlideshowNotRunning, so keep at least one of the two
// when rewording.
inline const Script kKeynotePrevious{
    "tell application \"Keynote\"",
    "if playing is false then error \"No Keynote slide show is running.\" number -128",
    "show previous",
    "end tell",
};

// Playing is tested twice because `show next` on the last slide can end the show; the
// quarter-second delay gives Keynote time to leave it before the second test. Both errors carry
// -128, so only the wording separates them: "No Keynote slide show is running" becomes not
// running, "Keynote slide show ended" becomes ended.
inline const Script kKeynoteNext{
    "tell application \"Keynote\"",
    "if playing is false then error \"No Keynote slide show is running.\" number -128",
    "show next",
    "delay 0.25",
    "if playing is false then error \"Keynote slide show ended.\" number -128",
    "end tell",
};

// With no show playing this does nothing and still succeeds, so ending twice is not an error.
inline const Script kKeynoteStop{
    "tell application \"Keynote\"",
    "if playing is true then stop",
    "end tell",
};

// stop_keynote_with_escape_if_still_playing compares the output with the whole word PLAYING, so
// this must return nothing more than that word.
inline const Script kKeynotePlayingState{
    "tell application \"Keynote\"",
    "if playing is true then return \"PLAYING\"",
    "return \"STOPPED\"",
    "end tell",
};

// ENDED settles the question for keynote_slideshow_is_ended. RUNNING does not: it leads on to the
// window scan below, which looks for an end screen.
inline const Script kKeynoteEndedCheck{
    "tell application \"Keynote\"",
    "if playing is false then return \"ENDED\"",
    "return \"RUNNING\"",
    "end tell",
};

// Reads every accessible text of Keynote's first window, looking for the end-of-show screen.
inline const Script kKeynoteEndScreenScan{
    "tell application \"System Events\"",
    "if not (exists process \"Keynote\") then return \"UNKNOWN\"",
    "tell process \"Keynote\"",
    "if not (exists window 1) then return \"UNKNOWN\"",
    "set pageText to \"\"",
    "try",
    "set pageText to pageText & \" \" & (name of window 1 as text)",
    "end try",
    "try",
    "repeat with uiItem in entire contents of window 1",
    "try",
    "set pageText to pageText & \" \" & (name of uiItem as text)",
    "end try",
    "try",
    "set pageText to pageText & \" \" & (value of uiItem as text)",
    "end try",
    "end repeat",
    "end try",
    "end tell",
    "end tell",
    "if pageText contains \"End of slideshow\" then return \"ENDED\"",
    "if pageText contains \"End of Slideshow\" then return \"ENDED\"",
    "if pageText contains \"end of slideshow\" then return \"ENDED\"",
    "if pageText contains \"end of presentation\" then return \"ENDED\"",
    "if pageText contains \"Click to exit\" then return \"ENDED\"",
    "return \"RUNNING\"",
};

// PowerPoint is addressed by its path, so every script expects the app there.
inline const Script kPowerPointStart{
    "tell application \"/Applications/Microsoft PowerPoint.app\"",
    "run slide show slide show settings of active presentation",
    "end tell",
};

// A show on its closing screen still has a window, so counting windows is not enough and the slide
// state is tested too. Both tests run before the step, so that a finished show is not advanced,
// and again after the delay, to catch a step that ended it. The count comes first each time
// because `slide show window 1` fails when there is none, and showView is fetched anew for the
// same reason.
inline const Script kPowerPointNext{
    "tell application \"/Applications/Microsoft PowerPoint.app\"",
    "if (count slide show windows) is 0 then error \"PowerPoint slide show ended.\" number -128",
    "set showView to slideshow view of slide show window 1",
    "if slide state of showView is slide show state done then error \"PowerPoint slide show ended.\" number -128",
    "go to next slide showView",
    "delay 0.25",
    "if (count slide show windows) is 0 then error \"PowerPoint slide show ended.\" number -128",
    "set showView to slideshow view of slide show window 1",
    "if slide state of showView is slide show state done then error \"PowerPoint slide show ended.\" number -128",
    "end tell",
};

// Has no test for the done state, unlike kPowerPointNext, so a show on its closing screen can
// still be asked to step back.
inline const Script kPowerPointPrevious{
    "tell application \"/Applications/Microsoft PowerPoint.app\"",
    "if (count slide show windows) is 0 then error \"No PowerPoint slide show is running.\" number -128",
    "go to previous slide (slideshow view of slide show window 1)",
    "end tell",
};

// Ending when no show runs is not an error.
inline const Script kPowerPointEnd{
    "tell application \"/Applications/Microsoft PowerPoint.app\"",
    "if (count slide show windows) is 0 then return",
    "exit slide show (slideshow view of slide show window 1)",
    "end tell",
};

// Sets the state outright instead of flipping it, so a repeated command leaves the screen black.
// run_powerpoint_command picks this script when black_screen_active is true.
inline const Script kPowerPointBlackOn{
    "tell application \"/Applications/Microsoft PowerPoint.app\"",
    "if (count slide show windows) is 0 then error \"No PowerPoint slide show is running.\" number -128",
    "set showView to slideshow view of slide show window 1",
    "set slide state of showView to slide show state black screen",
    "end tell",
};

// The counterpart for black_screen_active false: it writes the running state without reading the
// present one, so a repeat asks for the same thing again.
inline const Script kPowerPointBlackOff{
    "tell application \"/Applications/Microsoft PowerPoint.app\"",
    "if (count slide show windows) is 0 then error \"No PowerPoint slide show is running.\" number -128",
    "set showView to slideshow view of slide show window 1",
    "set slide state of showView to slide show state running",
    "end tell",
};

// Used when the caller passes no black_screen_active, so PowerPoint's own state decides. Only the
// black state leads back to running; each other state goes to black. Two runs from a running show
// therefore end where they began.
inline const Script kPowerPointBlackToggle{
    "tell application \"/Applications/Microsoft PowerPoint.app\"",
    "if (count slide show windows) is 0 then error \"No PowerPoint slide show is running.\" number -128",
    "set showView to slideshow view of slide show window 1",
    "if slide state of showView is slide show state black screen then",
    "set slide state of showView to slide show state running",
    "else",
    "set slide state of showView to slide show state black screen",
    "end if",
    "end tell",
};

}  // namespace cuevane::dispatch
