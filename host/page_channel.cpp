#include "host/page_channel.h"

#include <cstdio>
#include <utility>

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

std::string reply_text(bool ok, const json& value) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") +
         ",\"value\":" + value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace) + "}";
}

PageChannel::PageChannel(Shell& shell, CommandTable& commands) : shell_(shell), commands_(commands) {}

PageChannel::Answer PageChannel::answer_for(const json& id, PageReply reply) {
  // The reply goes straight to the waiting call; a script costs the page a parse and the host a
  // result it does not need.
  if (reply) return [reply = std::move(reply)](bool ok, const json& value) { reply(reply_text(ok, value)); };
  return [this, id](bool ok, const json& value) { shell_.evaluate_in_page(settle_script(id, ok, value)); };
}

void PageChannel::on_message(std::string_view text, PageReply reply) {
  auto message = parse_json_object(text);
  // Without a numeric id and a command name nothing can be answered.
  if (!message || !message->contains("id") || !(*message)["id"].is_number() || !message->contains("cmd") ||
      !(*message)["cmd"].is_string()) {
    std::fprintf(stderr, "cuevane-desktop-app: ignored a page message that is not a command call\n");
    // A call waiting on its reply still gets one, so the page does not wait forever.
    if (reply) reply(reply_text(false, "Cuevane ignored a page message that is not a command call."));
    return;
  }
  const Answer answer = answer_for((*message)["id"], std::move(reply));
  std::string name = (*message)["cmd"].get<std::string>();
  json args = message->contains("args") ? (*message)["args"] : json::object();
  if (!args.is_object() && !args.is_null()) {
    return answer(false, "invalid args for command `" + name + "`: expected an object");
  }
  if (name == "dialog_confirm") return confirm(args, answer);
  commands_.handle(name, args, [answer](bool ok, json value) { answer(ok, value); });
}

void PageChannel::emit(std::string_view event, const json& payload) {
  shell_.evaluate_in_page(emit_script(event, payload));
}

void PageChannel::confirm(const json& args, const Answer& answer) {
  const std::string name = "dialog_confirm";
  auto message = required_string(args, "message", name);
  if (!message) return answer(false, message.error().text());
  auto title = optional_string(args, "title", name);
  if (!title) return answer(false, title.error().text());
  shell_.confirm(title->value_or("Cuevane"), *message, [answer](bool accepted) { answer(true, accepted); });
}

}  // namespace cuevane::host
