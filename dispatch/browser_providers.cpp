#include "dispatch/browser_providers.h"

#include <array>
#include <initializer_list>

#include "dispatch/script_text.h"

namespace cuevane::dispatch {
namespace {

// Where each provider serves its decks. Hosts are lower case; the "www." form is added where allowed.
constexpr std::string_view kGoogleSlidesHost = "docs.google.com";
constexpr std::string_view kPowerPointViewerHost = "view.officeapps.live.com";
constexpr std::string_view kPowerPointSharingSuffix = ".sharepoint.com";
constexpr std::string_view kPowerPointLaunchHost = "www.office.com";

enum class HostRule { kExact, kExactOrWww, kSuffix };

struct ProviderRule {
  BrowserPresentationProvider provider;
  std::string_view host;
  HostRule host_rule;
  std::array<std::string_view, 2> path_prefixes;  // empty entries unused; all empty: any path
  std::string_view path_contains;                 // when set, the path must contain it instead
};

constexpr BrowserPresentationProvider kGoogleSlides{kGoogleSlidesProviderId, "Google Slides"};
constexpr BrowserPresentationProvider kCanva{"canva", "Canva"};
constexpr BrowserPresentationProvider kPitch{"pitch", "Pitch"};
constexpr BrowserPresentationProvider kPrezi{"prezi", "Prezi"};
constexpr BrowserPresentationProvider kGamma{"gamma", "Gamma"};
constexpr BrowserPresentationProvider kSlidesCom{"slides_com", "Slides.com"};
constexpr BrowserPresentationProvider kBeautifulAi{"beautiful_ai", "Beautiful.ai"};
constexpr BrowserPresentationProvider kZohoShow{"zoho_show", "Zoho Show"};
constexpr BrowserPresentationProvider kGenially{"genially", "Genially"};
constexpr BrowserPresentationProvider kPowerPointWeb{"powerpoint_web", "PowerPoint for the web"};

constexpr std::array<ProviderRule, 12> kProviderRules{{
    {kGoogleSlides, kGoogleSlidesHost, HostRule::kExact, {"/presentation/", ""}, ""},
    {kCanva, "canva.com", HostRule::kExactOrWww, {"/design/", ""}, ""},
    {kPitch, "pitch.com", HostRule::kExactOrWww, {"/v/", "/app/presentation/"}, ""},
    {kPrezi, "prezi.com", HostRule::kExactOrWww, {"/view/", "/p/"}, ""},
    {kGamma, "gamma.app", HostRule::kExactOrWww, {"/docs/", "/public/"}, ""},
    {kSlidesCom, "slides.com", HostRule::kExactOrWww, {"", ""}, ""},
    {kBeautifulAi, "beautiful.ai", HostRule::kExactOrWww, {"/player/", "/deck/"}, ""},
    {kZohoShow, "show.zoho.com", HostRule::kExact, {"/show/", ""}, ""},
    {kGenially, "view.genial.ly", HostRule::kExact, {"", ""}, ""},
    {kPowerPointWeb, kPowerPointViewerHost, HostRule::kExact, {"", ""}, ""},
    {kPowerPointWeb, kPowerPointSharingSuffix, HostRule::kSuffix, {"", ""}, "/:p:/"},
    {kPowerPointWeb, kPowerPointLaunchHost, HostRule::kExact, {"/launch/powerpoint", ""}, ""},
}};

// How each provider's pages name the site in their titles.
struct TitleName {
  BrowserPresentationProvider provider;
  std::string_view name;
};
constexpr std::array<TitleName, 13> kTitleNames{{
    {kGoogleSlides, "Google Slides"},
    {kCanva, "Canva"},
    {kPitch, "Pitch"},
    {kPrezi, "Prezi"},
    {kGamma, "Gamma"},
    {kSlidesCom, "Slides.com"},
    {kBeautifulAi, "Beautiful.ai"},
    {kZohoShow, "Zoho Show"},
    {kGenially, "Genially"},
    {kPowerPointWeb, "PowerPoint"},
    {kPowerPointWeb, "Microsoft PowerPoint"},
    {kPowerPointWeb, "PowerPoint Online"},
    {kPowerPointWeb, "Microsoft PowerPoint Online"},
}};

constexpr std::array<std::string_view, 5> kTitleSeparators{" - ", " \u2013 ", " \u2014 ", " | ", " \u00b7 "};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

bool host_matches(std::string_view host, const ProviderRule& rule) {
  switch (rule.host_rule) {
    case HostRule::kExact:
      return host == rule.host;
    case HostRule::kExactOrWww:
      return host == rule.host || (host.starts_with("www.") && host.substr(4) == rule.host);
    case HostRule::kSuffix:
      return host.ends_with(rule.host);
  }
  return false;
}

bool path_matches(std::string_view path, const ProviderRule& rule) {
  if (!rule.path_contains.empty()) return contains(path, rule.path_contains);
  bool any_prefix = false;
  for (std::string_view prefix : rule.path_prefixes) {
    if (prefix.empty()) continue;
    any_prefix = true;
    if (path.starts_with(prefix)) return true;
  }
  return !any_prefix;
}

std::optional<std::string_view> after_scheme(std::string_view url) {
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return std::nullopt;
}

bool ends_in_present_form(std::string_view url) {
  return url.ends_with("/present") || contains_any(url, {"/present?", "/present#"});
}

std::string replace_first(std::string_view text, size_t at, size_t length, std::string_view with) {
  std::string result(text.substr(0, at));
  result += with;
  result += text.substr(at + length);
  return result;
}

}  // namespace

std::optional<BrowserPresentationProvider> browser_presentation_provider(std::string_view url) {
  std::optional<std::string_view> rest = after_scheme(url);
  if (!rest) return std::nullopt;
  const size_t slash = rest->find('/');
  const std::string_view authority = rest->substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "/" : "/" + std::string(rest->substr(slash + 1));
  std::string host(authority.substr(0, authority.find(':')));
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const ProviderRule& rule : kProviderRules) {
    if (host_matches(host, rule) && path_matches(path, rule)) return rule.provider;
  }
  return std::nullopt;
}

std::optional<BrowserPresentationProvider> browser_presentation_provider_from_title(std::string_view title) {
  bool first = true;
  while (!title.empty()) {
    std::size_t cut = std::string_view::npos;
    std::size_t width = 0;
    for (std::string_view separator : kTitleSeparators) {
      const std::size_t at = title.find(separator);
      if (at < cut) {
        cut = at;
        width = separator.size();
      }
    }
    const std::string_view part = title.substr(0, cut);
    if (!first) {
      for (const TitleName& entry : kTitleNames) {
        if (part == entry.name) return entry.provider;
      }
    }
    first = false;
    if (cut == std::string_view::npos) break;
    title.remove_prefix(cut + width);
  }
  return std::nullopt;
}

bool browser_presentation_is_presenting(std::string_view url, const BrowserPresentationProvider& provider) {
  if (provider.id == kGoogleSlidesProviderId) return is_google_slides_present_url(url);
  if (provider.id == "canva") return contains_any(url, {"/view?", "/view/", "?mode=present"});
  if (provider.id == "pitch") return contains(url, "/v/");
  if (provider.id == "prezi") return contains(url, "/view/");
  if (provider.id == "beautiful_ai") return contains(url, "/player/");
  if (provider.id == "genially") return true;
  return false;
}

bool is_google_slides_url(std::string_view url) {
  std::optional<std::string_view> rest = after_scheme(url);
  return rest && rest->starts_with(kGoogleSlidesHost) &&
         rest->substr(kGoogleSlidesHost.size()).starts_with("/presentation/");
}

bool is_google_slides_present_url(std::string_view url) {
  return is_google_slides_url(url) && ends_in_present_form(url);
}

std::optional<std::string> google_slides_slide_id(std::string_view url) {
  if (!is_google_slides_url(url)) return std::nullopt;
  constexpr std::string_view kKey = "slide=";
  const size_t start = url.find(kKey);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view value = url.substr(start + kKey.size());
  value = value.substr(0, value.find(kKey));
  value = value.substr(0, value.find('#'));
  value = value.substr(0, value.find('&'));
  std::string id = trim_white_space(value);
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> google_slides_present_url(std::string_view url) {
  if (!is_google_slides_url(url)) return std::nullopt;
  if (size_t at = url.find("/edit"); at != std::string_view::npos) return replace_first(url, at, 5, "/present");
  if (ends_in_present_form(url)) return std::string(url);
  return std::nullopt;
}

std::optional<std::string> google_slides_edit_url(std::string_view url) {
  if (!is_google_slides_present_url(url)) return std::nullopt;
  if (size_t at = url.find("/present?"); at != std::string_view::npos) return replace_first(url, at, 9, "/edit?");
  if (size_t at = url.find("/present#"); at != std::string_view::npos) return replace_first(url, at, 9, "/edit#");
  return replace_first(url, url.size() - 8, 8, "/edit");
}

}  // namespace cuevane::dispatch
