// The engine's view of the shared vocabulary: the keys the slide commands stand for, and the
// presentation targets each platform can drive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/desktop_system.h"
#include "protocol/commands.h"
#include "protocol/targets.h"

namespace cuevane::dispatch {

using protocol::kEndPresentation;
using protocol::kNextSlide;
using protocol::kPing;
using protocol::kPreviousSlide;
using protocol::kStartPresentation;
using protocol::kToggleBlackScreen;

// macOS virtual key codes (US keyboard positions).
inline constexpr std::uint16_t kKeyRightArrow = 124;
inline constexpr std::uint16_t kKeyLeftArrow = 123;
inline constexpr std::uint16_t kKeyEscape = 53;
inline constexpr std::uint16_t kKeyB = 11;
inline constexpr std::uint16_t kKeyReturn = 36;
inline constexpr std::uint16_t kKeyF5 = 96;
inline constexpr std::uint16_t kKeyP = 35;
// Google Slides brings a slide back from a black screen on this key.
inline constexpr std::uint16_t kKeyRestore = 12;

// The label for a command token; "COMMAND" for any other text.
std::string_view command_label(std::string_view command);

// The key a slide command stands for (NEXT/PREVIOUS/END/TOGGLE), or none.
std::optional<std::uint16_t> slide_command_key_code(std::string_view command);

// One entry of the shared catalogue (protocol/targets.h).
using PresentationTarget = protocol::Target;

using protocol::kChromeId;
using protocol::kEvinceId;
using protocol::kFirefoxId;
using protocol::kFocusedWindowId;
using protocol::kImpressId;
using protocol::kKeynoteId;
using protocol::kOkularId;
using protocol::kPowerPointId;
using protocol::kSafariId;

using protocol::kChromeBundleId;
using protocol::kEvinceBundleId;
using protocol::kFirefoxBundleId;
using protocol::kImpressBundleId;
using protocol::kKeynoteBundleId;
using protocol::kOkularBundleId;
using protocol::kPowerPointBundleId;
using protocol::kSafariBundleId;

// The targets a platform can drive, in listing order; lives for the whole process. macOS: the
// focused window, PowerPoint, Keynote, Chrome, Safari, Firefox. Linux: the focused window, Chrome
// (or Chromium), Firefox, LibreOffice Impress, Evince, Okular; the Apple and Microsoft programs
// and Safari cannot run there, so they are never offered.
std::span<const PresentationTarget> presentation_targets(Platform platform);

// The targets this desktop can drive: the platform's, or only the focused window where the system
// cannot see which app a window belongs to.
std::span<const PresentationTarget> presentation_targets(DesktopSystem& system);

// Exact, case-sensitive lookup among the platform's targets: "Chrome", " chrome", "automatic", or
// "keynote" on Linux give none.
const PresentationTarget* target_by_id(Platform platform, std::string_view id);
// The same among the targets this desktop can drive.
const PresentationTarget* target_by_id(DesktopSystem& system, std::string_view id);

// What a person may type for a target in the tools: its id or its display name, in any case, with
// spaces, hyphens and underscores alike ("LibreOffice Impress", "libreoffice-impress", "FIREFOX").
// "automatic" is not a target: see resolve_automatic_target().
const PresentationTarget* target_by_word(Platform platform, std::string_view word);
const PresentationTarget* target_by_word(DesktopSystem& system, std::string_view word);

using protocol::kAutomaticId;

// "Automatic" resolved from a listing, as the control page resolves it: the front-most running
// app of the listing, else the last target a command succeeded on while it still runs, else the
// only running app; several running and none in front is ambiguous; none running falls back to
// the focused window.
// Why a listing offers the focused window alone (a desktop that shows Cuevane no app windows).
inline constexpr std::string_view kAppsNotListed =
    "Presentation apps are not listed because this desktop does not let Cuevane see or switch app windows; the keys "
    "go to the window you focus.";
struct AutomaticChoice {
  enum class Status { kReady, kAmbiguous, kFallback };
  Status status = Status::kFallback;
  std::string target_id;  // empty when ambiguous
  std::string display_name;
  std::string detail;  // the page's words for the choice
};
AutomaticChoice resolve_automatic_target(const nlohmann::json& listing,
                                         const std::optional<std::string>& last_successful_target_id);

// The listing: one record per catalogue entry, in order. The focused window is always running and
// front-most; an app is front-most only when its bundle id equals `frontmost_bundle_id` exactly.
nlohmann::json list_presentation_targets_value(std::span<const PresentationTarget> catalogue,
                                               const std::vector<std::string>& running_bundle_ids,
                                               const std::optional<std::string>& frontmost_bundle_id);

}  // namespace cuevane::dispatch
