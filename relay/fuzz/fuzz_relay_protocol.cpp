// The relay's parsing of what clients send: watch bodies, desktop messages, the relay's own
// messages as desktops read them, configuration files and client addresses; and of what reaches
// a node through Redis: replies (RESP) and other nodes' messages. Whatever parses must also
// survive a round trip through its builder unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/relay.h"
#include "protocol/relay_nodes.h"
#include "relay/admission.h"
#include "relay/config.h"
#include "relay/resp.h"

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

// Replies as they arrive, cut anywhere: every whole reply comes out, then nothing or an error.
void redis_replies(std::string_view bytes) {
  RespParser parser;
  parser.feed(bytes.substr(0, bytes.size() / 2));
  parser.feed(bytes.substr(bytes.size() / 2));
  for (int i = 0; i < 64; ++i) {
    auto next = parser.next();
    if (!next || !*next) return;
    (void)(*next)->at(0).at(1).str();
  }
}

void node_message(std::string_view text) {
  auto envelope = open_node_envelope(text);
  if (!envelope) return;
  auto m = parse_node_message(envelope->message);
  if (!m) return;
  auto again = parse_node_message(node_message_text(*m));
  check(again && again->type == m->type && again->format == m->format && again->serial == m->serial &&
        again->from == m->from && again->session_id == m->session_id && again->moved == m->moved &&
        again->outcome == m->outcome && again->in_reply_to == m->in_reply_to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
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
      (void)parse_store_address(std::string(text));
      break;
    }
    case 4:
      redis_replies(text);
      break;
    case 5:
      node_message(text);
      break;
  }
  return 0;
}
