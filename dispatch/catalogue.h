// The vocabulary shared with the control page: the six command tokens with their labels and keys,
// and the fixed catalogue of presentation targets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

inline constexpr std::string_view kStartPresentation = "START_PRESENTATION";
inline constexpr std::string_view kNextSlide = "NEXT_SLIDE";
inline constexpr std::string_view kPreviousSlide = "PREVIOUS_SLIDE";
inline constexpr std::string_view kEndPresentation = "END_PRESENTATION";
inline constexpr std::string_view kToggleBlackScreen = "TOGGLE_BLACK_SCREEN";
inline constexpr std::string_view kPing = "PING";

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

struct PresentationTarget {
  std::string_view id;
  std::string_view display_name;
  std::string_view type;
  std::optional<std::string_view> bundle_id;
};

inline constexpr std::string_view kFocusedWindowId = "focused_window";
inline constexpr std::string_view kPowerPointId = "powerpoint";
inline constexpr std::string_view kKeynoteId = "keynote";
inline constexpr std::string_view kChromeId = "chrome";
inline constexpr std::string_view kSafariId = "safari";
inline constexpr std::string_view kFirefoxId = "firefox";
inline constexpr std::string_view kImpressId = "impress";
inline constexpr std::string_view kEvinceId = "evince";
inline constexpr std::string_view kOkularId = "okular";

inline constexpr std::string_view kKeynoteBundleId = "com.apple.iWork.Keynote";
inline constexpr std::string_view kPowerPointBundleId = "com.microsoft.Powerpoint";
inline constexpr std::string_view kChromeBundleId = "com.google.Chrome";
inline constexpr std::string_view kSafariBundleId = "com.apple.Safari";
inline constexpr std::string_view kFirefoxBundleId = "org.mozilla.firefox";
// Linux programs have no bundle ids; these reverse-domain names (their desktop ids) stand in.
inline constexpr std::string_view kImpressBundleId = "org.libreoffice.LibreOffice.impress";
inline constexpr std::string_view kEvinceBundleId = "org.gnome.Evince";
inline constexpr std::string_view kOkularBundleId = "org.kde.okular";

// The targets a platform can drive, in listing order; lives for the whole process. macOS: the
// focused window, PowerPoint, Keynote, Chrome, Safari, Firefox. Linux: the focused window, Chrome
// (or Chromium), Firefox, LibreOffice Impress, Evince, Okular; the Apple and Microsoft programs
// and Safari cannot run there, so they are never offered.
std::span<const PresentationTarget> presentation_targets(Platform platform);

// Exact, case-sensitive lookup among the platform's targets: "Chrome", " chrome", "automatic", or
// "keynote" on Linux give none.
const PresentationTarget* target_by_id(Platform platform, std::string_view id);

// What a person may type for a target in the tools: its id or its display name, in any case, with
// spaces, hyphens and underscores alike ("LibreOffice Impress", "libreoffice-impress", "FIREFOX").
// "automatic" is not a target: see resolve_automatic_target().
const PresentationTarget* target_by_word(Platform platform, std::string_view word);

inline constexpr std::string_view kAutomaticId = "automatic";

// "Automatic" resolved from a listing, as the control page resolves it: the front-most running
// app of the listing, else the last target a command succeeded on while it still runs, else the
// only running app; several running and none in front is ambiguous; none running falls back to
// the focused window.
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
