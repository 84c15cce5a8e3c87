// The command table the page calls: names, argument decoding, where each command runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "host/blocking_pool.h"
#include "host/desktop_actions.h"
#include "host/shell/shell.h"
#include "host/sidecar/sidecar_state.h"
#include "host/tray_status.h"

namespace cuevane::host {

// Shows the page's view of the state in the tray item.
using TrayStatusSetter = std::function<Status(TrayState state, const std::string& tooltip)>;

// The answer to one call: resolve (ok) with a JSON value, or reject with the error text as a string.
using CommandReply = std::function<void(bool ok, nlohmann::json value)>;

// Decoding of named arguments. A missing or null optional argument is absent; a required one that
// is missing, or any argument of the wrong JSON type, is an error naming the argument and command.
Result<std::string> required_string(const nlohmann::json& args, const char* key, const std::string& command);
Result<std::optional<std::string>> optional_string(const nlohmann::json& args, const char* key,
                                                   const std::string& command);
Result<std::optional<bool>> optional_bool(const nlohmann::json& args, const char* key, const std::string& command);

class CommandTable {
 public:
  CommandTable(DesktopActions& actions, SidecarState& sidecar, BlockingPool& pool, UiPoster post_to_ui,
               TrayStatusSetter set_tray_status);

  // UI thread. `reply` is called exactly once on the UI thread, and let go there: before this
  // returns for the quick commands; posted back when its worker is done for those that walk the
  // desktop's windows (dispatch_slide_key, list_presentation_targets, describe_input_permission), so
  // the page's permission check and a dispatch's answer never wait behind a window listing.
  void handle(const std::string& name, const nlohmann::json& args, CommandReply reply);

 private:
  void dispatch_slide_key(const nlohmann::json& args, CommandReply reply);
  // Runs `work` on a pool worker and replies with its value, or with its failure as a rejection;
  // a worker that could not run or ended abnormally is rejected with `failed` and the cause.
  void run_blocking(CommandReply reply, const std::string& failed, std::function<Result<nlohmann::json>()> work);
  Status set_tray_status(const nlohmann::json& args);

  DesktopActions& actions_;
  SidecarState& sidecar_;
  BlockingPool& pool_;
  UiPoster post_to_ui_;
  TrayStatusSetter set_tray_status_;
};

}  // namespace cuevane::host
