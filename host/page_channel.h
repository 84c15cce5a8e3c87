// PageChannel: the host side of the page's command channel. The page posts
// {"id":n,"cmd":name,"args":{...}}; the host answers through the message's own reply with
// {"ok":bool,"value":...} as text, or, where the shell gives no reply, with
// window.__cuevane.settle(id, ok, value); it sends events with window.__cuevane.emit(event,
// payload). UI thread only.
#pragma once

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

class PageChannel {
 public:
  PageChannel(Shell& shell, CommandTable& commands);

  void on_message(std::string_view text, PageReply reply = {});
  void emit(std::string_view event, const nlohmann::json& payload);

 private:
  using Answer = std::function<void(bool ok, const nlohmann::json& value)>;
  Answer answer_for(const nlohmann::json& id, PageReply reply);
  void confirm(const nlohmann::json& args, const Answer& answer);

  Shell& shell_;
  CommandTable& commands_;
};

}  // namespace cuevane::host
