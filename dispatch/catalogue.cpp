#include "dispatch/catalogue.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace cuevane::dispatch {
namespace {

struct CommandInfo {
  std::string_view token;
  std::string_view label;
  std::optional<std::uint16_t> key_code;  // none: the command has no key of its own
};

constexpr std::array<CommandInfo, 6> kCommands{{
    {kStartPresentation, "START PRESENTATION", std::nullopt},
    {kNextSlide, "NEXT SLIDE", kKeyRightArrow},
    {kPreviousSlide, "PREVIOUS SLIDE", kKeyLeftArrow},
    {kEndPresentation, "END PRESENTATION", kKeyEscape},
    {kToggleBlackScreen, "TOGGLE BLACK SCREEN", kKeyB},
    {kPing, "PING", std::nullopt},
}};

constexpr std::array<PresentationTarget, 6> kMacTargets{{
    {kFocusedWindowId, "Focused window", "focused-window", std::nullopt},
    {kPowerPointId, "Microsoft PowerPoint", "native-presentation-app", kPowerPointBundleId},
    {kKeynoteId, "Apple Keynote", "native-presentation-app", kKeynoteBundleId},
    {kChromeId, "Google Chrome", "browser", kChromeBundleId},
    {kSafariId, "Safari", "browser", kSafariBundleId},
    {kFirefoxId, "Firefox", "browser", kFirefoxBundleId},
}};

constexpr std::array<PresentationTarget, 6> kLinuxTargets{{
    {kFocusedWindowId, "Focused window", "focused-window", std::nullopt},
    {kChromeId, "Google Chrome", "browser", kChromeBundleId},
    {kFirefoxId, "Firefox", "browser", kFirefoxBundleId},
    {kImpressId, "LibreOffice Impress", "native-presentation-app", kImpressBundleId},
    {kEvinceId, "Evince", "native-presentation-app", kEvinceBundleId},
    {kOkularId, "Okular", "native-presentation-app", kOkularBundleId},
}};

const CommandInfo* command_info(std::string_view command) {
  auto it =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandInfo& info) { return info.token == command; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace

std::string_view command_label(std::string_view command) {
  const CommandInfo* info = command_info(command);
  return info ? info->label : "COMMAND";
}

std::optional<std::uint16_t> slide_command_key_code(std::string_view command) {
  if (command == kStartPresentation) return std::nullopt;  // its key depends on the target
  const CommandInfo* info = command_info(command);
  return info ? info->key_code : std::nullopt;
}

std::span<const PresentationTarget> presentation_targets(Platform platform) {
  if (platform == Platform::kLinux) return kLinuxTargets;
  return kMacTargets;
}

const PresentationTarget* target_by_id(Platform platform, std::string_view id) {
  std::span<const PresentationTarget> targets = presentation_targets(platform);
  auto it =
      std::find_if(targets.begin(), targets.end(), [&](const PresentationTarget& target) { return target.id == id; });
  return it == targets.end() ? nullptr : &*it;
}

namespace {

std::string word_key(std::string_view word) {
  std::string key;
  for (char c : word) {
    if (c == ' ' || c == '-' || c == '_') {
      key += '_';
    } else {
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return key;
}

}  // namespace

const PresentationTarget* target_by_word(Platform platform, std::string_view word) {
  const std::string key = word_key(word);
  for (const PresentationTarget& target : presentation_targets(platform)) {
    if (key == word_key(target.id) || key == word_key(target.display_name)) return &target;
  }
  return nullptr;
}

AutomaticChoice resolve_automatic_target(const nlohmann::json& listing,
                                         const std::optional<std::string>& last_successful_target_id) {
  std::vector<const nlohmann::json*> candidates;
  if (listing.is_array()) {
    for (const nlohmann::json& record : listing) {
      if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) continue;
      if (record["id"] == kFocusedWindowId || record.value("running", false) != true) continue;
      candidates.push_back(&record);
    }
  }
  auto pick = [](const nlohmann::json& record, std::string detail) {
    return AutomaticChoice{AutomaticChoice::Status::kReady, record["id"].get<std::string>(),
                           record.value("displayName", record["id"].get<std::string>()), std::move(detail)};
  };
  for (const nlohmann::json* record : candidates) {
    if (record->value("frontmost", false) == true) return pick(*record, "Using the active supported app.");
  }
  if (last_successful_target_id && *last_successful_target_id != kAutomaticId &&
      *last_successful_target_id != kFocusedWindowId) {
    for (const nlohmann::json* record : candidates) {
      if ((*record)["id"] == *last_successful_target_id) return pick(*record, "Using the last successful target.");
    }
  }
  if (candidates.size() == 1) return pick(*candidates.front(), "Only one supported app is running.");
  if (candidates.size() > 1) {
    return {AutomaticChoice::Status::kAmbiguous, "", "",
            "Choose a specific presentation target or focus the slideshow window."};
  }
  return {AutomaticChoice::Status::kFallback, std::string(kFocusedWindowId), "Focused window",
          "No supported presentation app is running."};
}

nlohmann::json list_presentation_targets_value(std::span<const PresentationTarget> catalogue,
                                               const std::vector<std::string>& running_bundle_ids,
                                               const std::optional<std::string>& frontmost_bundle_id) {
  nlohmann::json records = nlohmann::json::array();
  for (const PresentationTarget& target : catalogue) {
    nlohmann::json record;
    record["id"] = std::string(target.id);
    record["displayName"] = std::string(target.display_name);
    record["type"] = std::string(target.type);
    if (!target.bundle_id) {
      record["bundleId"] = nullptr;
      record["running"] = true;
      record["frontmost"] = true;
    } else {
      const std::string bundle_id(*target.bundle_id);
      record["bundleId"] = bundle_id;
      record["running"] =
          std::find(running_bundle_ids.begin(), running_bundle_ids.end(), bundle_id) != running_bundle_ids.end();
      record["frontmost"] = frontmost_bundle_id.has_value() && *frontmost_bundle_id == bundle_id;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace cuevane::dispatch
