// PageChannel: the host side of the page's command channel. The page posts
// {"id":n,"cmd":name,"args":{...}}; the host answers with window.__cuevane.settle(id, ok, value)
// and sends events with window.__cuevane.emit(event, payload). UI thread only.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/commands.h"
#include "host/shell/shell.h"

namespace cuevane::host {

std::string settle_script(const nlohmann::json& id, bool ok, const nlohmann::json& value);
std::string emit_script(std::string_view event, const nlohmann::json& payload);

class PageChannel {
 public:
  PageChannel(Shell& shell, CommandTable& commands);

  void on_message(std::string_view text);
  void emit(std::string_view event, const nlohmann::json& payload);

 private:
  void confirm(const nlohmann::json& id, const nlohmann::json& args);

  Shell& shell_;
  CommandTable& commands_;
};

}  // namespace cuevane::host
