// The presentation targets every part names the same way: ids, the names people see, their kind,
// the app's bundle id, and which platform's listing offers each. The page holds a copy of this
// table (page/js/targets.js); a test compares the two.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace cuevane::protocol {

inline constexpr std::string_view kAutomaticId = "automatic";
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

struct Target {
  std::string_view id;
  std::string_view display_name;
  std::string_view type;
  std::optional<std::string_view> bundle_id;
  // Whether the host's listing offers it there. Automatic is the page's choice, listed nowhere;
  // the Apple and Microsoft programs and Safari cannot run on Linux.
  bool listed_on_macos = false;
  bool listed_on_linux = false;
};

// In the page's order, which is also each platform's listing order.
inline constexpr std::array<Target, 10> kTargets{{
    {kAutomaticId, "Automatic", "automatic", std::nullopt, false, false},
    {kFocusedWindowId, "Focused window", "focused-window", std::nullopt, true, true},
    {kPowerPointId, "Microsoft PowerPoint", "native-presentation-app", kPowerPointBundleId, true, false},
    {kKeynoteId, "Apple Keynote", "native-presentation-app", kKeynoteBundleId, true, false},
    {kChromeId, "Google Chrome", "browser", kChromeBundleId, true, true},
    {kSafariId, "Safari", "browser", kSafariBundleId, true, false},
    {kFirefoxId, "Firefox", "browser", kFirefoxBundleId, true, true},
    {kImpressId, "LibreOffice Impress", "native-presentation-app", kImpressBundleId, false, true},
    {kEvinceId, "Evince", "native-presentation-app", kEvinceBundleId, false, true},
    {kOkularId, "Okular", "native-presentation-app", kOkularBundleId, false, true},
}};

}  // namespace cuevane::protocol
