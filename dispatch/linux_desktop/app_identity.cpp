#include "dispatch/linux_desktop/app_identity.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace cuevane::dispatch::linux_desktop {
namespace {

// One Linux program that stands in for an app of the catalogue (or for the host itself).
// WM_CLASS is compared case-insensitively with both halves, since programs disagree on which
// half carries the program name (Firefox: "Navigator" / "firefox-esr"; Chromium: "chromium" /
// "Chromium"). The process name catches windows whose WM_CLASS was changed (e.g. --class).
struct LinuxApp {
  std::string_view bundle_id;  // empty: no bundle id the engine would ask for
  std::string_view name;
  std::string_view wm_class;
  std::string_view process_name;
};

constexpr std::array<LinuxApp, 14> kLinuxApps{{
    {"com.google.Chrome", "Google Chrome", "google-chrome", "chrome"},
    {"com.google.Chrome", "Chromium", "chromium", "chromium"},
    // Older Debian and Ubuntu packages; comm keeps the name's first 15 bytes.
    {"com.google.Chrome", "Chromium", "chromium-browser", "chromium-browse"},
    {"org.mozilla.firefox", "Firefox ESR", "firefox-esr", "firefox-esr"},
    {"org.mozilla.firefox", "Firefox", "firefox", "firefox"},
    // Every LibreOffice program runs in one soffice.bin process; only the window class tells an
    // Impress document from a Writer one, so Impress has no process name here.
    {"org.libreoffice.LibreOffice.impress", "LibreOffice Impress", "libreoffice-impress", ""},
    {"org.gnome.Evince", "Evince", "evince", "evince"},
    {"org.kde.okular", "Okular", "okular", "okular"},
    // The host: WM_CLASS is its application id (older builds: the executable name); comm holds
    // the executable name's first 15 bytes.
    {"", kHostAppName, "org.cuevane.Cuevane", ""},
    {"", kHostAppName, "cuevane-desktop-app", "cuevane-desktop"},
    {"", kHostAppName, "cuevane", "cuevane"},
    {"", "LibreOffice", "libreoffice", "soffice.bin"},
    // Wayland app ids that differ from the X11 classes above (newer GNOME and KDE builds use the
    // program's desktop id).
    {"org.gnome.Evince", "Evince", "org.gnome.Evince", ""},
    {"org.kde.okular", "Okular", "org.kde.okular", ""},
}};
constexpr std::size_t kImpressRow = 5;
constexpr std::size_t kHostRow = 10;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// LibreOffice's running slide show: a full-screen window of the office process whose class names
// the suite's version ("LibreOffice 7.4") rather than a module. Only Impress presents full screen.
bool is_libreoffice_show(const WindowFacts& facts) {
  const bool office = equals_ignoring_case(facts.wm_instance, "libreoffice") ||
                      equals_ignoring_case(facts.wm_instance, "soffice") || facts.process_name == "soffice.bin";
  return office && facts.fullscreen;
}

const LinuxApp* find_app(const WindowFacts& facts) {
  if (is_libreoffice_show(facts)) return &kLinuxApps[kImpressRow];
  // WM_CLASS first: it names the program the user sees even when it runs under a wrapper. The
  // class half wins over the instance half: LibreOffice names every window's instance "libreoffice".
  for (const LinuxApp& app : kLinuxApps) {
    if (equals_ignoring_case(facts.wm_class, app.wm_class)) return &app;
  }
  for (const LinuxApp& app : kLinuxApps) {
    if (equals_ignoring_case(facts.wm_instance, app.wm_class)) return &app;
  }
  for (const LinuxApp& app : kLinuxApps) {
    if (!app.process_name.empty() && facts.process_name == app.process_name) return &app;
  }
  // The host's main window is titled with the product name; nothing else is titled exactly so.
  if (facts.title == kHostAppName) return &kLinuxApps[kHostRow];
  return nullptr;
}

}  // namespace

bool needs_process_name(const WindowFacts& facts) {
  if (facts.fullscreen) return true;
  return std::none_of(kLinuxApps.begin(), kLinuxApps.end(), [&](const LinuxApp& app) {
    return equals_ignoring_case(facts.wm_class, app.wm_class) || equals_ignoring_case(facts.wm_instance, app.wm_class);
  });
}

AppIdentity identify_app(const WindowFacts& facts) {
  if (const LinuxApp* app = find_app(facts)) {
    AppIdentity identity;
    if (!app->bundle_id.empty()) identity.bundle_id = std::string(app->bundle_id);
    identity.name = std::string(app->name);
    return identity;
  }
  // Unknown programs: the WM_CLASS class is what desktops show as the application name.
  for (const std::string* candidate : {&facts.wm_class, &facts.wm_instance, &facts.process_name}) {
    if (!candidate->empty()) return {std::nullopt, *candidate};
  }
  return {};
}

bool window_matches_bundle_id(const WindowFacts& facts, std::string_view bundle_id) {
  const LinuxApp* app = find_app(facts);
  return app != nullptr && !app->bundle_id.empty() && app->bundle_id == bundle_id;
}

}  // namespace cuevane::dispatch::linux_desktop
