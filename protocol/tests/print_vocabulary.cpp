// Prints the shared vocabulary as one JSON object, for the test that holds the page's copies
// against it.
#include <iostream>

#include <nlohmann/json.hpp>

#include "protocol/commands.h"
#include "protocol/error_codes.h"
#include "protocol/messages.h"
#include "protocol/relay.h"
#include "protocol/targets.h"

int main() {
  using nlohmann::ordered_json;
  using namespace cuevane::protocol;
  // ordered_json keeps members in the order they are added, so the output follows the order of the
  // statements below.
  ordered_json vocabulary;
  ordered_json commands = ordered_json::array();
  for (const Command& command : kCommands) commands.push_back(command.token);
  vocabulary["commands"] = commands;
  ordered_json targets = ordered_json::array();
  // Goes out in kTargets order. The two listed_on flags are not printed, so a reader of this
  // output cannot compare them.
  for (const Target& target : kTargets) {
    ordered_json entry;
    entry["id"] = target.id;
    entry["displayName"] = target.display_name;
    entry["type"] = target.type;
    // Both branches are wrapped so that the conditional has one type. A target without a bundle
    // id, such as Automatic, prints null instead of losing the member.
    entry["bundleId"] = target.bundle_id ? ordered_json(*target.bundle_id) : ordered_json(nullptr);
    targets.push_back(entry);
  }
  vocabulary["targets"] = targets;
  // A braced list of plain strings becomes a JSON array.
  vocabulary["commandOutcomes"] = {kExecuted, kFailed};
  vocabulary["transports"] = {kDirectBluetooth, kRelay};
  vocabulary["connectionModes"] = {kDirectBluetooth, kRelay, kStoppedMode};
  vocabulary["hubMessages"] = hub_message::kAll;
  vocabulary["pageMessages"] = page_message::kAll;
  vocabulary["hostWrittenMessages"] = page_message::kWrittenByHost;
  vocabulary["bleStatuses"] = ble_status::kAll;
  vocabulary["relayStatuses"] = relay_status::kAll;
  vocabulary["watchStatuses"] = watch_status::kAll;
  vocabulary["inputStates"] = input_state::kAll;
  vocabulary["helperBleStates"] = helper_ble_state::kAll;
  vocabulary["helperShutdownMessage"] = helper_ble_state::kShutdownMessage;
  vocabulary["shutdownLine"] = kShutdownLine;
  ordered_json codes = ordered_json::array();
  for (const cuevane::ErrorCode& code : kAllErrorCodes) codes.push_back(code.name);
  vocabulary["errorCodes"] = codes;
  namespace relay = cuevane::relay;
  // Each inner list here is a pair that starts with a string, so the library builds an object with
  // those strings as keys, not an array of arrays as the braces might suggest.
  vocabulary["relayPaths"] = {{"pair", relay::kPairPath},
                              {"command", relay::kCommandPath},
                              {"leave", relay::kLeavePath},
                              {"remote", relay::kRemotePath},
                              {"remoteCodeFragment", relay::kRemoteCodeFragment}};
  vocabulary["relayErrorCodes"] = relay::error_code::kAll;
  std::cout << vocabulary.dump(2) << '\n';
  return 0;
}
