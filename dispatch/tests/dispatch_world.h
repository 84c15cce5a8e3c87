// A desktop for the engine tests: the recording double with every constant script named, the
// presentation apps at fixed process ids, and short helpers to run one dispatch.
#pragma once

#include <string>
#include <vector>

#include "dispatch/app_focus.h"
#include "dispatch/browser_scripts.h"
#include "dispatch/catalogue.h"
#include "dispatch/engine.h"
#include "dispatch/native_app_scripts.h"
#include "dispatch/tests/recording_desktop_system.h"

namespace cuevane::dispatch::testing {

// The ids are all different, and Cuevane itself takes 100, so a log entry such as "key pid 106
// 124" shows which program received the key.
inline constexpr std::int32_t kKeynotePid = 101;
inline constexpr std::int32_t kPowerPointPid = 102;
inline constexpr std::int32_t kChromePid = 103;
inline constexpr std::int32_t kSafariPid = 104;
inline constexpr std::int32_t kFirefoxPid = 105;
inline constexpr std::int32_t kImpressPid = 106;
inline constexpr std::int32_t kEvincePid = 107;
inline constexpr std::int32_t kOkularPid = 108;
inline const std::string kCuevaneBundleId = "app.cuevane.desktop";
// Has no trailing slash: tests append "/present" or "/edit", or a letter first ("a/present") to
// get distinct decks.
inline const std::string kDeck = "https://docs.google.com/presentation/d/deck";
// Includes the "error: " prefix, so compare it with outcome() and not with the bare error text.
inline const std::string kGoogleSlidesEndedError =
    "error: PRESENTATION_TARGET_SLIDESHOW_ENDED: Google Slides presentation ended.";

// One desktop and one engine for a single test. A test sets up the system first (running apps,
// script answers, the app in front), then dispatches, then reads the log; clear_log() separates
// the phases when there are several.
class DispatchWorld {
 public:
  explicit DispatchWorld(Platform platform = Platform::kMacOS) : system(platform), engine(system) {
    // These names are what tests pass to answer() and what the log shows after "script ". A
    // constant script added to the engine needs an entry here before tests can refer to it by
    // name.
    const std::vector<std::pair<const Script*, const char*>> names{
        {&kSystemEventsFrontmostProcessName, "se-frontmost-name"},
        {&kKeynoteStart, "keynote-start"},
        {&kKeynoteNext, "keynote-next"},
        {&kKeynotePrevious, "keynote-previous"},
        {&kKeynoteStop, "keynote-stop"},
        {&kKeynotePlayingState, "keynote-playing"},
        {&kKeynoteEndedCheck, "keynote-ended-check"},
        {&kKeynoteEndScreenScan, "keynote-end-scan"},
        {&kPowerPointStart, "ppt-start"},
        {&kPowerPointNext, "ppt-next"},
        {&kPowerPointPrevious, "ppt-previous"},
        {&kPowerPointEnd, "ppt-end"},
        {&kPowerPointBlackOn, "ppt-black-on"},
        {&kPowerPointBlackOff, "ppt-black-off"},
        {&kPowerPointBlackToggle, "ppt-black-toggle"},
        {&kChromeActiveTabUrl, "chrome-active-url"},
        {&kChromeTabListing, "chrome-listing"},
        {&kSafariFrontDocumentUrl, "safari-url"},
        {&kSafariFullScreenQuery, "safari-fs-query"},
        {&kSafariToolbarQuery, "safari-toolbar-query"},
        {&kSafariToolbarToggle, "safari-toolbar-toggle"},
    };
    for (const auto& [script, name] : names) system.name_script(*script, name);
    // These scripts are built from arguments, so each is named by building it again with the same
    // arguments the engine uses. The name has to be tied to the script's content, since the object
    // passed here is a temporary.
    system.name_script(system_events_process_unix_id_script("Safari"), "se-safari-pid");
    system.name_script(safari_full_screen_set_script(true), "safari-fs-on");
    system.name_script(safari_full_screen_set_script(false), "safari-fs-off");
    // Gives nine names, from "chrome-focus 1 1" to "chrome-focus 3 3". A test that focuses a
    // window or tab beyond 3 has to name that script itself.
    for (std::size_t window = 1; window <= 3; ++window) {
      for (std::size_t tab = 1; tab <= 3; ++tab) {
        system.name_script(chrome_tab_focus_script(window, tab),
                           "chrome-focus " + std::to_string(window) + " " + std::to_string(tab));
      }
    }
    // Cuevane starts out in front, so a target must be activated before it can count as frontmost.
    system.add_app({kCuevaneBundleId, 100, "Cuevane"});
    system.set_frontmost(kCuevaneBundleId);
  }

  // The run_ helpers only add the application to the desktop; a test that needs it in front from
  // the start also calls set_frontmost.
  void run_keynote() { system.add_app({std::string(kKeynoteBundleId), kKeynotePid, "Keynote"}); }
  void run_powerpoint() { system.add_app({std::string(kPowerPointBundleId), kPowerPointPid, "Microsoft PowerPoint"}); }
  void run_chrome() { system.add_app({std::string(kChromeBundleId), kChromePid, "Google Chrome"}); }
  void run_safari() { system.add_app({std::string(kSafariBundleId), kSafariPid, "Safari"}); }
  void run_firefox() { system.add_app({std::string(kFirefoxBundleId), kFirefoxPid, "Firefox"}); }
  void run_impress() { system.add_app({std::string(kImpressBundleId), kImpressPid, "LibreOffice Impress"}); }
  void run_evince() { system.add_app({std::string(kEvinceBundleId), kEvincePid, "Evince"}); }
  void run_okular() { system.add_app({std::string(kOkularBundleId), kOkularPid, "Okular"}); }

  // Names the navigate script for this URL "safari-navigate <url>".
  void expect_navigation(const std::string& url) {
    // The address is part of the script, so it cannot be named in the constructor. Call this
    // before the dispatch that navigates.
    system.name_script(safari_navigate_script(url), "safari-navigate " + url);
  }

  // Both optional arguments are handed on as given: an absent target is not replaced here, and an
  // absent black means the caller states nothing about the black screen. The call blocks, so the
  // log can be read as soon as it returns.
  Result<std::string> dispatch(const std::string& command, std::optional<std::string> target = std::nullopt,
                               std::optional<bool> black = std::nullopt) {
    return engine.dispatch_slide_key_blocking(command, target, black);
  }

  // Must stay declared before engine: members are constructed in declaration order, and the engine
  // is given this object. Destruction runs in reverse, so the system also outlives the engine.
  RecordingDesktopSystem system;
  DispatchEngine engine;
};

// "ok: text" or "error: text", so one expectation covers both sides of a result.
inline std::string outcome(const Result<std::string>& result) {
  // For an error the text begins with its code, as in "error: PRESENTATION_TARGET_NOT_RUNNING:
  // LibreOffice Impress is not running."
  return result ? "ok: " + result.value() : "error: " + result.error().text();
}

// The log left by waiting for an app to come to the front: one pause per failed read, with no
// entry for the read itself. Zero gives an empty log, and 10 is a wait that gave up. The count
// must not be negative, as the cast would turn it into a huge size.
inline std::vector<std::string> waits_for_front(int failed_reads) {
  return std::vector<std::string>(static_cast<size_t>(failed_reads), "sleep 80");
}

}  // namespace cuevane::dispatch::testing
