#include "host/page_channel.h"

#include <cstdio>
#include <utility>

#include "common/json_line.h"

namespace cuevane::host {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxHeldEvents = 4096;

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
  // result it does not need. An answer never overtakes an event sent before it.
  if (reply) {
    return [this, reply = std::move(reply)](bool ok, const json& value) {
      std::function<void()> send = [reply, text = reply_text(ok, value)] { reply(text); };
      if (outgoing_.empty()) return send();
      outgoing_.push_back({{}, nullptr, std::move(send)});
    };
  }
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
  std::string name = (*message)["cmd"].get<std::string>();
  if (name == kNextEventsCommand && reply) return wait_for_events(std::move(reply));
  const Answer answer = answer_for((*message)["id"], std::move(reply));
  json args = message->contains("args") ? (*message)["args"] : json::object();
  if (!args.is_object() && !args.is_null()) {
    return answer(false, "invalid args for command `" + name + "`: expected an object");
  }
  if (name == "dialog_confirm") return confirm(args, answer);
  commands_.handle(name, args, [answer](bool ok, json value) { answer(ok, value); });
}

void PageChannel::emit(std::string_view event, const json& payload) {
  if (!events_by_reply_) return shell_.evaluate_in_page(emit_script(event, payload));
  outgoing_.push_back({std::string(event), payload, nullptr});
  // A page that never asks again (its web process gone for good) must not make the queue grow
  // without end: the oldest events go first, as they would have been lost with that page.
  if (outgoing_.size() > kMaxHeldEvents && !outgoing_.front().answer) outgoing_.pop_front();
  flush();
}

void PageChannel::wait_for_events(PageReply reply) {
  // A page loaded anew asks again; the call of the page before it is answered by nobody.
  events_by_reply_ = true;
  events_reply_ = std::move(reply);
  flush();
}

void PageChannel::flush() {
  while (!outgoing_.empty()) {
    if (outgoing_.front().answer) {
      auto send = std::move(outgoing_.front().answer);
      outgoing_.pop_front();
      send();
      continue;
    }
    if (!events_reply_) return;
    json batch = json::array();
    while (!outgoing_.empty() && !outgoing_.front().answer) {
      batch.push_back(json::array({std::move(outgoing_.front().event), std::move(outgoing_.front().payload)}));
      outgoing_.pop_front();
    }
    PageReply reply = std::move(events_reply_);
    events_reply_ = nullptr;
    reply(reply_text(true, batch));
  }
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
