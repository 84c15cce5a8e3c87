#include "dispatch/linux_desktop/app_identity.h"

#include <gtest/gtest.h>

namespace cuevane::dispatch::linux_desktop {
namespace {

struct IdentityCase {
  WindowFacts facts;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
};

TEST(AppIdentity, MapsWindowsToTheCatalogueAppsTheyStandFor) {
  const IdentityCase cases[] = {
      {{"chromium", "Chromium", "chromium", "Deck - Chromium"}, "com.google.Chrome", "Chromium"},
      {{"google-chrome", "Google-chrome", "chrome", "x"}, "com.google.Chrome", "Google Chrome"},
      {{"chromium-browser", "Chromium-browser", "chromium-browse", "x"}, "com.google.Chrome", "Chromium"},
      {{"other", "Other", "chromium-browse", ""}, "com.google.Chrome", "Chromium"},
      // Firefox ESR 115+ puts the program in the class and "Navigator" in the instance.
      {{"Navigator", "firefox-esr", "firefox-esr", "x"}, "org.mozilla.firefox", "Firefox ESR"},
      {{"Navigator", "Firefox-esr", "", ""}, "org.mozilla.firefox", "Firefox ESR"},
      {{"Navigator", "firefox", "firefox", ""}, "org.mozilla.firefox", "Firefox"},
      // A browser started with --class=Other is still found by its process.
      {{"other", "Other", "chromium", ""}, "com.google.Chrome", "Chromium"},
      // The host reads as "Cuevane" by WM_CLASS, by its truncated process name, or by its title.
      {{"cuevane-desktop-app", "Cuevane-desktop-app", "", ""}, std::nullopt, "Cuevane"},
      {{"org.cuevane.Cuevane", "org.cuevane.Cuevane", "cuevane-desktop", "Cuevane"}, std::nullopt, "Cuevane"},
      {{"", "", "cuevane-desktop", ""}, std::nullopt, "Cuevane"},
      {{"main", "Main", "unknown", "Cuevane"}, std::nullopt, "Cuevane"},
      // Unknown apps are named by their class; they have no bundle id.
      {{"xterm", "XTerm", "xterm", "bash"}, std::nullopt, "XTerm"},
      // One office process shows every LibreOffice program: Impress is told apart by window class
      // alone, and its slide show (full screen, classed by the suite's version) counts as Impress.
      {{"libreoffice", "libreoffice-impress", "soffice.bin", "deck.odp - LibreOffice Impress"},
       "org.libreoffice.LibreOffice.impress",
       "LibreOffice Impress"},
      {{"libreoffice", "LibreOffice 7.4", "soffice.bin", "Presenting: deck", true},
       "org.libreoffice.LibreOffice.impress",
       "LibreOffice Impress"},
      {{"libreoffice", "LibreOffice 7.4", "soffice.bin", "Presenting: deck", false}, std::nullopt, "LibreOffice"},
      {{"libreoffice", "libreoffice-writer", "soffice.bin", "notes.odt - LibreOffice Writer"},
       std::nullopt,
       "LibreOffice"},
      {{"", "", "soffice.bin", "Impress"}, std::nullopt, "LibreOffice"},
      // The PDF viewers, in a window or presenting full screen.
      {{"evince", "Evince", "evince", "talk.pdf"}, "org.gnome.Evince", "Evince"},
      {{"evince", "Evince", "evince", "talk.pdf", true}, "org.gnome.Evince", "Evince"},
      {{"okular", "okular", "okular", "talk.pdf"}, "org.kde.okular", "Okular"},
      {{"okular", "okular", "okular", "", true}, "org.kde.okular", "Okular"},
      // A full-screen window of some other program is no slide show of ours.
      {{"mpv", "mpv", "mpv", "film", true}, std::nullopt, "mpv"},
      {{"", "", "", ""}, std::nullopt, std::nullopt},
      // Near misses stay unknown: a title that merely mentions the product, a similar class.
      {{"gedit", "Gedit", "gedit", "Cuevane notes"}, std::nullopt, "Gedit"},
      {{"chromium-beta", "Chromium-beta", "chromium-beta", ""}, std::nullopt, "Chromium-beta"},
      // Wayland windows: the app id stands as the class, there is no instance. Debian's programs
      // use their X11 class as app id; newer GNOME and KDE builds use their desktop id. A Chromium
      // app window's id names its page, so its process tells what it is.
      {{"", "firefox-esr", "firefox-esr", "Mozilla Firefox"}, "org.mozilla.firefox", "Firefox ESR"},
      {{"", "evince", "evince", "talk.pdf"}, "org.gnome.Evince", "Evince"},
      {{"", "org.gnome.Evince", "evince", "talk.pdf"}, "org.gnome.Evince", "Evince"},
      {{"", "org.kde.okular", "okular", "talk.pdf"}, "org.kde.okular", "Okular"},
      {{"", "chrome-__tmp_deck.html-Default", "chromium", "Deck"}, "com.google.Chrome", "Chromium"},
      {{"", "org.cuevane.Cuevane", "cuevane-desktop", "Cuevane"}, std::nullopt, "Cuevane"},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.facts.wm_instance + "/" + c.facts.wm_class + "/" + c.facts.process_name + "/" + c.facts.title);
    AppIdentity identity = identify_app(c.facts);
    EXPECT_EQ(identity.bundle_id, c.bundle_id);
    EXPECT_EQ(identity.name, c.name);
    if (c.bundle_id) {
      EXPECT_TRUE(window_matches_bundle_id(c.facts, *c.bundle_id));
    }
    // The backend reads the process name only when it may matter; where it does not, the answer
    // must be the same without it.
    WindowFacts without_process = c.facts;
    without_process.process_name.clear();
    if (!needs_process_name(without_process)) {
      EXPECT_EQ(identify_app(without_process).bundle_id, c.bundle_id);
      EXPECT_EQ(identify_app(without_process).name, c.name);
    }
  }
}

TEST(AppIdentity, TheProcessNameIsNeededOnlyWhereTheClassNamesNoKnownProgramOrTheWindowIsFullScreen) {
  const std::pair<WindowFacts, bool> cases[] = {
      {{"chromium", "Chromium", "", ""}, false},
      {{"Navigator", "firefox-esr", "", ""}, false},
      {{"libreoffice", "libreoffice-impress", "", ""}, false},
      {{"org.cuevane.Cuevane", "org.cuevane.Cuevane", "", ""}, false},
      {{"other", "Other", "", ""}, true},  // a browser started with --class
      {{"", "", "", ""}, true},
      {{"libreoffice", "LibreOffice 7.4", "", "Presenting: deck", true}, true},
      {{"evince", "Evince", "", "talk.pdf", true}, true},
  };
  for (const auto& [facts, needed] : cases) {
    EXPECT_EQ(needs_process_name(facts), needed) << facts.wm_instance << "/" << facts.wm_class;
  }
}

TEST(AppIdentity, BundleIdMatchIsExactAndNeverForAppsWithoutOne) {
  const WindowFacts chromium{"chromium", "Chromium", "chromium", ""};
  EXPECT_TRUE(window_matches_bundle_id(chromium, "com.google.Chrome"));
  EXPECT_FALSE(window_matches_bundle_id(chromium, "com.google.chrome"));
  EXPECT_FALSE(window_matches_bundle_id(chromium, "org.mozilla.firefox"));
  EXPECT_FALSE(window_matches_bundle_id(chromium, ""));
  const WindowFacts host{"cuevane-desktop-app", "Cuevane-desktop-app", "", "Cuevane"};
  EXPECT_FALSE(window_matches_bundle_id(host, ""));
  const WindowFacts writer{"libreoffice", "libreoffice-writer", "soffice.bin", "notes.odt"};
  EXPECT_FALSE(window_matches_bundle_id(writer, "org.libreoffice.LibreOffice.impress"));
  for (const char* absent : {"com.apple.Safari", "com.apple.iWork.Keynote", "com.microsoft.Powerpoint"}) {
    EXPECT_FALSE(window_matches_bundle_id({"safari", "Safari", "safari", "Safari"}, absent));
  }
}

}  // namespace
}  // namespace cuevane::dispatch::linux_desktop
