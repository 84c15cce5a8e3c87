// Web presentation providers recognised by URL, and the Google Slides URL rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cuevane::dispatch {

struct BrowserPresentationProvider {
  std::string_view id;
  std::string_view display_name;
  friend bool operator==(const BrowserPresentationProvider& a, const BrowserPresentationProvider& b) {
    return a.id == b.id;
  }
};

inline constexpr std::string_view kGoogleSlidesProviderId = "google_slides";

// The provider whose host and path rules the URL meets, or none (scheme must be lower-case http(s)).
std::optional<BrowserPresentationProvider> browser_presentation_provider(std::string_view url);

// The provider a browser window's title names, where the URL cannot be read: the title's parts
// after the first (the page's own name), as split at " - ", " – ", " — ", " | " or " · ", name the
// site ("Q3 plan - Google Slides - Chromium"). None when no part names a provider.
std::optional<BrowserPresentationProvider> browser_presentation_provider_from_title(std::string_view title);

// Whether the provider's page is in its present/view mode, judged on the whole URL.
bool browser_presentation_is_presenting(std::string_view url, const BrowserPresentationProvider& provider);

// Google Slides document URLs (case-sensitive prefix test).
bool is_google_slides_url(std::string_view url);
bool is_google_slides_present_url(std::string_view url);  // a Google Slides URL in present form
std::optional<std::string> google_slides_slide_id(std::string_view url);

// The present form of an edit URL (first "/edit" becomes "/present"); a present URL unchanged; else none.
std::optional<std::string> google_slides_present_url(std::string_view url);
// The edit form of a present URL; none for any other URL.
std::optional<std::string> google_slides_edit_url(std::string_view url);

}  // namespace cuevane::dispatch
