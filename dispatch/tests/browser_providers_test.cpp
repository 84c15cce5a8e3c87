/*
 * Tables for string-only functions: recognising a presentation site from an address or a window
 * title, telling a presenting address from an editing one, reading the slide id, and switching a
 * Google Slides address between its two forms. No desktop is involved. An empty provider in a
 * table means that nothing may be recognised.
 */
#include "dispatch/browser_providers.h"

#include <gtest/gtest.h>

namespace cuevane::dispatch {
namespace {

// The presenting field is compared only when a provider was found, so in rows with an empty
// provider it asserts nothing.
struct ProviderCase {
  std::string url;
  std::string provider;  // empty: not recognised
  bool presenting = false;
};

TEST(BrowserPresentationProvider, HostAndPathRules) {
  const std::vector<ProviderCase> cases{
      {"https://docs.google.com/presentation/d/abc/edit", "google_slides", false},
      {"https://docs.google.com/presentation/d/abc/present", "google_slides", true},
      {"http://docs.google.com/presentation/d/abc/present?slide=id.p", "google_slides", true},
      {"https://docs.google.com/presentation/d/abc/present#slide=id.g1", "google_slides", true},
      {"https://DOCS.Google.com/presentation/d/abc/present", "google_slides", false},  // host ok, not a Slides URL
      {"HTTPS://docs.google.com/presentation/d/abc/edit", "", false},
      {"https://docs.google.com:443/presentation/d/abc/edit", "google_slides", false},
      {"https://docs.google.com/document/d/abc/edit", "", false},
      {"https://docs.google.com", "", false},
      {"https://www.canva.com/design/DAF/view?utm=1", "canva", true},
      {"https://canva.com/design/DAF/edit", "canva", false},
      {"https://www.canva.com/folder/DAF/view?x", "", false},
      {"https://pitch.com/v/deck-1", "pitch", true},
      {"https://www.pitch.com/app/presentation/abc", "pitch", false},
      {"https://prezi.com/view/abc", "prezi", true},
      {"https://prezi.com/p/abc", "prezi", false},
      {"https://gamma.app/docs/abc", "gamma", false},
      {"https://slides.com/someone/deck", "slides_com", false},
      {"https://www.beautiful.ai/player/abc", "beautiful_ai", true},
      {"https://beautiful.ai/deck/abc", "beautiful_ai", false},
      {"https://show.zoho.com/show/abc", "zoho_show", false},
      {"https://www.show.zoho.com/show/abc", "", false},
      {"https://view.genial.ly/abc", "genially", true},
      {"https://view.officeapps.live.com/op/view.aspx", "powerpoint_web", false},
      {"https://contoso.sharepoint.com/:p:/g/abc", "powerpoint_web", false},
      {"https://contoso.sharepoint.com/:w:/g/abc", "", false},
      {"https://sharepoint.com/:p:/g/abc", "", false},
      {"https://www.office.com/launch/powerpoint?auth=1", "powerpoint_web", false},
      {"https://example.com/presentation/", "", false},
      {"ftp://docs.google.com/presentation/d/abc", "", false},
  };
  for (const ProviderCase& c : cases) {
    auto provider = browser_presentation_provider(c.url);
    // A missing provider is turned into an empty string, so one comparison covers both recognised
    // and unrecognised rows.
    EXPECT_EQ(provider ? std::string(provider->id) : std::string(), c.provider) << c.url;
    if (provider) {
      // The check takes the provider already found, because each site marks presenting
      // differently: "/present" for Google Slides, "/view" for Canva, "/v/" for Pitch.
      EXPECT_EQ(browser_presentation_is_presenting(c.url, *provider), c.presenting) << c.url;
    }
  }
}

// Window titles name the site after the page's own name; the page's name alone names nothing.
TEST(BrowserPresentationProvider, ToldFromWindowTitles) {
  // The site's name has to be a whole segment after a separator (hyphen, en dash, em dash or bar),
  // with or without a browser name behind it. "Q3 plan - Google Slides - Chromium" matches; in "My
  // Google Slides notes - Chromium" the words sit inside a longer segment and do not.
  const std::pair<const char*, const char*> cases[] = {
      {"Q3 plan - Google Slides - Chromium", "google_slides"},
      {"Q3 plan - Google Slides \u2014 Mozilla Firefox", "google_slides"},
      {"Q3 plan - Google Slides", "google_slides"},
      {"Roadmap \u2013 Canva", "canva"},
      {"Launch | Pitch - Google Chrome", "pitch"},
      {"Deck.pptx - Microsoft PowerPoint Online - Chromium", "powerpoint_web"},
      {"Google Slides", ""},  // the page's name, not the site's
      {"My Google Slides notes - Chromium", ""},
      {"Deck slide 1 - Chromium", ""},
      {"", ""},
  };
  for (const auto& [title, provider] : cases) {
    auto told = browser_presentation_provider_from_title(title);
    EXPECT_EQ(told ? std::string(told->id) : std::string(), provider) << title;
  }
}

// The query is read before the fragment, so "?slide=id.g1#slide=id.g2" gives id.g1. The value ends
// at "&", is trimmed, and counts as absent when empty. An address outside Google Slides gives none
// even if it has the parameter.
TEST(GoogleSlidesSlideId, ParameterInQueryOrFragment) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://docs.google.com/presentation/d/abc/edit#slide=id.p", "id.p"},
      {"https://docs.google.com/presentation/d/abc/edit", std::nullopt},
      {"https://docs.google.com/presentation/d/abc/present?slide=id.g12&rm=minimal", "id.g12"},
      {"https://docs.google.com/presentation/d/abc/present?slide=id.g1#slide=id.g2", "id.g1"},
      {"https://docs.google.com/presentation/d/abc/edit#slide=", std::nullopt},
      {"https://docs.google.com/presentation/d/abc/edit#slide= id.g3 ", "id.g3"},
      {"https://example.com/presentation/x?slide=id.g1", std::nullopt},
  };
  for (const auto& [url, id] : cases) EXPECT_EQ(google_slides_slide_id(url), id) << url;
}

TEST(GoogleSlidesUrls, PresentAndEditForms) {
  const std::string base = "https://docs.google.com/presentation/d/abc";
  // Only the path word changes; the query or fragment is carried over, so the deck opens on the
  // same slide.
  EXPECT_EQ(google_slides_present_url(base + "/edit#slide=id.g1"), base + "/present#slide=id.g1");
  // An address that is already presenting comes back unchanged instead of as none.
  EXPECT_EQ(google_slides_present_url(base + "/present?slide=id.g1"), base + "/present?slide=id.g1");
  EXPECT_EQ(google_slides_present_url(base + "/view"), std::nullopt);
  EXPECT_EQ(google_slides_present_url("https://example.com/edit"), std::nullopt);

  // The way back is not a mirror image: an address already in edit form gives none, so a result
  // here means there was a presenting address to leave.
  EXPECT_EQ(google_slides_edit_url(base + "/present?slide=id.g1"), base + "/edit?slide=id.g1");
  EXPECT_EQ(google_slides_edit_url(base + "/present#slide=id.g1"), base + "/edit#slide=id.g1");
  EXPECT_EQ(google_slides_edit_url(base + "/present"), base + "/edit");
  EXPECT_EQ(google_slides_edit_url(base + "/edit"), std::nullopt);
}

}  // namespace
}  // namespace cuevane::dispatch
