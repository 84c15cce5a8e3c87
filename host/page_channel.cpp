#include "host/page_channel.h"

#include <cstdio>

#include "common/json_line.h"

namespace cuevane::host {
namespace {

using nlohmann::json;

// ASCII-only JSON is also a valid JavaScript expression, whatever the text holds.
std::string script_literal(const json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

}  // namespace

std::string settle_script(const json& id, bool ok, const json& value) {
  return "window.__cuevane.settle(" + script_literal(id) + ", " + (ok ? "true" : "false") + ", " +
         script_literal(value) + ")";
}

std::string emit_script(std::string_view event, const json& payload) {
  return "window.__cuevane.emit(" + script_literal(std::string(event)) + ", " + script_literal(payload) + ")";
}

PageChannel::PageChannel(Shell& shell, CommandTable& commands) : shell_(shell), commands_(commands) {}

void PageChannel::on_message(std::string_view text) {
  auto message = parse_json_object(text);
  // Without a numeric id and a command name nothing can be answered.
  if (!message || !message->contains("id") || !(*message)["id"].is_number() || !message->contains("cmd") ||
      !(*message)["cmd"].is_string()) {
    std::fprintf(stderr, "cuevane-desktop-app: ignored a page message that is not a command call\n");
    return;
  }
  json id = (*message)["id"];
  std::string name = (*message)["cmd"].get<std::string>();
  json args = message->contains("args") ? (*message)["args"] : json::object();
  if (!args.is_object() && !args.is_null()) {
    shell_.evaluate_in_page(settle_script(id, false, "invalid args for command `" + name + "`: expected an object"));
    return;
  }
  if (name == "dialog_confirm") return confirm(id, args);
  commands_.handle(name, args,
                   [this, id](bool ok, json value) { shell_.evaluate_in_page(settle_script(id, ok, value)); });
}

void PageChannel::emit(std::string_view event, const json& payload) {
  shell_.evaluate_in_page(emit_script(event, payload));
}

void PageChannel::confirm(const json& id, const json& args) {
  const std::string name = "dialog_confirm";
  auto message = required_string(args, "message", name);
  if (!message) return shell_.evaluate_in_page(settle_script(id, false, message.error()));
  auto title = optional_string(args, "title", name);
  if (!title) return shell_.evaluate_in_page(settle_script(id, false, title.error()));
  shell_.confirm(title->value_or("Cuevane"), *message,
                 [this, id](bool accepted) { shell_.evaluate_in_page(settle_script(id, true, accepted)); });
}

}  // namespace cuevane::host
