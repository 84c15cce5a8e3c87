// The relay's parsing of what clients send: watch bodies, desktop messages, the relay's own
// messages as desktops read them, configuration files and client addresses. Whatever parses must
// also survive a round trip through its builder unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/relay.h"
#include "relay/admission.h"
#include "relay/config.h"

using namespace cuevane::relay;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void watch_body(const nlohmann::json& body) {
  if (auto c = parse_watch_command(body)) {
    check(valid_command_id(c->command_id) && command_allowed(c->protocol_version, c->command));
    auto again = parse_watch_command(nlohmann::json(command_to_json(*c)));
    check(again && again->command_id == c->command_id && again->command == c->command &&
          again->protocol_version == c->protocol_version);
  }
  if (auto code = parse_pairing_code(body))
    check(code->size() == 6 && code->find_first_not_of("0123456789") == std::string::npos);
}

void desktop_message(const nlohmann::json& message) {
  if (auto a = parse_acknowledgement(message)) {
    auto text = make_ack(*a);
    auto again = parse_acknowledgement(nlohmann::json::parse(text));
    check(again && again->command_id == a->command_id && again->status == a->status &&
          again->error_code == a->error_code && again->message == a->message);
    auto code = ack_result_code(2, *a);
    check(code == "E" || code == "X" || code == "D");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_discarded()) return 0;
      watch_body(j);
      desktop_message(j);
      break;
    }
    case 2:
      (void)parse_desktop_event(text);
      break;
    case 3: {
      (void)config_file_args(text, "fuzz.conf");
      (void)address_key(text);
      break;
    }
  }
  return 0;
}
