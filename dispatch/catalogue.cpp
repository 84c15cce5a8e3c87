/*
 * Holds the lookup tables behind the command and target vocabulary and turns a desktop's state
 * into a listing and an automatic choice. The per-platform target arrays are built at compile time
 * from the shared catalogue, and the lookups by id and by word search a span over them, so a
 * returned pointer stays valid for the whole process. The overloads taking a DesktopSystem first
 * narrow that span to what the desktop can drive. The JSON listing built at the end has the shape
 * that the automatic choice reads.
 */
#include "dispatch/catalogue.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace cuevane::dispatch {
namespace {

// The commands that stand for one key. A start has none of its own (its key depends on the
// target), nor has PING.
struct CommandKey {
  std::string_view token;
  std::uint16_t key_code;
};

constexpr std::array<CommandKey, 4> kCommandKeys{{
    {kNextSlide, kKeyRightArrow},
    {kPreviousSlide, kKeyLeftArrow},
    {kEndPresentation, kKeyEscape},
    {kToggleBlackScreen, kKeyB},
}};

// Evaluated at compile time to size the array below. It applies the same test as the copy loop, so
// that loop fills the array exactly and leaves no blank entry at the end.
constexpr std::size_t listed_count(bool PresentationTarget::*listed) {
  std::size_t count = 0;
  for (const PresentationTarget& target : protocol::kTargets) count += target.*listed ? 1 : 0;
  return count;
}

// One platform's listing: the shared catalogue's entries it offers, in the catalogue's order.
template <bool PresentationTarget::*Listed>
constexpr auto listed_targets() {
  std::array<PresentationTarget, listed_count(Listed)> targets{};
  std::size_t next = 0;
  for (const PresentationTarget& target : protocol::kTargets) {
    if (target.*Listed) targets[next++] = target;
  }
  return targets;
}

constexpr auto kMacTargets = listed_targets<&PresentationTarget::listed_on_macos>();
constexpr auto kLinuxTargets = listed_targets<&PresentationTarget::listed_on_linux>();

}  // namespace

std::string_view command_label(std::string_view command) {
  const protocol::Command* known = protocol::command_by_token(command);
  return known ? known->label : "COMMAND";
}

std::optional<std::uint16_t> slide_command_key_code(std::string_view command) {
  auto it = std::find_if(kCommandKeys.begin(), kCommandKeys.end(),
                         [&](const CommandKey& entry) { return entry.token == command; });
  if (it == kCommandKeys.end()) return std::nullopt;
  return it->key_code;
}

std::span<const PresentationTarget> presentation_targets(Platform platform) {
  // Both arrays have static storage, so the span outlives the call. Any platform other than Linux
  // gets the macOS listing.
  if (platform == Platform::kLinux) return kLinuxTargets;
  return kMacTargets;
}

std::span<const PresentationTarget> presentation_targets(DesktopSystem& system) {
  std::span<const PresentationTarget> targets = presentation_targets(system.platform());
  if (system.sees_app_windows()) return targets;
  // Relies on the focused window being first in the catalogue and offered on each platform;
  // reordering the catalogue would leave a different target here.
  return targets.first(1);  // every listing starts with the focused window
}

namespace {

const PresentationTarget* find_by_id(std::span<const PresentationTarget> targets, std::string_view id) {
  auto it =
      std::find_if(targets.begin(), targets.end(), [&](const PresentationTarget& target) { return target.id == id; });
  return it == targets.end() ? nullptr : &*it;
}

}  // namespace

const PresentationTarget* target_by_id(Platform platform, std::string_view id) {
  return find_by_id(presentation_targets(platform), id);
}

const PresentationTarget* target_by_id(DesktopSystem& system, std::string_view id) {
  return find_by_id(presentation_targets(system), id);
}

namespace {

// Maps character for character, so runs of separators are not merged: "LibreOffice-Impress"
// becomes "libreoffice_impress", but two spaces become two underscores and then match nothing.
std::string word_key(std::string_view word) {
  std::string key;
  for (char c : word) {
    if (c == ' ' || c == '-' || c == '_') {
      key += '_';
    } else {
      // The cast matters because std::tolower is undefined for negative values, which a plain char
      // can hold for non-ASCII bytes.
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return key;
}

const PresentationTarget* find_by_word(std::span<const PresentationTarget> targets, std::string_view word) {
  const std::string key = word_key(word);
  for (const PresentationTarget& target : targets) {
    // Both sides go through the same folding, so ids and display names may themselves contain
    // capitals or spaces. The first entry in listing order wins.
    if (key == word_key(target.id) || key == word_key(target.display_name)) return &target;
  }
  return nullptr;
}

}  // namespace

const PresentationTarget* target_by_word(Platform platform, std::string_view word) {
  return find_by_word(presentation_targets(platform), word);
}

const PresentationTarget* target_by_word(DesktopSystem& system, std::string_view word) {
  return find_by_word(presentation_targets(system), word);
}

// Gathers the running apps first, then tries the rules in order of confidence. The candidates
// point into the listing, so it must stay unchanged until the chosen record has been copied out.
AutomaticChoice resolve_automatic_target(const nlohmann::json& listing,
                                         const std::optional<std::string>& last_successful_target_id) {
  std::vector<const nlohmann::json*> candidates;
  bool focused_listed = false;
  bool apps_listed = false;
  if (listing.is_array()) {
    for (const nlohmann::json& record : listing) {
      if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) continue;
      // The focused window is listed as running and front-most at all times, so as a candidate it
      // would win the first rule every time. It is only noted here and serves as the fallback.
      if (record["id"] == kFocusedWindowId) {
        focused_listed = true;
        continue;
      }
      // Set before the running test, so that a listing whose apps are all closed is told apart
      // from one that offers no apps.
      apps_listed = true;
      if (record.value("running", false) != true) continue;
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
  // The last target counts only if it is among the candidates; one that has quit since is passed
  // over and the next rule decides.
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
  // Also reached with an empty listing or one that is not an array; neither flag is set then, so
  // the detail says that no supported app is running.
  return {AutomaticChoice::Status::kFallback, std::string(kFocusedWindowId), "Focused window",
          std::string(focused_listed && !apps_listed ? kAppsNotListed : "No supported presentation app is running.")};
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
      // A null keeps the bundleId key present, so all records have the same fields.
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
