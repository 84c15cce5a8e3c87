// PageChannel: the host side of the page's command channel. The page posts
// {"id":n,"cmd":name,"args":{...}}; the host answers through the message's own reply with
// {"ok":bool,"value":...} as text, or, where the shell gives no reply, with
// window.__cuevane.settle(id, ok, value). Events go to the page as the reply to its waiting
// `next_events` call (a batch of [event, payload] pairs) once it has made one, before that with
// window.__cuevane.emit(event, payload). Answers and events reach the page in the order they
// were sent. UI thread only.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/commands.h"
#include "host/shell/shell.h"

namespace cuevane::host {

std::string settle_script(const nlohmann::json& id, bool ok, const nlohmann::json& value);
std::string emit_script(std::string_view event, const nlohmann::json& payload);
std::string reply_text(bool ok, const nlohmann::json& value);

// The page's call that waits for the next events; without a reply it is an unknown command.
inline constexpr const char* kNextEventsCommand = "next_events";

class PageChannel {
 public:
  PageChannel(Shell& shell, CommandTable& commands);

  void on_message(std::string_view text, PageReply reply = {});
  void emit(std::string_view event, const nlohmann::json& payload);

 private:
  using Answer = std::function<void(bool ok, const nlohmann::json& value)>;
  Answer answer_for(const nlohmann::json& id, PageReply reply);
  void confirm(const nlohmann::json& args, const Answer& answer);
  void wait_for_events(PageReply reply);
  // Sends what can go now: answers at the head of the queue, events while a call waits for them.
  void flush();

  struct Outgoing {
    std::string event;
    nlohmann::json payload;
    std::function<void()> answer;  // set: an answer held back behind earlier events
  };

  Shell& shell_;
  CommandTable& commands_;
  bool events_by_reply_ = false;  // the page has asked for events through a reply
  PageReply events_reply_;        // its call waiting for the next events
  std::deque<Outgoing> outgoing_;
};

}  // namespace cuevane::host
